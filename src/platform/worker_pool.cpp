#include "platform/worker_pool.hpp"

#include "platform/fiber.hpp"

namespace platform {

WorkerPool::WorkerPool(size_t threads) : size_(threads == 0 ? 1 : threads) {
  slots_.reserve(size_);
  threads_.reserve(size_);
  for (size_t i = 0; i < size_; ++i) {
    slots_.push_back(std::make_unique<Slot>());
    threads_.emplace_back([this, slot = slots_.back().get()] { Run(*slot); });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

// A task goes straight to the thread parked last (its stack and caches are
// the warmest), which alone is woken; with none parked it waits in the queue.
bool WorkerPool::Submit(std::function<void()> task) {
  Slot* slot = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (parked_.empty()) {
      tasks_.push_back(std::move(task));
    } else {
      slot = parked_.back();
      parked_.pop_back();
      slot->task = std::move(task);
    }
  }
  if (slot) slot->wake.release();
  return true;
}

void WorkerPool::Stop() {
  // The join waits for the tasks in progress.
  fiber::MustNotBlock("WorkerPool::Stop (joins its threads)");
  std::vector<Slot*> parked;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    parked.swap(parked_);
  }
  // A parked thread woken without a task ends.
  for (Slot* slot : parked) slot->wake.release();
  std::lock_guard join_lock(join_mu_);
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void WorkerPool::Run(Slot& slot) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      } else if (stopping_) {
        return;  // stopping and drained
      } else {
        parked_.push_back(&slot);
      }
    }
    if (!task) {
      slot.wake.acquire();
      task = std::move(slot.task);
      slot.task = nullptr;
      if (!task) return;  // woken by Stop
    }
    try {
      task();
    } catch (...) {
      // Tasks handle their own faults; nothing may take a pool thread down.
    }
  }
}

}  // namespace platform
