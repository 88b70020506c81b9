#pragma once
// A bounded number of tasks at once, and a bounded number waiting for a
// place: work that holds much memory while it runs (a file built whole)
// takes a place first. Places are given in the order asked; the wait ends
// with the caller's context (its time limit, its client gone).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/context.hpp"

namespace platform {

class Slots {
 public:
  // At most `running` at once (at least one), at most `waiting` waiting.
  Slots(size_t running, size_t waiting);
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  enum class Outcome {
    Entered,  // the place is held until the Place goes
    Busy,     // `waiting` wait already: not queued
    Ended,    // the context ended while it waited
  };

  // A held place; given back when destroyed.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : slots_(o.slots_), outcome_(o.outcome_) { o.slots_ = nullptr; }
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place();
    [[nodiscard]] Outcome outcome() const { return outcome_; }
    [[nodiscard]] bool Held() const { return outcome_ == Outcome::Entered; }

   private:
    friend class Slots;
    Place(Slots* slots, Outcome outcome) : slots_(slots), outcome_(outcome) {}
    Slots* slots_ = nullptr;
    Outcome outcome_ = Outcome::Busy;
  };

  // Takes a place, waiting in turn while the context lives.
  Place Enter(const Context& ctx);

  [[nodiscard]] size_t Running() const;
  [[nodiscard]] size_t Waiting() const;

 private:
  void Leave();

  const size_t running_limit_, waiting_limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  // The waiters in the order they came, by ticket.
  std::deque<uint64_t> queue_;
  uint64_t next_ticket_ = 0;
};

}  // namespace platform
