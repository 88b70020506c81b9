/*
 * Supplies the current local time, which a test can replace, and works out the local zone's name.
 * Clock reads and replacements share one mutex. The zone lookup resolves the zone file's links,
 * cuts the name out of the path, and falls back to a fixed offset when that yields nothing.
 */
#include "platform/clock.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

namespace {

std::mutex g_clock_mu;
std::function<Time()> g_clock_fn;

}  // namespace

Time ClockNow() {
  {
    std::lock_guard lock(g_clock_mu);
    // The lock is held while the replacement runs, so that function must not call ClockNow or
    // SetClockForTesting itself: the mutex is not recursive.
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

std::string OffsetZone(int32_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const int32_t a = offset < 0 ? -offset : offset;
  // Offset -12600 gives a = 12600, so 3 hours and 30 minutes: "<-0330>+03:30". Leftover seconds
  // are dropped.
  const int hours = a / 3600, minutes = a % 3600 / 60;
  char buf[32];
  // POSIX counts hours west of UTC: the sign after the name is reversed.
  std::snprintf(buf, sizeof buf, "<%c%02d%02d>%c%02d:%02d", sign, hours, minutes, sign == '+' ? '-' : '+', hours,
                minutes);
  return buf;
}

std::string ZoneName(const char* tz, const std::string& file) {
  std::string name;
  if (tz) {
    name = tz;
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    if (name.empty()) return "UTC";
    if (name.front() == '/' && !file.empty()) name = file;
  } else {
    name = file;
  }
  if (auto at = name.rfind("zoneinfo/"); at != std::string::npos) {
    name.erase(0, at + 9);
  } else if (!name.empty() && name.front() == '/') {
    return "";
  }
  for (char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!plain && std::string_view("/_+-:.,<>").find(c) == std::string_view::npos) return "";
  }
  return name;
}

std::string LocalZoneName() {
  const char* tz = std::getenv("TZ");
  std::string path = "/etc/localtime";
  // Stripped before the tests for '/', so that ":/path" is also resolved as a file.
  if (tz && tz[0] == ':') ++tz;
  if (tz && tz[0] == '/') path = tz;
  // The file the path names, through its links.
  std::error_code ec;
  std::string file;
  if (!tz || tz[0] == '/') {
    // With ec, a path that does not resolve leaves file empty instead of throwing.
    auto canonical = std::filesystem::canonical(path, ec);
    if (!ec) file = canonical.string();
  }
  std::string name = ZoneName(tz, file);
  return name.empty() ? OffsetZone(LocalOffset(Time::NowUTC().sec)) : name;
}

}  // namespace platform
