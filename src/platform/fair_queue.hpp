#pragma once
// A fixed set of threads serving tasks that wait under keys (a client's
// address): the keys take turns, one task each, so that however many tasks
// one key queues, another key's next task waits at most one turn per key.
// The tasks waiting under one key are bounded, and so are all of them.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {

class FairQueue {
 public:
  struct Limits {
    size_t per_key = 64;  // tasks waiting under one key
    size_t total = 1024;  // tasks waiting under all keys together
  };

  // Why a task is dropped instead of run.
  enum class Drop {
    Stale,     // its turn came and it had gone stale
    Evicted,   // taken out of the full queue for a key with fewer waiting
    Stopping,  // the queue stops
  };

  struct Task {
    std::function<void()> run;
    // Asked when the task's turn comes: true drops it instead (may be empty).
    std::function<bool()> stale;
    // Runs for a dropped task instead of `run` (may be empty): a stale one
    // on a thread of the queue, an evicted one by the caller of Submit, the
    // ones a stop drops by the caller of Stop.
    std::function<void(Drop)> drop;
  };

  enum class Admission {
    Queued,
    KeyFull,  // the key has per_key tasks waiting
    Full,     // total tasks wait and no key waits with more than this one would
    Stopped,  // Stop was called
  };

  // Starts `threads` threads (at least one).
  FairQueue(size_t threads, Limits limits);
  // Stop().
  ~FairQueue();
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Queues the task behind the tasks waiting under `key`; `task` is moved
  // from only when it is queued. A full queue still takes the task of a key
  // that waits with fewer tasks than the key waiting with the most: that
  // key's newest task is taken out into `evicted` (left empty otherwise), and
  // the caller drops it (Drop::Evicted). Never waits for a task to run.
  Admission Submit(std::string_view key, Task&& task, Task* evicted);

  // Takes no more tasks, drops every waiting task at once (Drop::Stopping,
  // on the calling thread), lets the running ones finish and joins the
  // threads.
  void Stop();

  [[nodiscard]] size_t Size() const { return threads_.size(); }
  // Tasks waiting for their turn.
  [[nodiscard]] size_t Waiting() const;
  // Tasks run, and tasks dropped unrun, so far.
  [[nodiscard]] size_t Ran() const;
  [[nodiscard]] size_t Dropped() const;

 private:
  void Serve();
  // Under mu_, with a task waiting: the next key's oldest task.
  Task TakeLocked();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::deque<Task>> waiting_;  // keys with tasks waiting
  std::deque<std::string> turns_;                              // those keys, the next turn first
  size_t count_ = 0;                                           // tasks in waiting_
  std::atomic<size_t> ran_{0}, dropped_{0};
  bool stopping_ = false;
  std::mutex join_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace platform
