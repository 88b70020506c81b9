#pragma once
// The local time now, which a test may replace with a function of its own
// (a fixed instant, a moment just before midnight). One per area that draws
// dates; replacing it is safe while requests run.
#include <functional>
#include <mutex>
#include <utility>

#include "platform/time.hpp"

namespace platform {

class ReplaceableClock {
 public:
  // The replacement's answer (as local time) when one is set, else Time::Now().
  Time Now() const {
    {
      std::lock_guard lock(mu_);
      if (fn_) {
        Time t = fn_();
        return t.local ? t : t.Local();
      }
    }
    return Time::Now();
  }
  // An empty function restores the real clock.
  void Set(std::function<Time()> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }

 private:
  mutable std::mutex mu_;
  std::function<Time()> fn_;
};

}  // namespace platform
