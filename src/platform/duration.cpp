/*
 * Renders a signed nanosecond count as text, choosing the form by magnitude: one ns, µs or ms unit
 * below a second, hours, minutes and fractional seconds from there up. Integer arithmetic
 * throughout keeps the digits exact.
 */
#include "platform/duration.hpp"

#include <cstdint>

namespace platform {

namespace {
// Appends v / 10^prec with the fraction's trailing zeros dropped.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads to prec + 1 digits so a whole digit remains: 5000000 with prec 9 becomes 0005000000,
  // giving 0.005.
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, static_cast<size_t>(prec) + 1 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - static_cast<size_t>(prec));
  std::string frac = digits.substr(digits.size() - static_cast<size_t>(prec));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out += whole;
  if (!frac.empty()) out += "." + frac;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  bool neg = n < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart and -n would
  // overflow.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (neg) out.push_back('-');
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      AppendFrac(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t total_min = u / 60000000000ULL;
  uint64_t hours = total_min / 60, mins = total_min % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes stay once hours are shown: 3600 s gives 1h0m0s.
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  AppendFrac(out, secs_ns, 9);
  out += "s";
  return out;
}

}  // namespace platform
