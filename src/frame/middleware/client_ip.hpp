#pragma once
// The client's address. The forwarding headers ("X-Forwarded-For",
// "X-Real-IP") are believed only from a trusted proxy; from any other peer
// the connection's own address is the client's.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace middleware {

// An IP address as 16 bytes; IPv4 addresses are held in their IPv4-mapped form.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};

  [[nodiscard]] bool IsV4() const;
  // Canonical text: dotted quad for IPv4 (also when written IPv4-mapped),
  // RFC 5952 form for IPv6.
  [[nodiscard]] std::string String() const;
  // Exactly one IPv4 or IPv6 address (no zone, no port, no blanks).
  static std::optional<IPAddr> Parse(std::string_view text);
};

// The proxies whose forwarding headers are believed: addresses and CIDR
// ranges, IPv4 and IPv6. Built once, read-only afterwards.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Entries that are neither an address nor a range are left out with a
  // warning; Invalid() lists them.
  explicit TrustedProxies(const std::vector<std::string>& entries);

  [[nodiscard]] bool Contains(const IPAddr& ip) const;
  [[nodiscard]] const std::vector<std::string>& Invalid() const { return invalid_; }

 private:
  struct Range {
    IPAddr base;  // already masked
    int bits = 128;
  };
  std::vector<Range> ranges_;
  std::vector<std::string> invalid_;
};

// The host part of "ip:port" or "[v6]:port"; the text unchanged when it has
// no port part.
std::string HostOfRemoteAddr(std::string_view remote_addr);

// The client address of a request, in canonical text. From an untrusted
// peer it is the peer's own address. From a trusted peer it is read from
// "X-Forwarded-For" when that is not empty: walking the list from the right,
// trusted proxies are passed over and the first address that is not one is
// the client (the leftmost when all are trusted); an entry that is no
// address ends the walk at the last good address (the peer when it is the
// rightmost). Without "X-Forwarded-For" it is "X-Real-IP" when that is one
// address, else the peer. The text is always an address's canonical form
// (or the connection's own host): no byte of a forwarded value comes back as
// sent, so none reaches a column.
std::string ClientIP(const platform::http::Request& req, const TrustedProxies& trusted);

}  // namespace middleware
