// The hashing lane gives way to addresses whose logins did not fail: with
// 60 addresses that failed a login keeping 17 wrong ones waiting each (a
// full lane), a real login from a fresh address is served within a hash or
// two, and a clinic's staff logging in together behind one address are all
// served. An IPv6 client waits by its /64.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "frame/server/hash_lane_support.hpp"

namespace hash_lane_failures_test {

using namespace hashlane;
using Clock = std::chrono::steady_clock;

constexpr int kFloodAddresses = 60;
constexpr int kFloodEach = 17;

std::string Source(int a, int b) { return "127.0." + std::to_string(a) + "." + std::to_string(b); }

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The quickest of a few logins on the idle lane, from `source`.
Clock::duration IdleLogin(TestServer& srv, const std::string& username, const char* source) {
  auto idle = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto at = Clock::now();
    RawConn once(srv.Port(), 60, source);
    once.Send(Login(username, kPassword));
    EXPECT_EQ(once.Read().status, 200);
    idle = std::min(idle, Clock::now() - at);
  }
  return idle;
}

// The flood: each address fails one login first (answered 401), then keeps
// 17 wrong ones waiting. Returns once the lane holds them.
std::vector<std::unique_ptr<RawConn>> Flood(TestServer& srv) {
  std::vector<std::unique_ptr<RawConn>> first;
  for (int a = 0; a < kFloodAddresses; ++a) {
    first.push_back(std::make_unique<RawConn>(srv.Port(), 120, Source(4, 10 + a).c_str()));
    EXPECT_TRUE(first.back()->Send(Login("tidak.ada", "Salah#Sandi1")));
  }
  for (auto& c : first) EXPECT_EQ(c->Read().status, 401);
  const size_t ran = srv.Server().HashingLane().ran;
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < kFloodEach; ++i) {
    for (int a = 0; a < kFloodAddresses; ++a) {
      waiting.push_back(std::make_unique<RawConn>(srv.Port(), 300, Source(4, 10 + a).c_str()));
      EXPECT_TRUE(waiting.back()->Connected());
      EXPECT_TRUE(waiting.back()->Send(Login("tidak.ada", "Salah#Sandi1")));
    }
  }
  const size_t all = waiting.size();
  EXPECT_TRUE(WaitForLane(
      srv, [&](const auto& f) { return f.waiting + (f.ran - ran) >= all; }, 60s));
  return waiting;
}

// The flood leaves: what still waits is dropped unhashed.
void EndFlood(TestServer& srv, std::vector<std::unique_ptr<RawConn>>& flood) {
  for (auto& c : flood) Reset(*c);
  EXPECT_TRUE(WaitForLane(
      srv, [](const auto& f) { return f.waiting == 0; }, 60s));
}

// A time limit that the flood's hashes in turn on a slow machine keep
// within: the flood stays while the test measures.
void LongTimeLimit(config::Config& c) { c.Server.WriteTimeout = 300s; }

TEST(HashLaneFailures, ARealLoginFromAFreshAddressGoesBeforeAddressesThatFailed) {
  TestServer srv(true, LongTimeLimit);
  CreateUsers(srv, {"kepala.puskesmas"});
  const auto idle = IdleLogin(srv, "kepala.puskesmas", "127.0.5.1");
  auto flood = Flood(srv);

  const size_t ran = srv.Server().HashingLane().ran;
  // One derivation beside the flood's, before and after the login: how slow
  // the machine is while the login waits (its cores shared with the lane's
  // threads and whatever else runs on it).
  const auto before = Derivation();
  auto start = Clock::now();
  RawConn fresh(srv.Port(), 120, "127.0.5.2");
  fresh.Send(Login("kepala.puskesmas", kPassword));
  auto res = fresh.Read();
  auto took = Clock::now() - start;
  const auto busy = std::max(before, Derivation());
  EXPECT_EQ(res.status, 200) << res.body;
  // In turn with the 60 addresses it would wait for 60 hashes shared by the
  // lane's threads; going first, for those in progress and its own: a few
  // derivations as slow as the machine is then, and no fixed floor.
  const auto bound = 6 * std::max(idle, busy);
  EXPECT_LT(took, bound) << Ms(took) << " ms, idle login " << Ms(idle) << " ms, a derivation under the flood "
                         << Ms(busy) << " ms";
  // It went before the flood (whatever the machine's speed, which the bound
  // above depends on): in turn, a login of each of the 60 addresses would
  // have run first.
  EXPECT_LT(srv.Server().HashingLane().ran - ran, static_cast<size_t>(kFloodAddresses / 2));
  EndFlood(srv, flood);
}

// 20 staff behind one address (right passwords) under the same flood: all
// are served (the full lane makes room for them from the failing
// addresses), before the flood.
TEST(HashLaneFailures, AClinicsStaffBehindOneAddressAreAllServedUnderTheFlood) {
  TestServer srv(true, LongTimeLimit);
  std::vector<std::string> staff;
  for (int i = 0; i < 20; ++i) staff.push_back("staf." + std::to_string(i));
  CreateUsers(srv, staff);
  auto flood = Flood(srv);

  const size_t ran = srv.Server().HashingLane().ran;
  std::vector<std::unique_ptr<RawConn>> clinic;
  for (const auto& name : staff) {
    clinic.push_back(std::make_unique<RawConn>(srv.Port(), 240, "127.0.5.3"));
    ASSERT_TRUE(clinic.back()->Send(Login(name, kPassword)));
  }
  for (size_t i = 0; i < clinic.size(); ++i) {
    auto r = clinic[i]->Read();
    EXPECT_EQ(r.status, 200) << staff[i] << ": " << r.body;
  }
  // In turn, each of the 20 would have waited for a login of every address.
  EXPECT_LT(srv.Server().HashingLane().ran - ran, staff.size() + 5 * kFloodAddresses);
  EndFlood(srv, flood);
}

// The key of a client: IPv4 as it is, IPv6 by its /64.
TEST(HashLaneFailures, AnIPv6ClientWaitsByItsSlash64) {
  struct Case {
    const char* ip;
    const char* key;
  } cases[] = {
      {"127.0.0.7", "127.0.0.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"unknown", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::HashLane::KeyOf(c.ip), c.key) << c.ip;
}

// Over real sockets: the 64 waiting of one /64 (forwarded by the trusted
// proxy, each from another address of it) fill its bound, and the next one
// from the /64 answers 429; another /64 still waits its turn.
TEST(HashLaneFailures, OneSlash64HasTheBoundOfOneAddress) {
  TestServer srv(true, LongTimeLimit);
  HeldThreads held(srv);
  auto from = [](const std::string& ip) { return "X-Forwarded-For: " + ip + "\r\n"; };
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (size_t i = 0; i < server::HashLane::kWaitingPerClient; ++i) {
    waiting.push_back(std::make_unique<RawConn>(srv.Port(), 120));
    waiting.back()->Send(Login("tidak.ada", "Salah#Sandi1", from("2001:db8:7:7::" + std::to_string(i + 1))));
  }
  ASSERT_TRUE(WaitForLane(srv, [](const auto& f) { return f.waiting == server::HashLane::kWaitingPerClient; }));
  RawConn over(srv.Port(), 20);
  over.Send(Login("tidak.ada", "Salah#Sandi1", from("2001:db8:7:7:abcd::1")));
  EXPECT_EQ(over.Read().status, 429);
  RawConn other(srv.Port(), 120);
  other.Send(Login("tidak.ada", "Salah#Sandi1", from("2001:db8:7:8::1")));
  ASSERT_TRUE(WaitForLane(srv, [](const auto& f) { return f.waiting == server::HashLane::kWaitingPerClient + 1; }));
  held.Release();
  for (auto& c : waiting) EXPECT_EQ(c->Read().status, 401);
  EXPECT_EQ(other.Read().status, 401);
}

}  // namespace hash_lane_failures_test
