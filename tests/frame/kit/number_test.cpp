// The whole numbers of query values: what the strict reading refuses, and
// what the insurer proxy's reading ('+' allowed, saturating) takes besides.
#include "frame/kit/number.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

// The largest int64_t, 9223372036854775807 (2^63 - 1). The table tries this text and the one just
// above it, where strict reading gives up and saturating reading stays at the limit.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(WholeNumber, StrictAndLenientReadings) {
  struct Case {
    const char* text;
    // std::nullopt means the text is refused. A 0 is a value that was read, so "0" and "" must not
    // compare alike.
    std::optional<int64_t> strict, lenient;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"7", 7, 7},
      {"007", 7, 7},
      {"9223372036854775807", kMax, kMax},
      {"9223372036854775808", std::nullopt, kMax},
      {"99999999999999999999999", std::nullopt, kMax},
      {"+7", std::nullopt, 7},
      {"+", std::nullopt, std::nullopt},
      {"++7", std::nullopt, std::nullopt},
      {"-7", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 7", std::nullopt, std::nullopt},
      {"7 ", std::nullopt, std::nullopt},
      {"2.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kit::WholeNumber(c.text), c.strict);
    EXPECT_EQ(kit::WholeNumber(c.text, {.plus_sign = true, .saturate = true}), c.lenient);
  }
  // Each allowance alone.
  EXPECT_EQ(kit::WholeNumber("+7", {.plus_sign = true}), 7);
  // Twenty nines are more than kMax, so allowing '+' must not bring saturation with it. The last
  // check is the reverse: saturating must not let '+' in.
  EXPECT_EQ(kit::WholeNumber("99999999999999999999", {.plus_sign = true}), std::nullopt);
  EXPECT_EQ(kit::WholeNumber("99999999999999999999", {.saturate = true}), kMax);
  EXPECT_EQ(kit::WholeNumber("+7", {.saturate = true}), std::nullopt);
}

}  // namespace
