// A Redis host given by name is looked up off the I/O threads: while a
// request's new Redis connection waits for a slow resolver, the liveness
// probe keeps answering on every thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/resolve.hpp"
#include "support/api.hpp"
#include "support/private_redis.hpp"
#include "support/test_server.hpp"

namespace redis_lookup_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kCentre = "00000000-0000-4000-8000-000000000001";  // seeded
constexpr const char* kName = "redis.lookup.test";

// What the resolver of the test answers, shared with the blocking pool's
// thread that runs it.
struct Resolver {
  std::atomic<int64_t> delay_ms{0};
  std::atomic<int> lookups{0};
};

// The liveness probe on a connection of its own (connections are placed on
// the I/O threads in turn): how long it took, and whether it answered 200.
std::pair<Clock::duration, bool> Probe(const testsupport::TestServer& srv) {
  const auto start = Clock::now();
  const bool ok = srv.Get("/health/live").status == 200;
  return {Clock::now() - start, ok};
}

// The Redis host is a name whose lookup takes 1.5 s (or 30 times the
// slowest idle probe, when that is longer). A request whose Redis connection
// must be dialled again waits for the lookup; meanwhile probes on fresh
// connections, which land on every I/O thread, answer within half of it.
TEST(RedisLookup, ASlowNameStallsNoThread) {
  testsupport::PrivateRedis redis;
  auto resolver = std::make_shared<Resolver>();
  platform::net::testing::SetLookup(
      [resolver](const std::string& host) -> platform::Expected<std::vector<std::string>> {
        if (host != kName) return platform::Fail("no such host: " + host);
        resolver->lookups.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(resolver->delay_ms.load()));
        return std::vector<std::string>{"127.0.0.1"};
      });
  struct Restore {
    ~Restore() { platform::net::testing::SetLookup(nullptr); }
  } restore;
  testsupport::TestServer srv(true, [&](config::Config& c) {
    c.Redis.Host = kName;
    c.Redis.Port = redis.Port();
  });
  const std::vector<std::string> auth = testsupport::StaffHeaders(srv.Config(), std::vector<std::string>{"*"},
                                                                  "11111111-1111-4111-8111-111111111111", kCentre);
  ASSERT_EQ(srv.Get("/api/v1/users", auth).status, 200);

  Clock::duration idle{};
  for (int i = 0; i < 40; ++i) {
    auto [took, ok] = Probe(srv);
    ASSERT_TRUE(ok);
    idle = std::max(idle, took);
  }
  const auto delay = std::clamp<Clock::duration>(30 * idle, 1500ms, 2500ms);
  resolver->delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();

  // Redis drops the server's connections: the next request dials again.
  const std::string kill = "redis-cli -p " + std::to_string(redis.Port()) + " CLIENT KILL TYPE normal >/dev/null";
  ASSERT_EQ(std::system(kill.c_str()), 0);
  std::this_thread::sleep_for(50ms);
  const int lookups_before = resolver->lookups.load();

  std::atomic<bool> done{false};
  long status = 0;
  Clock::duration request_took{};
  std::thread request([&] {
    const auto start = Clock::now();
    status = srv.Get("/api/v1/users", auth).status;
    request_took = Clock::now() - start;
    done = true;
  });
  Clock::duration slowest{};
  int probes = 0;
  while (!done.load()) {
    auto [took, ok] = Probe(srv);
    EXPECT_TRUE(ok);
    slowest = std::max(slowest, took);
    ++probes;
  }
  request.join();
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("lookup %.0f ms: the request took %.0f ms; %d probes, slowest %.1f ms (idle slowest %.1f ms)\n",
              ms(delay), ms(request_took), probes, ms(slowest), ms(idle));
  EXPECT_EQ(status, 200);
  // The request's dial waited on the lookup, and the probes ran meanwhile.
  EXPECT_GT(resolver->lookups.load(), lookups_before);
  EXPECT_GE(request_took, delay * 9 / 10);
  EXPECT_GE(probes, 20);
  EXPECT_LT(slowest, delay / 2);
}

}  // namespace redis_lookup_test
