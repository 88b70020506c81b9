// A large body is parsed off the I/O thread that read it: the cheap reads
// served by that thread answer as fast as those of the other threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/server/listener_rules.hpp"
#include "frame/server/server.hpp"
#include "support/raw_http.hpp"
#include "support/test_server.hpp"

using testsupport::RawConn;
using namespace std::chrono_literals;

namespace {

// A JSON object of many short members, just under the body limit: its
// parsing and sorting take a while.
std::string LargeJson() {
  std::string body = "{";
  for (int i = 0; body.size() < server::kSmallBodyBytes - 4096; ++i) {
    if (i) body += ",";
    body += "\"k" + std::to_string(i * 7919 % 1000003) + "\":\"v" + std::to_string(i) + "\"";
  }
  body += "}";
  return body;
}

double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// 15 anonymous posters of large webhook bodies, on every other I/O thread,
// and a reader of the liveness probe on every thread: the readers beside
// the posters see a p99 within twice that of the others.
TEST(LargeBody, PostersOfLargeBodiesLeaveTheCheapReadsOfTheirThreadAlone) {
  testsupport::TestServer srv;
  // The listener places connections on its threads in turn (one per core).
  const size_t threads = std::max<size_t>(2, std::thread::hardware_concurrency());
  const size_t posters_wanted = 15;
  std::vector<std::unique_ptr<RawConn>> posters, idle, readers;
  // Rounds of one connection per thread: the posters on the even threads,
  // then one reader per thread.
  while (posters.size() < posters_wanted) {
    for (size_t t = 0; t < threads; ++t) {
      auto c = std::make_unique<RawConn>(srv.Port(), 60);
      ASSERT_TRUE(c->Connected());
      (t % 2 == 0 && posters.size() < posters_wanted ? posters : idle).push_back(std::move(c));
    }
  }
  for (size_t t = 0; t < threads; ++t) {
    readers.push_back(std::make_unique<RawConn>(srv.Port(), 60));
    ASSERT_TRUE(readers.back()->Connected());
  }
  // Each connection is accepted in order before the load starts.
  for (auto& r : readers) {
    ASSERT_TRUE(r->Send("GET /health/live HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(r->Read().status, 200);
  }

  const std::string body = LargeJson();
  const std::string post =
      "POST /api/v1/webhooks/referral-in HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::atomic<int> posting{static_cast<int>(posters.size())};
  std::atomic<int> accepted{0};
  std::vector<std::thread> work;
  for (auto& p : posters) {
    work.emplace_back([&, c = p.get()] {
      for (int i = 0; i < 4; ++i) {
        if (!c->Send(post)) break;
        if (c->Read().status == 202) ++accepted;
      }
      --posting;
    });
  }
  std::vector<std::vector<double>> seen(threads);
  for (size_t t = 0; t < threads; ++t) {
    work.emplace_back([&, t, c = readers[t].get()] {
      while (posting.load() > 0) {
        const auto start = std::chrono::steady_clock::now();
        if (!c->Send("GET /health/live HTTP/1.1\r\nHost: t\r\n\r\n") || c->Read().status != 200) break;
        seen[t].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  for (auto& w : work) w.join();
  EXPECT_EQ(accepted.load(), static_cast<int>(4 * posters.size()));

  std::vector<double> beside, apart;
  for (size_t t = 0; t < threads; ++t) {
    auto& into = t % 2 == 0 ? beside : apart;
    into.insert(into.end(), seen[t].begin(), seen[t].end());
  }
  ASSERT_GT(beside.size(), 50u);
  ASSERT_GT(apart.size(), 50u);
  const double beside_p99 = P99(beside), apart_p99 = P99(apart);
  // A few milliseconds of room: on a busy machine both are small and noisy.
  EXPECT_LE(beside_p99, 2 * apart_p99 + 5)
      << "beside the posters " << beside_p99 << " ms, apart " << apart_p99 << " ms";
  std::printf("liveness p99 beside the posters %.1f ms, on the other threads %.1f ms (%zu and %zu reads)\n", beside_p99,
              apart_p99, beside.size(), apart.size());
  EXPECT_TRUE(srv.Stop());
}

}  // namespace
