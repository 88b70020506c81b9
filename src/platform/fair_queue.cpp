#include "platform/fair_queue.hpp"

#include <algorithm>

#include "platform/fiber.hpp"

namespace platform {

FairQueue::FairQueue(size_t threads, Limits limits, Standing standing)
    : limits_(limits), standing_(std::move(standing)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
}

FairQueue::~FairQueue() { Stop(); }

FairQueue::Admitted FairQueue::Submit(std::string_view key, uint64_t id, Task&& task) {
  Admitted out;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {Admission::Stopped, {}};
    auto it = keys_.find(std::string(key));
    const size_t own = it == keys_.end() ? 0 : it->second.waiting.size();
    if (own >= limits_.per_key) return {Admission::KeyFull, {}};
    if (count_ >= limits_.total) {
      // Never this key's own task: it stays where `it` is.
      std::optional<Task> evicted = EvictLocked(std::string(key), own);
      if (!evicted) return {Admission::Full, {}};
      out.evicted = std::move(*evicted);
    }
    if (it == keys_.end()) it = keys_.emplace(std::string(key), Key{}).first;
    if (it->second.waiting.empty()) turns_.push_back(it->first);
    it->second.waiting.push_back(Entry{id, std::move(task)});
    ++count_;
  }
  cv_.notify_one();
  return out;
}

std::optional<FairQueue::Task> FairQueue::EvictLocked(const std::string& key, size_t own) {
  // The key of the highest standing gives up its newest task, among those
  // the key waiting with the most: a key of a lower standing, or one with
  // few waiting, is never shut out by keys of a higher standing or with
  // many. Among keys of one standing only when it waits with at least two
  // more than this key would: the order of the two never turns over.
  const uint64_t mine = StandingOf(key);
  auto victim = keys_.end();
  uint64_t victim_standing = 0;
  for (auto k = keys_.begin(); k != keys_.end(); ++k) {
    if (k->second.waiting.empty()) continue;
    const uint64_t standing = StandingOf(k->first);
    if (victim == keys_.end() || standing > victim_standing ||
        (standing == victim_standing && k->second.waiting.size() > victim->second.waiting.size())) {
      victim = k;
      victim_standing = standing;
    }
  }
  if (victim == keys_.end()) return std::nullopt;
  const bool gives_way =
      victim_standing > mine || (victim_standing == mine && victim->second.waiting.size() >= own + 2);
  if (!gives_way) return std::nullopt;
  auto& waiting = victim->second.waiting;
  Task out = std::move(waiting.back().task);
  waiting.pop_back();
  --count_;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (waiting.empty()) {
    turns_.erase(std::find(turns_.begin(), turns_.end(), victim->first));
    if (victim->second.running == 0) keys_.erase(victim);
  }
  return out;
}

std::optional<FairQueue::Task> FairQueue::Withdraw(std::string_view key, uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(std::string(key));
  if (it == keys_.end()) return std::nullopt;
  auto& waiting = it->second.waiting;
  auto e = std::find_if(waiting.begin(), waiting.end(), [id](const Entry& x) { return x.id == id; });
  if (e == waiting.end()) return std::nullopt;
  Task task = std::move(e->task);
  waiting.erase(e);
  --count_;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (waiting.empty()) {
    turns_.erase(std::find(turns_.begin(), turns_.end(), it->first));
    if (it->second.running == 0) keys_.erase(it);
  }
  return task;
}

std::pair<std::string, FairQueue::Task> FairQueue::TakeLocked() {
  // The first key in turn order among those of the lowest standing, and
  // among those with the fewest running.
  size_t best = 0, best_running = 0;
  uint64_t best_standing = 0;
  for (size_t i = 0; i < turns_.size(); ++i) {
    const uint64_t standing = StandingOf(turns_[i]);
    const size_t running = keys_.find(turns_[i])->second.running;
    if (i == 0 || standing < best_standing || (standing == best_standing && running < best_running)) {
      best = i;
      best_standing = standing;
      best_running = running;
    }
    if (best_standing == 0 && best_running == 0) break;
  }
  std::string key = std::move(turns_[best]);
  turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(best));
  Key& k = keys_.find(key)->second;
  Task task = std::move(k.waiting.front().task);
  k.waiting.pop_front();
  --count_;
  ++k.running;
  if (!k.waiting.empty()) turns_.push_back(key);
  return {std::move(key), std::move(task)};
}

void FairQueue::DoneLocked(const std::string& key) {
  auto it = keys_.find(key);
  if (--it->second.running == 0 && it->second.waiting.empty()) keys_.erase(it);
}

void FairQueue::Stop() {
  // The join waits for the tasks in progress.
  fiber::MustNotBlock("FairQueue::Stop (joins its threads)");
  std::vector<Task> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.reserve(count_);
    while (count_ > 0) {
      auto [key, task] = TakeLocked();
      DoneLocked(key);
      dropped.push_back(std::move(task));
    }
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
    std::pair<std::string, Task> next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || count_ > 0; });
      if (stopping_) return;  // Stop dropped what waited
      next = TakeLocked();
    }
    Task& task = next.second;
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
    task = {};  // what it holds goes before the key is given back
    std::lock_guard lock(mu_);
    DoneLocked(next.first);
  }
}

}  // namespace platform
