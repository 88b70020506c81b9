// The password hashing lane over real sockets against the whole server:
// turns between client addresses, the bound of one address (429 as the
// rate limiter answers) and of the whole lane (503), clients that reset
// while they wait, a stop with a full lane; and the lane's waits under the
// time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/middleware/client_ip.hpp"
#include "frame/middleware/timeout.hpp"
#include "frame/server/hash_lane_support.hpp"
#include "frame/server/listener_rules.hpp"
#include "platform/timers.hpp"
#include "platform/worker_pool.hpp"

namespace hash_lane_test {

using namespace hashlane;

const std::string kBusyBody = "{\"success\":false,\"message\":\"Server busy, try again later\"}\n";
const std::string kOrigin = "Origin: http://localhost:3000\r\n";

std::string Source(int a, int b) { return "127.0." + std::to_string(a) + "." + std::to_string(b); }

// 400 wrong logins (an unknown account: hashed all the same) from eight
// addresses, then the administrator's own from a ninth: it waits for one
// turn of each address, not for the 400. It answers within twenty times
// the slower of its own login on the idle lane and a derivation beside the
// wrong ones (the machine as it is then, a sanitizer build on busy cores
// too): first come first served, it would wait for a hundred hashes or more.
TEST(HashLane, ARealLoginAnswersWhileHundredsOfWrongOnesWait) {
  TestServer srv;
  CreateUsers(srv, {"kepala.admin"});
  auto idle = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 2; ++i) {
    auto at = std::chrono::steady_clock::now();
    RawConn once(srv.Port(), 60, "127.0.0.10");
    once.Send(Login("kepala.admin", kPassword));
    ASSERT_EQ(once.Read().status, 200);
    idle = std::min(idle, std::chrono::steady_clock::now() - at);
  }
  std::vector<std::unique_ptr<RawConn>> wrong;
  for (int i = 0; i < 400; ++i) {
    wrong.push_back(std::make_unique<RawConn>(srv.Port(), 60, Source(0, 2 + i % 8).c_str()));
    ASSERT_TRUE(wrong.back()->Connected()) << i;
    ASSERT_TRUE(wrong.back()->Send(Login("tidak.ada", "Salah#Sandi1")));
  }
  ASSERT_TRUE(WaitForLane(srv, [](const auto& f) { return f.waiting + f.ran >= 400; }));
  const auto before = Derivation();
  auto start = std::chrono::steady_clock::now();
  RawConn admin(srv.Port(), 60, "127.0.0.10");
  admin.Send(Login("kepala.admin", kPassword));
  auto res = admin.Read();
  auto took = std::chrono::steady_clock::now() - start;
  const auto busy = std::max(before, Derivation());
  EXPECT_EQ(res.status, 200) << res.body;
  const auto bound = 20 * std::max(idle, busy);
  EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, idle "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()
                         << " ms, a derivation beside the wrong ones "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(busy).count() << " ms";
  // Most of the wrong ones were still waiting: the login went before them
  // (whatever the machine's speed, which the bound above depends on).
  EXPECT_GT(srv.Server().HashingLane().waiting, 300u);
  // Their clients leave: the rest is dropped unhashed, and the stop is quick.
  for (auto& c : wrong) Reset(*c);
  EXPECT_TRUE(srv.Stop(30s));
}

TEST(HashLane, OneAddressOverItsBoundIsRefused429AsTheRateLimiterRefuses) {
  // The rate limiter's own 429 for a login, the reference.
  testsupport::RawResponse limiter;
  {
    TestServer limited(false, [](config::Config& c) {
      c.RateLimit.Requests = 1;
      c.Server.TrustedProxies = {};
    });
    RawConn c(limited.Port(), 20, "127.0.0.30");
    c.Send("GET /api/v1/none HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(c.Read().status, 404);
    c.Send(Login("tidak.ada", "Salah#Sandi1", kOrigin));
    limiter = c.Read();
    ASSERT_EQ(limiter.status, 429);
  }
  auto expect_as_limiter = [&](testsupport::RawResponse r) {
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, limiter.body);
    EXPECT_EQ(r.Header("retry-after"), "60");
    EXPECT_EQ(r.Header("x-request-id").size(), 36u);
    for (auto* h : {&r.headers, &limiter.headers}) {
      h->erase("date");
      h->erase("x-request-id");
    }
    EXPECT_EQ(r.headers, limiter.headers);
  };

  // The test server's time limit is one that a slow machine's 64 hashes in
  // turn keep within, and so are the clients' waits.
  TestServer srv;
  HeldThreads held(srv);
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (size_t i = 0; i < server::HashLane::kWaitingPerClient; ++i) {
    waiting.push_back(std::make_unique<RawConn>(srv.Port(), 150, "127.0.0.12"));
    waiting.back()->Send(Login("tidak.ada", "Salah#Sandi1", kOrigin));
  }
  ASSERT_TRUE(WaitForLane(srv, [](const auto& f) { return f.waiting == server::HashLane::kWaitingPerClient; }));
  // Beyond the bound: at once, while every thread of the lane is held.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RawConn over(srv.Port(), 5, "127.0.0.12");
    over.Send(Login("tidak.ada", "Salah#Sandi1", kOrigin));
    expect_as_limiter(over.Read());
  }
  // Another address still waits its turn.
  RawConn other(srv.Port(), 150, "127.0.0.13");
  other.Send(Login("tidak.ada", "Salah#Sandi1"));
  ASSERT_TRUE(WaitForLane(srv, [](const auto& f) { return f.waiting == server::HashLane::kWaitingPerClient + 1; }));
  EXPECT_FALSE(other.Readable(200));

  // All of those within the bound are served: a clinic's staff behind one
  // address.
  held.Release();
  for (auto& c : waiting) EXPECT_EQ(c->Read().status, 401);
  EXPECT_EQ(other.Read().status, 401);
}

// A full lane (16 addresses with 64 waiting each) makes room for an address
// with none waiting: the newest login of an address with the most answers
// 503 at once. The stop then answers every waiting login 503 at once, before
// the hashes in progress end, and the server stops well within its drain
// time.
TEST(HashLane, AFullLaneMakesRoomAndTheStopAnswersWhatWaits) {
  TestServer srv;
  auto held = std::make_unique<HeldThreads>(srv);
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int a = 1; a <= 16; ++a) {
    for (size_t i = 0; i < server::HashLane::kWaitingPerClient; ++i) {
      waiting.push_back(std::make_unique<RawConn>(srv.Port(), 10, Source(1, a).c_str()));
      ASSERT_TRUE(waiting.back()->Connected());
      waiting.back()->Send(Login("tidak.ada", "Salah#Sandi1"));
    }
  }
  ASSERT_EQ(waiting.size(), server::HashLane::kWaitingInAll);
  ASSERT_TRUE(WaitForLane(srv, [](const auto& f) { return f.waiting == server::HashLane::kWaitingInAll; }));

  auto newcomer = std::make_unique<RawConn>(srv.Port(), 10, "127.0.2.1");
  newcomer->Send(Login("tidak.ada", "Salah#Sandi1"));
  int evicted = FirstReadable(waiting, 10s);
  ASSERT_GE(evicted, 0);
  {
    auto r = waiting[evicted]->Read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Header("retry-after"), "5");
    EXPECT_EQ(r.body, kBusyBody);
    waiting[evicted].reset();
  }
  EXPECT_EQ(srv.Server().HashingLane().waiting, server::HashLane::kWaitingInAll);
  EXPECT_EQ(srv.Server().HashingLane().dropped, 1u);

  const auto ran = srv.Server().HashingLane().ran;
  auto start = std::chrono::steady_clock::now();
  bool stopped = false;
  std::thread stopper([&] { stopped = srv.Stop(30s); });
  waiting.push_back(std::move(newcomer));
  int answered = 0;
  for (auto& c : waiting) {
    if (!c) continue;
    auto r = c->Read();
    EXPECT_EQ(r.status, 503);
    if (r.status != 503) break;
    EXPECT_EQ(r.Header("retry-after"), "5");
    EXPECT_EQ(r.body, kBusyBody);
    ++answered;
  }
  EXPECT_EQ(answered, static_cast<int>(server::HashLane::kWaitingInAll));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The hashes in progress end, and with them the stop.
  held->Release();
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(srv.Server().HashingLane().ran, ran);
}

TEST(HashLane, ClientsThatResetWhileTheyWaitCostNoHash) {
  TestServer srv;
  ExpectLeaversCostNoHash(srv, /*pipelined=*/0);
}

// The lane itself, with the chain's time limit and refusal steps around a
// handler that counts its runs: a request still waiting at its time limit
// answers 504 then (not at its turn), and one whose client goes away (its
// context cancelled, as the listener does) leaves at once; neither runs.
TEST(HashLane, WaitsEndAtTheTimeLimitAndWhenTheClientLeaves) {
  using platform::http::BufferedResponse;
  using platform::http::Request;
  using platform::http::ResponseWriter;
  config::Config cfg = testsupport::TestConfig();
  cfg.Server.WriteTimeout = 300ms;
  platform::Timers timers;
  platform::WorkerPool refusals(2);
  const server::RouteRules rules;  // the login's time limit is the general one
  server::HashLane lane(cfg, 1, std::make_shared<const middleware::TrustedProxies>(), refusals, timers, rules);

  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  std::atomic<int> handled{0};
  platform::http::Handler count = [&](ResponseWriter& w, Request&) {
    handled.fetch_add(1);
    w.Write("hashed");
  };
  auto chain = middleware::Timeout(cfg.Server.WriteTimeout, timers)(server::AnswerLaneRefusals(cfg)(count));
  struct Sent {
    std::shared_ptr<Request> req = std::make_shared<Request>();
    std::shared_ptr<BufferedResponse> res = std::make_shared<BufferedResponse>();
    std::promise<void> finished;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  };
  auto send = [&](Sent& s, std::function<void()> task) {
    s.req->method = "POST";
    s.req->path = "/api/v1/auth/login";
    s.req->remote_addr = "127.0.0.5:4000";
    s.res->OnFinish([&s] { s.finished.set_value(); });
    lane.Dispatch(*s.req, std::move(task));
  };
  auto through_chain = [&](Sent& s) {
    return [&chain, &s] {
      chain(*s.res, *s.req);
      s.res->Finish();
    };
  };

  Sent blocker, late, leaving;
  send(blocker, [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    blocker.res->Finish();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  send(late, through_chain(late));
  send(leaving, through_chain(leaving));
  EXPECT_EQ(lane.Count().waiting, 2u);

  leaving.req->ctx->Cancel();
  ASSERT_EQ(leaving.finished.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(leaving.res->Status(), 503);
  EXPECT_EQ(leaving.res->SentHeaders().Get("Retry-After"), "5");
  EXPECT_EQ(leaving.res->BodyRef(), kBusyBody);
  EXPECT_EQ(lane.Count().waiting, 1u);

  ASSERT_EQ(late.finished.get_future().wait_for(10s), std::future_status::ready);
  auto waited = std::chrono::steady_clock::now() - late.at;
  EXPECT_EQ(late.res->Status(), 504);
  EXPECT_EQ(late.res->BodyRef(), "{\"success\":false,\"message\":\"Request timeout\"}\n");
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(lane.Count().waiting, 0u);
  EXPECT_EQ(lane.Count().dropped, 2u);
  EXPECT_EQ(lane.Count().ran, 1u);
  {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  lane.Stop();
}

}  // namespace hash_lane_test
