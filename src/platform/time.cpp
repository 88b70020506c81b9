/*
 * Converts between Unix seconds, calendar dates and their text forms. Day numbers counted from
 * 1970-01-01 are the link: formatting adds the zone offset, splits off whole days and turns them
 * into a date, while parsing checks the fields, builds the day number and subtracts the offset.
 * The seconds therefore always count in UTC, and the offset affects only how an instant is shown.
 * Divisions of values that may be negative are adjusted to round down, so instants before 1970
 * land on the right day.
 */
#include "platform/time.hpp"

#include <cstdio>
#include <ctime>

namespace platform {

// Counts years from 1 March, so a leap day is the last day of its year, in eras of 400 years or
// 146097 days. The final constant moves day 0 from 0000-03-01 to 1970-01-01. For 2024-03-15: era
// 5, year of era 24, day of year 14, day of era 8780, result 19797.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // From March on, five months take 153 days, and the rounding yields the days before each month:
  // April, one month in, gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: 19797 becomes day 8780 of era 5, then year 24 and day 14 of that
// year, which is 2024-03-15.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year even on the last
  // day of a leap year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February, which belong to the next calendar
  // year; the line after adds it.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool ValidCivil(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[m - 1];
  // February has 29 days in 2000 and 2024 but 28 in 1900.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

// The offset is the one in force at the given instant, so it follows daylight saving time. A
// failed conversion counts as UTC.
int32_t LocalOffset(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tmv {};
  if (!localtime_r(&t, &tmv)) return 0;
  return static_cast<int32_t>(tmv.tm_gmtoff);
}

Time Time::FromUnix(int64_t sec, int32_t nsec) {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  return t;
}

Time Time::NowUTC() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  int64_t sec = ns / 1000000000LL;
  int32_t nsec = static_cast<int32_t>(ns % 1000000000LL);
  return FromUnix(sec, nsec);
}

Time Time::Now() { return NowUTC().Local(); }

Time Time::In(bool local_zone) const {
  Time t = *this;
  t.local = local_zone;
  // The zero instant keeps offset 0 even when marked local, so it is still shown as
  // 0001-01-01T00:00:00Z.
  t.offset = local_zone && !IsZero() ? LocalOffset(sec) : 0;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  // The remainder of d has the sign of d, so the sum lies between -999999999 and 1999999998 and a
  // single carry is enough. Adding -500 ms to nsec 200000000 gives -300000000, which becomes
  // 700000000 with one second less.
  int64_t total = static_cast<int64_t>(nsec) + d.count() % 1000000000LL;
  t.sec += d.count() / 1000000000LL;
  if (total < 0) {
    total += 1000000000LL;
    t.sec -= 1;
  } else if (total >= 1000000000LL) {
    total -= 1000000000LL;
    t.sec += 1;
  }
  t.nsec = static_cast<int32_t>(total);
  // The sum may lie across a daylight saving change, so a local time looks its offset up again; a
  // fixed offset is kept.
  if (t.local) t.offset = LocalOffset(t.sec);
  return t;
}

// The difference must fit in 64-bit nanoseconds, about 292 years either way.
std::chrono::nanoseconds Time::Sub(const Time& o) const {
  return std::chrono::nanoseconds((sec - o.sec) * 1000000000LL + (nsec - o.nsec));
}

// Fills exactly width digits from the right, without a terminator: 7 in width 2 gives "07". Higher
// digits that do not fit are dropped, and v must not be negative.
static void Pad(char* buf, int width, int64_t v) {
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

static std::string FormatBase(const Time& t, bool with_fraction) {
  int64_t local = t.sec + t.offset;
  // Rounds down: for local = -1 the day is -1 and the second of the day 86399, which is
  // 1969-12-31T23:59:59.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  Pad(buf, 4, y);
  buf[4] = '-';
  Pad(buf + 5, 2, m);
  buf[7] = '-';
  Pad(buf + 8, 2, d);
  buf[10] = 'T';
  Pad(buf + 11, 2, secs / 3600);
  buf[13] = ':';
  Pad(buf + 14, 2, (secs / 60) % 60);
  buf[16] = ':';
  Pad(buf + 17, 2, secs % 60);
  std::string out(buf, 19);
  if (with_fraction && t.nsec != 0) {
    char frac[10];
    // All nine digits are written first, so leading zeros survive, then trailing zeros are cut:
    // 500000000 becomes ".5".
    Pad(frac, 9, t.nsec);
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  if (t.offset == 0) {
    out.push_back('Z');
  } else {
    int off = t.offset;
    out.push_back(off < 0 ? '-' : '+');
    // Pad needs a non-negative value, so the sign is written first. An offset of 19800 gives
    // "+05:30".
    if (off < 0) off = -off;
    char z[5];
    Pad(z, 2, off / 3600);
    Pad(z + 2, 2, (off / 60) % 60);
    out.append(z, 2).push_back(':');
    out.append(z + 2, 2);
  }
  return out;
}

std::string Time::Format() const { return FormatBase(*this, true); }
std::string Time::FormatSeconds() const { return FormatBase(*this, false); }
std::string Time::FormatDate() const { return FormatBase(*this, false).substr(0, 10); }

static bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Shared parser: date, separator (T/t or blank), time, fraction, zone.
static std::optional<Time> ParseCommon(std::string_view s, bool pg) {
  int64_t y, mo, d, h, mi, se;
  // The length test comes before the fixed positions are indexed; 19 characters reach to the end
  // of the seconds.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' || !Digits(s, 8, 2, d))
    return std::nullopt;
  char sep = s[10];
  if (pg ? sep != ' ' : (sep != 'T' && sep != 't')) return std::nullopt;
  if (!Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  // Second 60 is accepted for leap seconds and runs over into the next minute when the total is
  // summed.
  if (!ValidCivil(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d)) || h > 23 || mi > 59 || se > 60)
    return std::nullopt;
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut off, not rounded.
      // Shorter ones are scaled up below: ".5" becomes 500000000.
      if (digits < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int64_t offset = 0;
  if (pos == s.size()) {
    if (!pg) return std::nullopt;  // RFC 3339 needs a zone
  } else if (!pg && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    // PostgreSQL text may give hours alone, with minutes, or with minutes and seconds; RFC 3339
    // text must give hours and minutes.
    int64_t oh = 0, om = 0, os = 0;
    if (!Digits(s, pos + 1, 2, oh)) return std::nullopt;
    size_t p = pos + 3;
    if (p < s.size()) {
      if (s[p] != ':' || !Digits(s, p + 1, 2, om)) return std::nullopt;
      p += 3;
      if (p < s.size()) {
        if (!pg || s[p] != ':' || !Digits(s, p + 1, 2, os)) return std::nullopt;
        p += 3;
      }
    } else if (!pg) {
      return std::nullopt;
    }
    if (p != s.size()) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60 + os);
  } else {
    return std::nullopt;
  }
  Time t;
  // The fields are wall-clock time, so the offset is subtracted: 08:30:00+07:00 is stored as
  // 01:30:00 UTC.
  t.sec =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset = static_cast<int32_t>(offset);
  return t;
}

std::optional<Time> Time::ParseRFC3339(std::string_view text) { return ParseCommon(text, false); }

std::optional<Time> Time::ParsePostgres(std::string_view text) {
  auto t = ParseCommon(text, true);
  if (t) t->offset = 0;  // answers choose their own zone
  return t;
}

std::string Time::PostgresText() const {
  Time u = *this;
  // An offset of 0 makes FormatBase end in "Z", the one character replaced below.
  u.offset = 0;
  std::string s = FormatBase(u, true);
  s.back() = '+';  // replace the Z
  s += "00";
  return s;
}

std::string Date::String() const {
  char buf[11];
  Pad(buf, 4, year);
  buf[4] = '-';
  Pad(buf + 5, 2, month);
  buf[7] = '-';
  Pad(buf + 8, 2, day);
  return std::string(buf, 10);
}

std::optional<Date> Date::Parse(std::string_view s) {
  int64_t y, m, d;
  if (s.size() != 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' || !Digits(s, 8, 2, d))
    return std::nullopt;
  // There is no year 0 (1 BC is followed by AD 1): the database refuses it.
  if (y < 1 || !ValidCivil(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d))) return std::nullopt;
  return Date{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

Date DayOf(const Time& t) {
  // Shifts to wall-clock seconds, then rounds down to whole days as FormatBase does.
  const int64_t wall = t.sec + t.offset;
  return Date::FromDays(wall >= 0 ? wall / 86400 : (wall - 86399) / 86400);
}

int64_t Date::DaysFromEpoch() const {
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

Date Date::FromDays(int64_t days) {
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return Date{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

// The remainder may be negative, so 7 is added first: day -1 gives (-1 + 7 + 4) % 7 = 3, a
// Wednesday.
int Date::Weekday() const {
  int64_t z = DaysFromEpoch();
  // 1970-01-01 was a Thursday (4).
  return static_cast<int>(((z % 7) + 7 + 4) % 7);
}

}  // namespace platform
