// The day of an instant and today, on the clock tests can set.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/clock.hpp"
#include "platform/time.hpp"

namespace {

using platform::Date;
using platform::DayOf;
using platform::Time;

TEST(Clock, TheDayOfAnInstantIsItsDateInItsOwnZone) {
  struct Case {
    int64_t unix;
    int32_t offset;       // of the zone it is shown in
    const char* day;      // in that zone
    const char* utc_day;  // of the same instant in UTC
  };
  const Case cases[] = {
      {1710460800, 0, "2024-03-15", "2024-03-15"},                  // 2024-03-15T00:00:00Z
      {1710547199, 0, "2024-03-15", "2024-03-15"},                  // 2024-03-15T23:59:59Z
      {1710523800, 7 * 3600, "2024-03-16", "2024-03-15"},           // 2024-03-16T00:30:00+07:00
      {1710550800, -5 * 3600, "2024-03-15", "2024-03-16"},          // 2024-03-15T20:00:00-05:00
      {0, 0, "1970-01-01", "1970-01-01"},                           //
      {-1, 0, "1969-12-31", "1969-12-31"},                          // 1969-12-31T23:59:59Z
      {-302504400, 8 * 3600, "1960-06-01", "1960-05-31"},           // 1960-06-01T03:00:00+08:00
      {platform::kZeroUnixSeconds, 0, "0001-01-01", "0001-01-01"},  // the zero instant
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix);
    Time t = Time::FromUnix(c.unix);
    t.offset = c.offset;
    EXPECT_EQ(DayOf(t).String(), c.day);
    EXPECT_EQ(DayOf(t.UTC()).String(), c.utc_day);
    EXPECT_EQ(DayOf(t).String(), t.FormatDate());
  }
}

class ClockToday : public ::testing::Test {
 protected:
  void TearDown() override { platform::SetClockForTesting({}); }
};

// Today follows the clock a test sets (read as local time), and the real one
// again once it is cleared.
TEST_F(ClockToday, FollowsTheClockTestsSet) {
  for (int64_t unix : {int64_t{1710504000}, int64_t{1710547199}, int64_t{951782400}}) {
    SCOPED_TRACE(unix);
    const Time fixed = Time::FromUnix(unix);
    platform::SetClockForTesting([fixed] { return fixed; });
    EXPECT_EQ(Date::Today(), DayOf(fixed.Local()));
    EXPECT_EQ(Date::Today(), DayOf(platform::ClockNow()));
  }
  platform::SetClockForTesting({});
  const Date before = DayOf(Time::Now());
  const Date today = Date::Today();
  const Date after = DayOf(Time::Now());
  EXPECT_TRUE(today == before || today == after) << today.String();
}

// The zone names the database is told for its local day.
TEST(ClockZone, TheZoneTzOrTheLocaltimeFileNames) {
  struct Case {
    const char* tz;    // null: unset
    const char* file;  // the zone file named, through its links
    const char* zone;
  };
  const Case cases[] = {
      {"Asia/Jayapura", "", "Asia/Jayapura"},
      {":Asia/Makassar", "", "Asia/Makassar"},
      {"", "", "UTC"},
      {":", "", "UTC"},
      {"WIB-7", "", "WIB-7"},
      {"<+07>-7", "", "<+07>-7"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {":/usr/share/zoneinfo/Asia/Jakarta", "/usr/share/zoneinfo/Asia/Jakarta", "Asia/Jakarta"},
      {"/etc/localtime", "/usr/share/zoneinfo/Pacific/Kiritimati", "Pacific/Kiritimati"},
      {"/etc/localtime", "/etc/localtime", ""},  // a copy, not a link
      {"/opt/zones/clinic", "", ""},
      {nullptr, "/usr/share/zoneinfo/Asia/Jakarta", "Asia/Jakarta"},
      {nullptr, "/usr/share/zoneinfo/Etc/GMT+12", "Etc/GMT+12"},
      {nullptr, "/etc/localtime", ""},
      {nullptr, "", ""},
      {"Asia/Jakarta'; DROP", "", ""},
      {"Asia/Ja karta", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz ? c.tz : "<unset>") + " " + c.file);
    EXPECT_EQ(platform::ZoneName(c.tz, c.file), c.zone);
  }
}

TEST(ClockZone, OffsetZonesArePosixZonesWestOfUtcReversed) {
  struct Case {
    int32_t offset;
    const char* zone;
  };
  const Case cases[] = {
      {0, "<+0000>-00:00"},
      {7 * 3600, "<+0700>-07:00"},
      {9 * 3600, "<+0900>-09:00"},
      {14 * 3600, "<+1400>-14:00"},
      {-12 * 3600, "<-1200>+12:00"},
      {5 * 3600 + 1800, "<+0530>-05:30"},
      {-(3 * 3600 + 1800), "<-0330>+03:30"},
      {5 * 3600 + 45 * 60, "<+0545>-05:45"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::OffsetZone(c.offset), c.zone) << c.offset;
}

}  // namespace
