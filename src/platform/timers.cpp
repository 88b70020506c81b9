/*
 * Keeps pending callbacks in two maps under one mutex, ordered by deadline and by identifier, and
 * runs them one after another on its own thread. An entry is in both maps until it is cancelled or
 * taken to run.
 */
#include "platform/timers.hpp"

namespace platform {

Timers::Timers() : thread_([this] { Loop(); }) {}

Timers::~Timers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // Wakes the thread so that it sees stop_; callbacks still pending are dropped, and join waits
  // for a running one.
  cv_.notify_all();
  thread_.join();
}

uint64_t Timers::Schedule(Clock::time_point deadline, std::function<void()> fn) {
  bool earliest;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_;
    earliest = by_time_.empty() || deadline < by_time_.begin()->first;
    by_time_.emplace(deadline, id);
    by_id_.emplace(id, std::make_pair(deadline, std::move(fn)));
  }
  if (earliest) cv_.notify_one();
  return id;
}

bool Timers::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  // Several entries may share a deadline, so the identifier picks the right one.
  auto [b, e] = by_time_.equal_range(it->second.first);
  for (auto t = b; t != e; ++t) {
    if (t->second == id) {
      by_time_.erase(t);
      break;
    }
  }
  by_id_.erase(it);
  return true;
}

void Timers::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (by_time_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = by_time_.begin();
    // A copy: the entry may be cancelled while the lock is released.
    const Clock::time_point due = first->first;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    uint64_t id = first->second;
    by_time_.erase(first);
    auto it = by_id_.find(id);
    std::function<void()> fn = std::move(it->second.second);
    by_id_.erase(it);
    // Released so that the callback can itself call Schedule or Cancel.
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace platform
