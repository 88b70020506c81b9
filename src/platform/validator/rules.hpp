#pragma once
// The text checks behind the validation rules, usable on their own. Each is
// a hand-written matcher equivalent to the rule's pattern.
#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/time.hpp"

namespace validator::rules {

// Unicode characters of a UTF-8 text; a byte that starts no valid sequence
// counts as one.
size_t RuneCount(std::string_view s);

// "nik": exactly 16 ASCII digits.
bool IsNik(std::string_view s);
// "nip": exactly 9 or 18 ASCII digits.
bool IsNip(std::string_view s);
// "phone_id": without blanks and hyphens, 08 + 8..11 digits, +628 + 8..11
// digits, 628 + 8..11 digits, or a fixed line: 0, 2..3 area digits, 6..8 digits.
bool IsPhoneId(std::string_view s);
// "date": YYYY-MM-DD naming a day that exists in the years 1 to 9999 (what
// the database stores).
bool IsDate(std::string_view s);
// "past_date" / "future_date": a date whose UTC midnight lies strictly
// before / after now.
bool IsPastDate(std::string_view s, const platform::Time& now);
bool IsFutureDate(std::string_view s, const platform::Time& now);
// "no_html": no < followed anywhere later by a >.
bool HasNoHtml(std::string_view s);
// "alpha_space": not empty; ASCII letters, blank, tab, line feed, form feed,
// carriage return only.
bool IsAlphaSpace(std::string_view s);
// "password_strength": at least 8 bytes with an ASCII capital, a small
// letter, a digit and one of !@#$%^&*()_+-=[]{};':"\|,.<>/?
bool IsStrongPassword(std::string_view s);
// "uuid": 8-4-4-4-12 hex digits, a to f in lower case only.
bool IsLowerUuid(std::string_view s);
// "email": local part (dot-atom), @, domain of two or more labels.
bool IsEmail(std::string_view s);
// "numeric": [+-]? digits (. digits)?
bool IsNumeric(std::string_view s);
// "alphanum": one or more ASCII letters and digits.
bool IsAlphanum(std::string_view s);

}  // namespace validator::rules
