#pragma once
#include <chrono>
#include <string>

namespace platform {
// Duration text as 26h3m7.5s, 2m5s, 42.000123s, 12.5ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);
}  // namespace platform
