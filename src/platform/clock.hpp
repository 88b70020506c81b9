#pragma once
// The local time now as the areas that draw dates read it (a visit's day,
// today's queue and dashboard, a report's default period, a payment's date
// and number). A test may replace it with a function of its own (a fixed
// instant, a moment just before midnight); replacing it is safe while
// requests run.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/time.hpp"

namespace platform {

// The replacement's answer (as local time) when one is set, else Time::Now().
// Date::Today() is the day of this on the local calendar.
Time ClockNow();
// An empty function restores the real clock.
void SetClockForTesting(std::function<Time()> now);

// The local zone as PostgreSQL names zones, for the database's local day
// (local_today() of the migrations; each session is told it): ZoneName of
// TZ and of the zone file it names (or of /etc/localtime), or, when they
// name none, the zone's present offset (OffsetZone).
std::string LocalZoneName();
// The zone a TZ value names (null: TZ unset): its text without a leading
// ':', "UTC" for an empty one; for a file's path (and with TZ unset) the
// part after "zoneinfo/" of file, the path of the zone file it names through
// its links ("/usr/share/zoneinfo/Asia/Jayapura": "Asia/Jayapura"; "": the
// path as written). "" when that names no zone, or when the name holds more
// than letters, digits and /_+-:.,<> (so no space or quote).
std::string ZoneName(const char* tz, const std::string& file);
// A POSIX zone at a fixed offset east of UTC, in seconds, as PostgreSQL and
// the C library read it: "<+0700>-07:00", "<-1200>+12:00", "<+0530>-05:30".
std::string OffsetZone(int32_t offset);

}  // namespace platform
