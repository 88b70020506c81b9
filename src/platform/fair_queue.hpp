#pragma once
// A fixed set of threads serving tasks that wait under keys (a client's
// address): the keys take turns, one task each, so that however many tasks
// one key queues, another key's next task waits at most one turn per key.
// A free thread goes to the key with the fewest tasks running first (a key
// with none running before one that holds threads already), in turns among
// equals. The keys may also have a standing, asked when a turn is given (a
// count kept outside the queue): a key of a lower standing goes before any
// of a higher one, and a full queue makes room for it from a key of a higher
// standing first. The tasks waiting under one key are bounded, and so are
// all of them.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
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
  struct Admitted {
    Admission admission = Admission::Queued;
    // A task taken out to make room (see Submit); empty when none.
    Task evicted;
  };

  // The standing of a key (lower goes first; 0 for all when empty). Called
  // under the queue's lock, from any thread: it must not call the queue.
  using Standing = std::function<uint64_t(const std::string& key)>;

  // Starts `threads` threads (at least one).
  FairQueue(size_t threads, Limits limits, Standing standing = {});
  // Stop().
  ~FairQueue();
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Queues the task behind the tasks waiting under `key`, under `id` (unique
  // among them) for Withdraw; `task` is moved from only when it is queued. A
  // full queue still takes the task of a key that waits with fewer tasks
  // than the key waiting with the most: that key's newest task is taken out
  // into `evicted`, and the caller drops it (Drop::Evicted). Never waits for
  // a task to run.
  Admitted Submit(std::string_view key, uint64_t id, Task&& task);
  // Takes the task out while it still waits (counted as dropped); the caller
  // answers for it. Empty once its turn came (or it was dropped).
  std::optional<Task> Withdraw(std::string_view key, uint64_t id);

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
  struct Entry {
    uint64_t id;
    Task task;
  };
  struct Key {
    std::deque<Entry> waiting;
    size_t running = 0;
  };
  // Under mu_, with a task waiting: the oldest task of the key whose turn it
  // is; counted as running under its key until Done.
  std::pair<std::string, Task> TakeLocked();
  // Under mu_: a task of the key finished.
  void DoneLocked(const std::string& key);
  // Under mu_, with the queue full: the newest task of the key that gives
  // way to a task of `key` (`own` of its tasks waiting), taken out; none
  // when no key gives way.
  std::optional<Task> EvictLocked(const std::string& key, size_t own);
  [[nodiscard]] uint64_t StandingOf(const std::string& key) const { return standing_ ? standing_(key) : 0; }

  const Limits limits_;
  const Standing standing_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The keys with tasks waiting or running; the keys with tasks waiting in
  // turn order, the next turn first.
  std::unordered_map<std::string, Key> keys_;
  std::deque<std::string> turns_;
  size_t count_ = 0;  // tasks waiting
  std::atomic<size_t> ran_{0}, dropped_{0};
  bool stopping_ = false;
  std::mutex join_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace platform
