#include "platform/clock.hpp"

#include <mutex>
#include <utility>

namespace platform {

namespace {

std::mutex g_clock_mu;
std::function<Time()> g_clock_fn;

}  // namespace

Time ClockNow() {
  {
    std::lock_guard lock(g_clock_mu);
    if (g_clock_fn) {
      Time t = g_clock_fn();
      return t.local ? t : t.Local();
    }
  }
  return Time::Now();
}

Date Date::Today() { return DayOf(ClockNow()); }

void SetClockForTesting(std::function<Time()> now) {
  std::lock_guard lock(g_clock_mu);
  g_clock_fn = std::move(now);
}

}  // namespace platform
