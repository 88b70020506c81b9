#include "platform/fair_queue.hpp"

#include <algorithm>

namespace platform {

FairQueue::FairQueue(size_t threads, Limits limits) : limits_(limits) {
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
      // The key waiting with the most gives up its newest task, so that a
      // key with few waiting is never shut out by keys with many. Only when
      // it waits with at least two more than this key would: the order of
      // the two never turns over.
      auto longest = std::max_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
        return a.second.waiting.size() < b.second.waiting.size();
      });
      if (longest == keys_.end() || longest->second.waiting.size() < own + 2) return {Admission::Full, {}};
      out.evicted = std::move(longest->second.waiting.back().task);
      longest->second.waiting.pop_back();  // two at least: it keeps its turn
      --count_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    if (it == keys_.end()) it = keys_.emplace(std::string(key), Key{}).first;
    if (it->second.waiting.empty()) turns_.push_back(it->first);
    it->second.waiting.push_back(Entry{id, std::move(task)});
    ++count_;
  }
  cv_.notify_one();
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
  // The first key in turn order among those with the fewest running.
  size_t best = 0, best_running = 0;
  for (size_t i = 0; i < turns_.size(); ++i) {
    const size_t running = keys_.find(turns_[i])->second.running;
    if (i == 0 || running < best_running) {
      best = i;
      best_running = running;
    }
    if (best_running == 0) break;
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
