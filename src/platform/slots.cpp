#include "platform/slots.hpp"

#include <algorithm>
#include <chrono>

#include "platform/fiber.hpp"

namespace platform {

Slots::Slots(size_t running, size_t waiting) : running_limit_(std::max<size_t>(1, running)), waiting_limit_(waiting) {}

Slots::Place::~Place() {
  if (slots_ && outcome_ == Outcome::Entered) slots_->Leave();
}

Slots::Place Slots::Enter(const Context& ctx) {
  // Said whether or not a place is free now: a caller on a fiber fails at
  // once, not only on the day it would have waited.
  fiber::MustNotBlock("Slots::Enter (the wait for a place blocks its thread)");
  std::unique_lock lock(mu_);
  if (queue_.empty() && running_ < running_limit_) {
    ++running_;
    return {this, Outcome::Entered};
  }
  if (queue_.size() >= waiting_limit_) return {this, Outcome::Busy};
  const uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  for (;;) {
    if (queue_.front() == ticket && running_ < running_limit_) {
      queue_.pop_front();
      ++running_;
      // The next in line may enter too when there is room.
      cv_.notify_all();
      return {this, Outcome::Entered};
    }
    if (ctx.Done()) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      cv_.notify_all();
      return {this, Outcome::Ended};
    }
    // In short slices, so that the end of the context is seen soon.
    auto slice = std::chrono::milliseconds(50);
    if (auto left = ctx.Remaining(); left && *left < slice)
      slice = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(*left));
    cv_.wait_for(lock, slice);
  }
}

void Slots::Leave() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  cv_.notify_all();
}

size_t Slots::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t Slots::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace platform
