#include "platform/fair_queue.hpp"

namespace platform {

FairQueue::FairQueue(size_t threads, Limits limits) : limits_(limits) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
}

FairQueue::~FairQueue() { Stop(); }

FairQueue::Admission FairQueue::Submit(std::string_view key, Task&& task, Task* evicted) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Admission::Stopped;
    auto it = waiting_.find(std::string(key));
    const size_t own = it == waiting_.end() ? 0 : it->second.size();
    if (own >= limits_.per_key) return Admission::KeyFull;
    if (count_ >= limits_.total) {
      // The key waiting with the most gives up its newest task, so that a
      // key with few waiting is never shut out by keys with many. Only when
      // it waits with at least two more than this key would: the order of
      // the two never turns over.
      auto longest = waiting_.end();
      for (auto w = waiting_.begin(); w != waiting_.end(); ++w)
        if (longest == waiting_.end() || w->second.size() > longest->second.size()) longest = w;
      if (longest == waiting_.end() || longest->second.size() < own + 2) return Admission::Full;
      if (evicted) *evicted = std::move(longest->second.back());
      longest->second.pop_back();
      --count_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    if (it == waiting_.end()) {
      it = waiting_.emplace(std::string(key), std::deque<Task>{}).first;
      turns_.push_back(it->first);
    }
    it->second.push_back(std::move(task));
    ++count_;
  }
  cv_.notify_one();
  return Admission::Queued;
}

FairQueue::Task FairQueue::TakeLocked() {
  std::string key = std::move(turns_.front());
  turns_.pop_front();
  auto it = waiting_.find(key);
  Task task = std::move(it->second.front());
  it->second.pop_front();
  --count_;
  if (it->second.empty()) {
    waiting_.erase(it);
  } else {
    turns_.push_back(std::move(key));
  }
  return task;
}

void FairQueue::Stop() {
  std::vector<Task> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.reserve(count_);
    while (count_ > 0) dropped.push_back(TakeLocked());
  }
  cv_.notify_all();
  // At once, in their turns: not after the tasks in progress.
  for (Task& task : dropped) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    try {
      if (task.drop) task.drop(Drop::Stopping);
    } catch (...) {
      // As a task's own fault in Serve.
    }
  }
  std::lock_guard join_lock(join_mu_);
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

size_t FairQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return count_;
}

size_t FairQueue::Ran() const { return ran_.load(std::memory_order_relaxed); }
size_t FairQueue::Dropped() const { return dropped_.load(std::memory_order_relaxed); }

void FairQueue::Serve() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || count_ > 0; });
      if (stopping_) return;  // Stop dropped what waited
      task = TakeLocked();
    }
    const bool run = !(task.stale && task.stale());
    (run ? ran_ : dropped_).fetch_add(1, std::memory_order_relaxed);
    try {
      if (run) {
        task.run();
      } else if (task.drop) {
        task.drop(Drop::Stale);
      }
    } catch (...) {
      // Tasks handle their own faults; nothing may take a thread down.
    }
  }
}

}  // namespace platform
