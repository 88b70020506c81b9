/*
 * Matches text values byte by byte against fixed formats, using explicit ASCII ranges, so the
 * locale plays no part. The small helpers at the top carry the shared work: digit runs, email
 * characters and labels, and the Unix time of a date. The checks return a plain bool and keep no
 * state; the two that depend on the current time take it as an argument. Date questions go through
 * platform::Date::Parse, so the three date checks agree on which dates exist.
 */
#include "platform/validator/rules.hpp"

#include "platform/utf8.hpp"

namespace validator::rules {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAlpha(char c) { return IsUpper(c) || IsLower(c); }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// Holds for empty text as well, so callers rule out emptiness themselves: by an exact size, a
// minimum count or, in IsEmail, the label check.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

// prefix followed by min..max ASCII digits and nothing else.
bool PrefixDigits(std::string_view s, std::string_view prefix, size_t min, size_t max) {
  if (!s.starts_with(prefix)) return false;
  std::string_view rest = s.substr(prefix.size());
  return rest.size() >= min && rest.size() <= max && AllDigits(rest);
}

using platform::Utf8SeqLen;

// Unix seconds of UTC midnight at the start of a valid YYYY-MM-DD date.
std::optional<int64_t> MidnightUTC(std::string_view s) {
  auto d = platform::Date::Parse(s);
  if (!d) return std::nullopt;
  // Counts whole days of 86400 seconds, so 1970-01-02 gives 86400.
  return d->DaysFromEpoch() * 86400;
}

bool IsAtext(unsigned char c) {
  // Bytes from 0x80 up pass, which admits non-ASCII letters in UTF-8 without decoding them. The
  // dot is left out because IsEmail has its own rules for it.
  if (c >= 0x80 || IsAlnum(static_cast<char>(c))) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '/':
    case '=':
    case '?':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsDomainLabel(std::string_view label) {
  // The empty test comes first because front() and back() need at least one byte. The limit of 63
  // counts bytes, not characters.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!(IsAlnum(c) || c == '-' || static_cast<unsigned char>(c) >= 0x80)) return false;
  return true;
}

}  // namespace

size_t RuneCount(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = Utf8SeqLen(p + i, s.size() - i);
    // Without the step of one for a length of 0, the loop would never get past a malformed byte.
    i += len == 0 ? 1 : len;
  }
  return count;
}

bool IsNik(std::string_view s) { return s.size() == 16 && AllDigits(s); }

bool IsNip(std::string_view s) { return (s.size() == 9 || s.size() == 18) && AllDigits(s); }

bool IsPhoneId(std::string_view s) {
  // The longest accepted form, +628 and 11 digits, has 15 characters.
  char buf[16];
  size_t n = 0;
  for (char c : s) {
    if (c == ' ' || c == '-') continue;
    // A 17th kept character ends the scan before it could overrun buf. A text of exactly 16 fits
    // the buffer but fails below, as no form is that long.
    if (n == sizeof(buf)) return false;
    buf[n++] = c;
  }
  // The input 0812-3456-789 becomes 08123456789 here, and the 9 digits after 08 fall within 8 to
  // 11.
  std::string_view t(buf, n);
  // Mobile: 08..., +628..., 628... followed by 8 to 11 digits.
  if (PrefixDigits(t, "08", 8, 11) || PrefixDigits(t, "+628", 8, 11) || PrefixDigits(t, "628", 8, 11)) return true;
  // Fixed line: 0, 2 or 3 area digits, 6 to 8 digits (8 to 11 digits in all).
  return PrefixDigits(t, "0", 8, 11);
}

bool IsDate(std::string_view s) { return platform::Date::Parse(s).has_value(); }

bool IsPastDate(std::string_view s, const platform::Time& now) {
  auto midnight = MidnightUTC(s);
  if (!midnight) return false;
  // Today counts as past from the first nanosecond after UTC midnight; at midnight exactly it is
  // neither past nor future.
  return *midnight < now.sec || (*midnight == now.sec && now.nsec > 0);
}

bool IsFutureDate(std::string_view s, const platform::Time& now) {
  auto midnight = MidnightUTC(s);
  if (!midnight) return false;
  // Nanoseconds can be ignored: when the seconds are equal, now is at or after midnight, so the
  // date is not in the future.
  return *midnight > now.sec;
}

bool HasNoHtml(std::string_view s) {
  // Looking from the first < is enough, since a > after some later < also comes after the first.
  // So "a > b < c" passes and "1 < 2 > 0" does not.
  size_t open = s.find('<');
  return open == std::string_view::npos || s.find('>', open + 1) == std::string_view::npos;
}

bool IsAlphaSpace(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(IsAlpha(c) || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')) return false;
  return true;
}

bool IsStrongPassword(std::string_view s) {
  if (s.size() < 8) return false;
  static constexpr std::string_view kSpecial = "!@#$%^&*()_+-=[]{};':\"\\|,.<>/?";
  bool upper = false, lower = false, digit = false, special = false;
  // Other bytes, such as a blank or part of a non-ASCII letter, count towards the length but meet
  // none of the four demands.
  for (char c : s) {
    if (IsUpper(c)) {
      upper = true;
    } else if (IsLower(c)) {
      lower = true;
    } else if (IsDigit(c)) {
      digit = true;
    } else if (kSpecial.find(c) != std::string_view::npos) {
      special = true;
    }
  }
  return upper && lower && digit && special;
}

bool IsLowerUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = s[i];
    // Groups of 8, 4, 4, 4 and 12 put the hyphens at offsets 8, 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!(IsDigit(c) || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool IsEmail(std::string_view s) {
  size_t at = s.find('@');
  // Splits at the first @; a second one would land in the domain, where no label accepts it. Both
  // parts are non-empty from here on, which front() and back() below rely on.
  if (at == std::string_view::npos || at == 0 || at + 1 >= s.size()) return false;
  std::string_view local = s.substr(0, at);
  std::string_view domain = s.substr(at + 1);
  if (local.size() > 64 || domain.size() > 253) return false;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  for (char c : local)
    if (c != '.' && !IsAtext(static_cast<unsigned char>(c))) return false;
  size_t labels = 0;
  std::string_view last;
  size_t pos = 0;
  while (true) {
    size_t dot = domain.find('.', pos);
    std::string_view label = domain.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // A leading, trailing or doubled dot in the domain shows up as an empty label and is rejected
    // here. For a trailing dot pos equals domain.size(), which substr allows.
    if (!IsDomainLabel(label)) return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // The top-level label is not a number.
  return labels >= 2 && !AllDigits(last);
}

bool IsNumeric(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == start) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // Needs at least one digit after the point, so "1." fails, while "-1.5" passes. A text like ".5"
  // has already failed for want of digits before the point.
  return i > start && i == s.size();
}

bool IsAlphanum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsAlnum(c)) return false;
  return true;
}

}  // namespace validator::rules
