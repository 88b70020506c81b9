#pragma once
// A fixed set of threads that run submitted tasks in the order they came.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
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
  // A thread's place: a parked thread is woken with its next task in it.
  struct Slot {
    std::binary_semaphore wake{0};
    std::function<void()> task;
  };
  void Run(Slot& slot);

  mutable std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Slot*> parked_;  // most recently parked last
  std::vector<std::unique_ptr<Slot>> slots_;
  bool stopping_ = false;
  const size_t size_;
  std::mutex join_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace platform
