#pragma once
// Hex digits and percent-decoding (RFC 3986), for the request path, the
// query and the encoded file names of multipart bodies.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of a hex digit (either case), -1 for any other character.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s with every %XX replaced by its byte (and '+' by a blank when
// plus_is_space, as in a query); nullopt when a '%' is not followed by two
// hex digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);

}  // namespace platform
