#pragma once
// The dashboard's clock: "today" is the server's local date.
#include <functional>

#include "platform/time.hpp"

namespace area::dashboard {

// The clock the dashboard reads (the system clock in the local zone). Tests
// set their own; an empty function restores the system clock.
void SetClockForTesting(std::function<platform::Time()> now);

}  // namespace area::dashboard
