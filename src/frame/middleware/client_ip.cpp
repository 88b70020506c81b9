/*
 * Works out which address a request came from and turns IP text into a comparable 16-byte form and
 * back. ClientIP takes the host from the connection's address, parses it, and reads the forwarding
 * headers only when TrustedProxies contains that peer. Because IPv4 is stored in mapped form, one
 * masked byte comparison serves both families. The range list is filled in the constructor and
 * only read by Contains.
 */
#include "frame/middleware/client_ip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/log/log.hpp"

namespace middleware {

namespace {
constexpr std::array<uint8_t, 12> kV4Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

// An IPv6 text such as the mapped form with a dotted tail also answers true here, so both
// spellings of one IPv4 address compare and print alike.
bool IPAddr::IsV4() const { return std::memcmp(bytes.data(), kV4Prefix.data(), kV4Prefix.size()) == 0; }

std::string IPAddr::String() const {
  if (IsV4()) {
    return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." + std::to_string(bytes[14]) + "." +
           std::to_string(bytes[15]);
  }
  uint16_t groups[8];
  // The bytes are in network order, so the first of each pair is the high half: 0x0d and 0xb8 give
  // 0x0db8.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs. For the groups 1,0,0,2,0,0,3,4 best
    // stays 1 with length 2, and the text is "1::2:0:0:3:4".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out.append("::");
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, so the next group adds none.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g >> shift) & 0xF;
      // Leading zero digits are dropped, but the last digit is written even when zero, so 0x0db8
      // gives "db8" and 0 gives "0".
      if (d || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
  }
  return out;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // 45 characters is the longest text form of an IPv6 address. The limit also keeps the copy and
  // its terminator within buf, which inet_pton needs because a string_view has no terminating
  // zero.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddr ip;
  if (text.find(':') == std::string_view::npos) {
    // inet_pton takes exactly four decimal parts without leading zeros.
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
    std::memcpy(ip.bytes.data(), kV4Prefix.data(), kV4Prefix.size());
    // inet_pton writes network byte order, so the four bytes are copied as they are, without
    // swapping.
    std::memcpy(ip.bytes.data() + 12, &a, 4);
    return ip;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, buf, &a) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &a, 16);
  return ip;
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    std::string_view text = entry;
    size_t slash = text.find('/');
    std::optional<IPAddr> ip = IPAddr::Parse(text.substr(0, slash));
    // An entry without a slash is a single address, for which all 128 bits must match.
    int bits = 128;
    bool ok = ip.has_value();
    if (ok && slash != std::string_view::npos) {
      std::string_view len = text.substr(slash + 1);
      int n = 0;
      ok = !len.empty() && len.size() <= 3;
      for (char c : len) {
        if (c < '0' || c > '9') ok = false;
        n = n * 10 + (c - '0');
      }
      // An IPv4 range counts its bits within the IPv4-mapped form.
      bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
      int max = v4 ? 32 : 128;
      ok = ok && n <= max;
      // For example, an IPv4 /12 becomes 108 bits: the 96 of the mapped prefix and 12 of the
      // address.
      bits = v4 ? n + 96 : n;
    }
    if (!ok) {
      invalid_.push_back(entry);
      platform::log::Warn().Str("value", entry).Msg("Ignoring invalid trusted proxy");
      continue;
    }
    Range r{*ip, bits};
    for (int i = 0; i < 16; ++i) {
      // keep is how many leading bits of byte i belong to the range. With 108 bits, bytes 0 to 12
      // keep 8, byte 13 keeps 4 (mask 0xF0) and the rest keep 0. Contains relies on the base being
      // masked here, as it masks only the address it is given.
      int keep = std::max(0, std::min(8, bits - 8 * i));
      r.base.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    }
    ranges_.push_back(r);
  }
}

bool TrustedProxies::Contains(const IPAddr& ip) const {
  for (const auto& r : ranges_) {
    bool match = true;
    for (int i = 0; i < 16 && match; ++i) {
      int keep = std::max(0, std::min(8, r.bits - 8 * i));
      // The remaining bytes lie outside the range, so what matched so far decides. A range of 0
      // bits therefore matches every address, while an IPv4 /0 (96 bits) matches IPv4 only.
      if (keep == 0) break;
      uint8_t mask = static_cast<uint8_t>(0xFF << (8 - keep));
      match = (ip.bytes[i] & mask) == r.base.bytes[i];
    }
    if (match) return true;
  }
  return false;
}

std::string HostOfRemoteAddr(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::string(addr);
    return std::string(addr.substr(1, close - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::string(addr);  // a bare IPv6 address
  return std::string(host);
}

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Each proxy appends the address it received the request from, so the list
// is read from the right: the hops that are trusted proxies are passed over
// and the first address that is not one is the client. An entry that is no
// address ends the walk; what was last read before it stands.
IPAddr WalkForwardedFor(std::string_view list, IPAddr last_good, const TrustedProxies& trusted) {
  // Each round cuts off the rightmost entry and the walk returns once no comma is left, so it
  // ends. In "A, B, C" with only C trusted, B is returned and A, which B may have supplied itself,
  // is never read.
  while (true) {
    size_t comma = list.rfind(',');
    std::string_view entry = TrimBlanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
    std::optional<IPAddr> hop = IPAddr::Parse(entry);
    if (!hop) return last_good;
    last_good = *hop;
    if (!trusted.Contains(*hop) || comma == std::string_view::npos) return last_good;
    list = list.substr(0, comma);
  }
}

}  // namespace

std::string ClientIP(const platform::http::Request& req, const TrustedProxies& trusted) {
  std::string host = HostOfRemoteAddr(req.remote_addr);
  std::optional<IPAddr> peer = IPAddr::Parse(host);
  // A host that is no IP address cannot be matched against the ranges, so the headers are ignored.
  if (!peer) return host;
  if (!trusted.Contains(*peer)) return peer->String();
  // Several "X-Forwarded-For" fields are one list in the order received.
  std::string forwarded;
  for (const auto& value : req.headers.Values("X-Forwarded-For")) {
    // A blank field would add an empty entry, and the walk would stop there instead of reading the
    // fields before it.
    if (TrimBlanks(value).empty()) continue;
    if (!forwarded.empty()) forwarded.push_back(',');
    forwarded.append(value);
  }
  if (!forwarded.empty()) return WalkForwardedFor(forwarded, *peer, trusted).String();
  std::string real_ip = req.Header("X-Real-IP");
  if (auto ip = IPAddr::Parse(TrimBlanks(real_ip))) return ip->String();
  return peer->String();
}

}  // namespace middleware
