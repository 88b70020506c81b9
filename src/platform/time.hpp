#pragma once
// Instants and calendar dates, with the one text form each of them takes in
// answers: RFC 3339 with the fraction kept to the nanosecond (trailing zeros
// dropped) for instants, YYYY-MM-DD for dates.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Seconds from 1970 to 0001-01-01T00:00:00Z, the zero instant.
inline constexpr int64_t kZeroUnixSeconds = -62135596800LL;

struct Time {
  int64_t sec = kZeroUnixSeconds;  // Unix seconds
  int32_t nsec = 0;                // 0..999999999
  // Offset from UTC in seconds of the zone the instant is shown in.
  int32_t offset = 0;
  bool local = false;  // shown in the process's local zone

  [[nodiscard]] bool IsZero() const { return sec == kZeroUnixSeconds && nsec == 0; }
  static Time Now();  // local zone
  static Time NowUTC();
  static Time FromUnix(int64_t sec, int32_t nsec = 0);  // UTC
  [[nodiscard]] Time In(bool local_zone) const;
  [[nodiscard]] Time UTC() const { return In(false); }
  [[nodiscard]] Time Local() const { return In(true); }
  [[nodiscard]] Time Add(std::chrono::nanoseconds d) const;
  [[nodiscard]] std::chrono::nanoseconds Sub(const Time& other) const;
  [[nodiscard]] int64_t UnixNano() const { return sec * 1000000000LL + nsec; }

  // RFC 3339 with nanoseconds, trailing zeros dropped; "Z" for UTC.
  [[nodiscard]] std::string Format() const;
  // RFC 3339 whole seconds.
  [[nodiscard]] std::string FormatSeconds() const;
  // YYYY-MM-DD in the instant's zone.
  [[nodiscard]] std::string FormatDate() const;

  // RFC 3339 text ("2024-03-15T08:30:00Z", "2024-03-15T08:30:00.5+07:00").
  static std::optional<Time> ParseRFC3339(std::string_view text);
  // PostgreSQL's text output of timestamptz ("2024-03-15 08:30:00.1234+07",
  // "+05:30" offsets, "infinity" unsupported) and of timestamp (taken as UTC).
  static std::optional<Time> ParsePostgres(std::string_view text);
  // Text PostgreSQL reads back exactly.
  [[nodiscard]] std::string PostgresText() const;

  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend bool operator<(const Time& a, const Time& b) { return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec); }
};

// A calendar date held as an instant, for date columns: midnight UTC of the
// date when read from the database, or an instant whose date in its own zone
// is the date meant (a visit registered now). Answers show it as the instant;
// the database is sent its YYYY-MM-DD (the zero instant: NULL).
struct DayTime : Time {
  DayTime() = default;
  DayTime(const Time& t) : Time(t) {}  // NOLINT: a time is the day it falls on
};

// A calendar date without a zone; the zero date is 0001-01-01.
struct Date {
  int year = 1, month = 1, day = 1;
  [[nodiscard]] bool IsZero() const { return year == 1 && month == 1 && day == 1; }
  [[nodiscard]] std::string String() const;  // YYYY-MM-DD
  // Strict YYYY-MM-DD with a day that exists, years 0001 to 9999.
  static std::optional<Date> Parse(std::string_view text);
  // Today on the local calendar, by the clock tests can set (ClockNow of
  // platform/clock.hpp, where it is defined).
  static Date Today();
  [[nodiscard]] int64_t DaysFromEpoch() const;
  static Date FromDays(int64_t days);
  [[nodiscard]] int Weekday() const;  // 0 = Sunday
  friend auto operator<=>(const Date&, const Date&) = default;
};

// The calendar date an instant falls on in the zone it is shown in (its
// offset): DayOf(t.UTC()) is its date in UTC.
Date DayOf(const Time& t);

// Civil-calendar helpers.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);
bool ValidCivil(int y, int m, int d);
// Offset from UTC, in seconds, of the local zone at a Unix time.
int32_t LocalOffset(int64_t unix_sec);

}  // namespace platform
