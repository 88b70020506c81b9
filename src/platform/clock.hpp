#pragma once
// The local time now as the areas that draw dates read it (a visit's day,
// today's queue and dashboard, a report's default period, a payment's date
// and number). A test may replace it with a function of its own (a fixed
// instant, a moment just before midnight); replacing it is safe while
// requests run.
#include <functional>

#include "platform/time.hpp"

namespace platform {

// The replacement's answer (as local time) when one is set, else Time::Now().
// Date::Today() is the day of this on the local calendar.
Time ClockNow();
// An empty function restores the real clock.
void SetClockForTesting(std::function<Time()> now);

}  // namespace platform
