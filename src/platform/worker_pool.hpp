#pragma once
// A fixed set of threads that run submitted tasks in the order they came.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class WorkerPool {
 public:
  // Starts `threads` threads (at least one).
  explicit WorkerPool(size_t threads);
  // Runs every task still queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false once the pool is stopping (the task is not run).
  // A task must not let an exception escape: one that does is swallowed.
  bool Submit(std::function<void()> task);
  // Stops taking tasks, lets the queued ones run and joins the threads.
  void Stop();

  [[nodiscard]] size_t Size() const { return size_; }
  // Tasks waiting for a thread.
  [[nodiscard]] size_t Queued() const;

 private:
  void Run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  const size_t size_;
  std::mutex join_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace platform
