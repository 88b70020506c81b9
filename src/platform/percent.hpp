#pragma once
// Hex digits, percent-decoding (RFC 3986), for the request path, the query
// and the encoded file names of multipart bodies, and percent-encoding, for
// the paths, queries and forms sent to other servers.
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

// s as one URL path segment: every byte but the unreserved characters
// (A-Z a-z 0-9 - . _ ~) as %XX in upper-case hex, and a segment of dots
// alone encoded whole, so that it cannot climb the path.
std::string PercentEncodeSegment(std::string_view s);

// s as one query or form value (application/x-www-form-urlencoded): the
// unreserved characters as they are, a blank as '+', every other byte %XX.
std::string PercentEncodeQuery(std::string_view s);

}  // namespace platform
