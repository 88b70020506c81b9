/*
 * Reads query text as a non-negative 64-bit integer, tolerating a plus sign or overflow when
 * asked.
 */
#include "frame/kit/number.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace kit {

std::optional<int64_t> WholeNumber(std::string_view text, NumberReading reading) {
  if (reading.plus_sign && !text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars would accept a minus sign, so anything but digits is refused first. A lone "+" is
  // empty by now.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range && reading.saturate) return std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace kit
