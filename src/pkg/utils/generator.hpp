#pragma once
#include "platform/error.hpp"

namespace utils {
// A code of capital letters and digits from the secure random source.
platform::Expected<std::string> GenerateRandomCode(size_t length);
}  // namespace utils
