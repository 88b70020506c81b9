/*
 * Checks how the client's address is worked out from the peer's address and the forwarding
 * headers. The headers count only if the peer itself is a trusted proxy. X-Forwarded-For is then
 * tried first, and X-Real-IP is used when that list is missing or blank. The later tests cover the
 * parts this rests on: the set of trusted entries, the parsing and canonical printing of
 * addresses, and the splitting of host and port. Most tests are tables whose case name is printed
 * on failure.
 */
#include "frame/middleware/client_ip.hpp"

#include <gtest/gtest.h>

namespace {

// Covers who is trusted and which header wins. In the list case X-Real-IP is set too, yet the
// forwarded list decides. In the garbage case neither header holds an address, since a port makes
// it invalid, so the peer is returned.
TEST(ClientIP, TrustedProxyRule) {
  // Mixes single addresses with ranges of both families. A /32 range on IPv4 covers exactly one
  // address, which the case of its neighbour confirms.
  middleware::TrustedProxies trusted({"127.0.0.1", "::1", "10.0.0.0/8", "2001:db8::/32", "192.168.1.7/32"});
  // An empty xff or xri means that the header is not sent at all.
  struct Case {
    const char* name;
    std::string remote, xff, xri, want;
  } cases[] = {
      {"untrusted peer, forwarded header ignored", "203.0.113.9:5000", "1.2.3.4", "5.6.7.8", "203.0.113.9"},
      {"trusted peer, one forwarded address", "127.0.0.1:5000", "1.2.3.4", "", "1.2.3.4"},
      {"trusted peer, a list: its rightmost untrusted hop", "127.0.0.1:5000", "1.2.3.4, 5.6.7.8", "9.9.9.9", "5.6.7.8"},
      {"trusted peer, a list without blanks", "127.0.0.1:5000", "1.2.3.4,5.6.7.8", "", "5.6.7.8"},
      {"trusted peer, IPv4-mapped forwarded address", "127.0.0.1:5000", "::ffff:1.2.3.4", "", "1.2.3.4"},
      {"trusted peer, IPv4-mapped X-Real-IP", "[::1]:5000", "", "::FFFF:10.1.2.3", "10.1.2.3"},
      {"trusted IPv6 peer, IPv6 forwarded, canonical", "[::1]:443", "2001:DB8:0:0:0:0:0:1", "", "2001:db8::1"},
      {"peer inside a trusted IPv4 range", "10.200.3.4:1", "198.51.100.1", "", "198.51.100.1"},
      {"peer inside a trusted IPv6 range", "[2001:db8:ffff::2]:1", "198.51.100.2", "", "198.51.100.2"},
      {"peer outside the IPv6 range", "[2001:db9::2]:1", "198.51.100.2", "", "2001:db9::2"},
      {"peer as a single-address range", "192.168.1.7:80", "198.51.100.3", "", "198.51.100.3"},
      {"neighbour of the single address", "192.168.1.8:80", "198.51.100.3", "", "192.168.1.8"},
      {"IPv4-mapped trusted peer", "[::ffff:127.0.0.1]:5000", "1.2.3.4", "", "1.2.3.4"},
      {"IPv4-mapped untrusted peer shown plain", "[::ffff:203.0.113.9]:5000", "1.2.3.4", "", "203.0.113.9"},
      {"trusted peer, garbage headers", "127.0.0.1:1", "unknown", "1.2.3.4:80", "127.0.0.1"},
      {"trusted peer, leading zeros are no address", "127.0.0.1:1", "01.2.3.4", "", "127.0.0.1"},
      {"trusted peer, zone is no address", "127.0.0.1:1", "fe80::1%eth0", "", "127.0.0.1"},
      {"remote address without a port", "198.51.100.4", "1.2.3.4", "", "198.51.100.4"},
      {"remote address that is no IP", "pipe", "1.2.3.4", "", "pipe"},
  };
  for (const auto& c : cases) {
    platform::http::Request req;
    req.remote_addr = c.remote;
    if (!c.xff.empty()) req.headers.Set("X-Forwarded-For", c.xff);
    if (!c.xri.empty()) req.headers.Set("X-Real-IP", c.xri);
    EXPECT_EQ(middleware::ClientIP(req, trusted), c.want) << c.name;
  }
}

// The list each proxy appends to is read from the right: trusted hops are
// passed over, the first untrusted one is the client, and an entry that is
// no address ends the walk at the last good one.
TEST(ClientIP, ForwardedListReadFromTheRight) {
  // In the four-entry case the walk starts at the right, passes two hops inside the /8 range and
  // stops at the third, which is untrusted. The leftmost entry, which a client can write itself,
  // is not reached.
  middleware::TrustedProxies trusted({"127.0.0.1", "10.0.0.0/8", "2001:db8::/32"});
  // Here xff holds whole header fields, not single addresses, so one case can send the header
  // several times.
  struct Case {
    const char* name;
    std::string remote;
    std::vector<std::string> xff;
    std::string xri, want;
  } cases[] = {
      {"one address", "127.0.0.1:1", {"203.0.113.9"}, "", "203.0.113.9"},
      {"an appended list", "127.0.0.1:1", {"6.6.6.6, 203.0.113.9"}, "", "203.0.113.9"},
      {"trusted hops passed over", "127.0.0.1:1", {"6.6.6.6, 203.0.113.9, 10.1.1.1, 10.2.2.2"}, "", "203.0.113.9"},
      {"trusted IPv6 hop passed over", "127.0.0.1:1", {"6.6.6.6,203.0.113.9,2001:db8::7"}, "", "203.0.113.9"},
      {"every hop trusted: the leftmost", "127.0.0.1:1", {"10.0.0.1, 10.0.0.2"}, "", "10.0.0.1"},
      {"tabs and blanks around entries", "127.0.0.1:1", {" 6.6.6.6 ,\t203.0.113.9\t"}, "", "203.0.113.9"},
      {"malformed left of the client does not matter", "127.0.0.1:1", {"junk, 203.0.113.9"}, "", "203.0.113.9"},
      {"malformed after trusted hops: the last good", "127.0.0.1:1", {"6.6.6.6, junk, 10.1.1.1"}, "", "10.1.1.1"},
      {"malformed rightmost: the peer", "127.0.0.1:1", {"6.6.6.6, 203.0.113.9:80"}, "7.7.7.7", "127.0.0.1"},
      {"empty entry ends the walk", "127.0.0.1:1", {"6.6.6.6,,10.1.1.1"}, "", "10.1.1.1"},
      {"several fields are one list", "127.0.0.1:1", {"6.6.6.6", "203.0.113.9, 10.1.1.1"}, "", "203.0.113.9"},
      {"mapped forms canonical", "127.0.0.1:1", {"::ffff:203.0.113.9, ::ffff:10.0.0.1"}, "", "203.0.113.9"},
      {"untrusted peer: list ignored", "198.51.100.7:1", {"6.6.6.6, 203.0.113.9"}, "5.5.5.5", "198.51.100.7"},
      {"untrusted peer behind a trusted hop in the list",
       "198.51.100.7:1",
       {"203.0.113.9, 10.1.1.1"},
       "",
       "198.51.100.7"},
      {"no list: X-Real-IP", "127.0.0.1:1", {}, " 203.0.113.10 ", "203.0.113.10"},
      {"blank list: X-Real-IP", "127.0.0.1:1", {"  "}, "203.0.113.10", "203.0.113.10"},
      {"X-Real-IP that is a list is no address", "127.0.0.1:1", {}, "1.2.3.4, 5.6.7.8", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    platform::http::Request req;
    req.remote_addr = c.remote;
    // Add keeps each value as a field of its own. The fields are read as one list in order, so the
    // walk begins at the right end of the last field.
    for (const auto& v : c.xff) req.headers.Add("X-Forwarded-For", v);
    // With a malformed rightmost entry the answer is the peer, even though X-Real-IP is set. A
    // list that is present but unusable does not fall back to that header; a blank one does.
    if (!c.xri.empty()) req.headers.Set("X-Real-IP", c.xri);
    EXPECT_EQ(middleware::ClientIP(req, trusted), c.want) << c.name;
  }
}

// A default-built set trusts nobody, not even loopback.
TEST(ClientIP, NoTrustedProxiesMeansThePeer) {
  middleware::TrustedProxies none;
  platform::http::Request req;
  req.remote_addr = "127.0.0.1:5000";
  req.headers.Set("X-Forwarded-For", "1.2.3.4");
  EXPECT_EQ(middleware::ClientIP(req, none), "127.0.0.1");
}

TEST(ClientIP, InvalidTrustedEntriesAreLeftOut) {
  // One good entry followed by five bad ones: no address, 33 bits where IPv4 has 32, 129 where
  // IPv6 has 128, an empty prefix length and one that is no number.
  middleware::TrustedProxies t({"127.0.0.1", "not-an-ip", "10.0.0.0/33", "::/129", "10.0.0.0/", "1.2.3.4/x"});
  // Rejected entries are reported as written and in the order given.
  EXPECT_EQ(t.Invalid(), (std::vector<std::string>{"not-an-ip", "10.0.0.0/33", "::/129", "10.0.0.0/", "1.2.3.4/x"}));
  EXPECT_TRUE(t.Contains(*middleware::IPAddr::Parse("127.0.0.1")));
  // The range with the bad prefix is dropped whole, not cut down to a valid one, so an address
  // that would lie inside it stays untrusted.
  EXPECT_FALSE(t.Contains(*middleware::IPAddr::Parse("10.0.0.1")));
}

// Text is lower case, the longest run of zero groups becomes "::", and an IPv4-mapped address
// prints as plain IPv4. With runs of two and three zero groups, the run of three is shortened.
TEST(ClientIP, CanonicalText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::", "::"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"FE80::ABCD", "fe80::abcd"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"192.0.2.1", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    auto ip = middleware::IPAddr::Parse(c.in);
    // Stops the test here, because the next line reads through the optional.
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
  }
  // Parsing takes a bare address and nothing else: no blanks, brackets, port or list. The blanks
  // allowed around header entries must therefore be removed before parsing.
  for (const char* bad : {"", " 1.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4,5.6.7.8", "[::1]", "::1:80:"})
    EXPECT_FALSE(middleware::IPAddr::Parse(bad).has_value()) << bad;
}

TEST(ClientIP, HostOfRemoteAddr) {
  EXPECT_EQ(middleware::HostOfRemoteAddr("1.2.3.4:80"), "1.2.3.4");
  EXPECT_EQ(middleware::HostOfRemoteAddr("[::1]:80"), "::1");
  // A bare IPv6 address must not lose its last group to the port rule.
  EXPECT_EQ(middleware::HostOfRemoteAddr("::1"), "::1");
  EXPECT_EQ(middleware::HostOfRemoteAddr("1.2.3.4"), "1.2.3.4");
  // Brackets come off only together with a port; without one the text is returned unchanged.
  EXPECT_EQ(middleware::HostOfRemoteAddr("[::1]"), "[::1]");
}

}  // namespace
