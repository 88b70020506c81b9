#pragma once
// A whole number in a query value (a limit, a page, an offset sent on).
// Each route says what it does with a value that is none; every route
// here reads a negative number as it reads one that is unreadable, so no
// sign is read at all.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kit {

// What a route accepts beyond decimal digits.
struct NumberReading {
  bool plus_sign = false;  // a leading '+' is allowed
  bool saturate = false;   // digits beyond the 64-bit range read as INT64_MAX
};

// The value of text made of decimal digits only (no sign, no blank, no
// fraction) within 0..INT64_MAX; nothing for any other text, the empty one
// too.
std::optional<int64_t> WholeNumber(std::string_view text, NumberReading reading = {});

}  // namespace kit
