/*
 * Checks the rate limiter with its in-memory table and with a real Redis, and how the
 * authentication gates behind it reuse its Redis exchange. Memory tests pass a null Redis and a
 * hand-moved clock, so windows expire without waiting; Redis tests run in real time and are
 * skipped unless REDIS_PORT is set. Requests go through Send, or a local variant of it, into a
 * handler wrapped by Limit. In the gate tests the limiter runs first and leaves the revocation
 * answer in the request context, and the counter of round trips shows whether the gate asked
 * again.
 */
#include "frame/middleware/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "frame/db/redis.hpp"
#include "frame/middleware/auth.hpp"
#include "frame/session/sessions.hpp"
#include "platform/auth/jwt.hpp"
#include "platform/uuid.hpp"

namespace {

using namespace std::chrono_literals;
using middleware::RateLimiter;
using platform::http::BufferedResponse;
using platform::http::Request;
using platform::http::ResponseWriter;

// A clock the test moves by hand (read by the sweep thread too).
struct FakeClock {
  // Fixed at construction; the time handed out is this plus the offset, so it stands still between
  // calls to Advance.
  const RateLimiter::Clock::time_point start = RateLimiter::Clock::now();
  // Atomic because the test thread advances it while the limiter's sweep thread may be reading it.
  std::atomic<int64_t> offset_ns{0};
  void Advance(std::chrono::nanoseconds d) { offset_ns += d.count(); }
  // The returned clock captures this, so the FakeClock must outlive the limiter; the tests declare
  // it first for that reason. The default sweep period of one hour keeps the background sweep out
  // of tests that count visitors or call Sweep themselves.
  RateLimiter::Options Options(std::chrono::nanoseconds sweep = 1h) {
    return {[this] { return start + std::chrono::nanoseconds(offset_ns.load()); }, sweep};
  }
};

struct Answer {
  int status;
  std::string retry_after;
  std::string body;
};

// Sends one GET through the handler and copies out what the tests compare. The remote address
// carries a port, as a socket address does. A null ctx leaves the context the Request was built
// with.
Answer Send(platform::http::Handler& h, const std::string& remote, const std::string& path = "/api/v1/x",
            platform::ContextPtr ctx = nullptr) {
  Request req;
  req.method = "GET";
  req.path = req.route_path = path;
  req.remote_addr = remote;
  if (ctx) req.ctx = ctx;
  BufferedResponse res;
  h(res, req);
  return {res.Status(), res.SentHeaders().Get("Retry-After"), res.BodyRef()};
}

// The 200 comes from the inner handler, so seeing it means the limiter let the request through.
platform::http::Handler Ok(RateLimiter& rl) {
  return rl.Limit([](ResponseWriter& w, Request&) { w.WriteHeader(200); });
}

TEST(RateLimiterMemory, BudgetThenRefusedRequestsPushTheWindow) {
  FakeClock clock;
  RateLimiter rl(3, 1min, nullptr, {}, clock.Options());
  auto h = Ok(rl);
  const std::string ip = "198.51.100.1:4000";
  // Counts 1 to 3 are within the budget of 3; the next request makes 4 and is refused.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Send(h, ip).status, 200) << i;
  Answer refused = Send(h, ip);
  EXPECT_EQ(refused.status, 429);
  // The wait announced is the whole window of one minute, not what is left of it.
  EXPECT_EQ(refused.retry_after, "60");
  EXPECT_EQ(refused.body, "{\"success\":false,\"message\":\"Rate limit exceeded. Please try again later.\"}\n");
  // Another client has its own budget.
  EXPECT_EQ(Send(h, "198.51.100.2:4000").status, 200);

  clock.Advance(30s);
  EXPECT_EQ(Send(h, ip).status, 429);  // still refused, and the window moves on
  clock.Advance(60s);                  // 60 s after the last request: not more than one window
  // The refused request at 30 s restarted the window, so at 90 s exactly 60 s have passed. Expiry
  // needs more than a window, and this refusal restarts it once more.
  EXPECT_EQ(Send(h, ip).status, 429);
  clock.Advance(61s);
  // 61 s after the last refused request the window is over, so the count starts again and three
  // requests pass before the next 429.
  EXPECT_EQ(Send(h, ip).status, 200);  // a fresh count of 1
  EXPECT_EQ(Send(h, ip).status, 200);
  EXPECT_EQ(Send(h, ip).status, 200);
  EXPECT_EQ(Send(h, ip).status, 429);
}

TEST(RateLimiterMemory, BudgetZeroLetsTheFirstRequestOfEachFreshWindowPass) {
  FakeClock clock;
  // In memory the request that opens a window is not compared with the budget, so even 0 lets one
  // through. With Redis the same budget refuses the first request too, as
  // BudgetZeroRefusesEveryRequest shows.
  RateLimiter rl(0, 1min, nullptr, {}, clock.Options());
  auto h = Ok(rl);
  EXPECT_EQ(Send(h, "192.0.2.1:1").status, 200);
  EXPECT_EQ(Send(h, "192.0.2.1:1").status, 429);
  clock.Advance(61s);
  EXPECT_EQ(Send(h, "192.0.2.1:1").status, 200);
  EXPECT_EQ(Send(h, "192.0.2.1:1").status, 429);
}

TEST(RateLimiterMemory, SkipPathsAreNotCountedButTheirNeighboursAre) {
  FakeClock clock;
  RateLimiter rl(1, 1min, nullptr, {}, clock.Options());
  rl.SetSkipPaths({"/health/live", "/health/ready", "/health"});
  auto h = Ok(rl);
  // Five requests against a budget of 1 pass because a skipped path is neither checked nor entered
  // in the table, as the visitor count of 0 confirms.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Send(h, "192.0.2.9:1", "/health").status, 200);
  EXPECT_EQ(rl.Visitors(), 0u);
  // The trailing slash makes this a different path from the listed one, so it is counted and the
  // second request is refused.
  EXPECT_EQ(Send(h, "192.0.2.9:1", "/health/live/").status, 200);
  EXPECT_EQ(Send(h, "192.0.2.9:1", "/health/live/").status, 429);
  EXPECT_EQ(rl.Visitors(), 1u);
}

TEST(RateLimiterMemory, CountsByTheClientAddressOfTheTrustedProxyRule) {
  FakeClock clock;
  // The fourth argument lists the trusted proxies; X-Forwarded-For is believed when the connection
  // comes from one of them.
  RateLimiter rl(1, 1min, nullptr, {"127.0.0.1"}, clock.Options());
  auto h = rl.Limit([](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  auto send = [&](const std::string& remote, const std::string& xff) {
    Request req;
    req.path = "/x";
    req.remote_addr = remote;
    req.headers.Set("X-Forwarded-For", xff);
    BufferedResponse res;
    h(res, req);
    return res.Status();
  };
  // Behind the trusted proxy each forwarded client has its own budget.
  EXPECT_EQ(send("127.0.0.1:1", "1.1.1.1"), 200);
  EXPECT_EQ(send("127.0.0.1:2", "2.2.2.2"), 200);
  EXPECT_EQ(send("127.0.0.1:3", "::ffff:1.1.1.1"), 429);
  // A direct client cannot escape its budget by naming others.
  EXPECT_EQ(send("203.0.113.5:1", "3.3.3.3"), 200);
  EXPECT_EQ(send("203.0.113.5:2", "4.4.4.4"), 429);
}

TEST(RateLimiterMemory, SweepRemovesEntriesIdleForLongerThanAWindow) {
  FakeClock clock;
  RateLimiter rl(10, 1min, nullptr, {}, clock.Options());
  auto h = Ok(rl);
  Send(h, "192.0.2.1:1");
  clock.Advance(30s);
  Send(h, "192.0.2.2:1");
  clock.Advance(31s);  // the first is 61 s idle, the second 31 s
  // Sweep is called by hand, so the result does not depend on when the background thread runs.
  rl.Sweep();
  EXPECT_EQ(rl.Visitors(), 1u);
  // The second entry dates from 30 s and the clock now reads 90 s, which is 60 s idle. Removal
  // needs strictly more than the window, so one more nanosecond tips it.
  clock.Advance(29s);  // the second is exactly one window idle: kept
  rl.Sweep();
  EXPECT_EQ(rl.Visitors(), 1u);
  clock.Advance(1ns);
  rl.Sweep();
  EXPECT_EQ(rl.Visitors(), 0u);
}

TEST(RateLimiterMemory, SweepThreadRunsOnItsPeriodAndStopsPromptly) {
  FakeClock clock;
  // The empty proxy list is spelled out because make_unique cannot forward a bare {}. The 5 ms
  // period passes in real time, while the idle time is judged by the fake clock.
  auto rl = std::make_unique<RateLimiter>(10, 1min, nullptr, std::vector<std::string>{}, clock.Options(5ms));
  auto h = Ok(*rl);
  Send(h, "192.0.2.1:1");
  clock.Advance(2min);
  // Polls for about two seconds at the least before giving up, so a slow machine does not fail the
  // test, and leaves as soon as the sweep has emptied the table.
  for (int i = 0; i < 2000 && rl->Visitors() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rl->Visitors(), 0u);
  rl.reset();
  // The production period is 60 s; the destructor must not wait for it.
  RateLimiter plain(1, 1min, nullptr, {});
}

TEST(RateLimiterMemory, RetryAfterIsTheWindowInWholeSecondsRoundedUp) {
  // Rounding is upwards with a floor of one second: 1500 ms gives 2, 200 ms gives 1, and a window
  // of 0 still gives 1.
  struct Case {
    std::chrono::nanoseconds window;
    const char* want;
  } cases[] = {{1min, "60"}, {1500ms, "2"}, {200ms, "1"}, {1h, "3600"}, {0ns, "1"}};
  for (const auto& c : cases) {
    FakeClock clock;
    // With a budget of 0 the first request opens the window and the second is refused. The clock
    // does not move between them, so this holds even for the window of 0 ns.
    RateLimiter rl(0, c.window, nullptr, {}, clock.Options());
    auto h = Ok(rl);
    Send(h, "192.0.2.1:1");
    Answer a = Send(h, "192.0.2.1:1");
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.retry_after, c.want);
  }
}

// Connects to the Redis named by the environment before each test and picks a client address for
// it. A skip or a failed assertion in SetUp keeps the test body from running, so the bodies may
// use redis without checking it.
class RateLimiterRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("REDIS_PORT");
    // An empty variable counts as unset.
    if (!port || !*port) GTEST_SKIP() << "REDIS_PORT is not set";
    config::RedisConfig cfg;
    const char* host = std::getenv("REDIS_HOST");
    cfg.Host = host && *host ? host : "127.0.0.1";
    cfg.Port = std::atoi(port);
    if (const char* pw = std::getenv("REDIS_PASSWORD")) cfg.Password = pw;
    auto db = database::NewRedisDB(cfg);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    redis = *db;
    // A client address of its own per run, so counters of earlier runs do not count.
    std::random_device rd;
    // Three random octets under 10., each from 0 to 255. Send gets this address with a port added,
    // while the limiter's key is the bare address.
    ip = "10." + std::to_string(rd() % 256) + "." + std::to_string(rd() % 256) + "." + std::to_string(rd() % 256);
  }
  std::shared_ptr<database::RedisDB> redis;
  std::string ip;
};

TEST_F(RateLimiterRedis, BudgetThenRefused) {
  RateLimiter rl(3, 1min, redis, {});
  auto h = Ok(rl);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Send(h, ip + ":1").status, 200) << i;
  Answer a = Send(h, ip + ":1");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.retry_after, "60");
  // A different port, yet the same client: this is the fifth request on one counter.
  EXPECT_EQ(Send(h, ip + ":2").status, 429);  // refused ones are counted too
  EXPECT_EQ(rl.Visitors(), 0u);               // the table stays empty with Redis
  // Reading the counter means adding to it: five requests were sent, so this call returns 6. It
  // also shows that the limiter uses the bare address as its key.
  auto count = redis->IncrementRateLimit(*platform::Context::Background(), ip, 1min);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 6);
}

TEST_F(RateLimiterRedis, FreshCountAfterTheWindow) {
  RateLimiter rl(1, 1s, redis, {});
  auto h = Ok(rl);
  EXPECT_EQ(Send(h, ip + ":1").status, 200);
  EXPECT_EQ(Send(h, ip + ":1").status, 429);
  // The key's lifetime is the window (1 s), set again by every request.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(Send(h, ip + ":1").status, 200);
}

TEST_F(RateLimiterRedis, BudgetZeroRefusesEveryRequest) {
  // Redis returns the count including the present request, so the first one already has 1 against
  // a budget of 0.
  RateLimiter rl(0, 1min, redis, {});
  auto h = Ok(rl);
  EXPECT_EQ(Send(h, ip + ":1").status, 429);
  EXPECT_EQ(Send(h, ip + ":1").status, 429);
}

TEST_F(RateLimiterRedis, AFailingRedisLetsTheRequestPass) {
  // A budget of 0 would refuse any request that was really counted, so the 200 can come only from
  // the path taken when Redis fails.
  RateLimiter rl(0, 1min, redis, {});
  auto h = Ok(rl);
  // A cancelled request context makes the Redis call fail.
  auto ctx = platform::Context::Background();
  ctx->Cancel();
  EXPECT_EQ(Send(h, ip + ":1", "/api/v1/x", ctx).status, 200);
}

// The gates take the revocation answer that rode in the limiter's exchange:
// an authenticated request costs one Redis round trip, and the answers stay
// those of a gate that asks Redis itself.
TEST_F(RateLimiterRedis, TheGatesUseTheRevocationAnswerOfTheLimitersExchange) {
  const config::JWTConfig staff_cfg{"rate-limit-test-secret-0123456789abcdef", std::chrono::minutes(15),
                                    std::chrono::hours(1), "tevrak-api"};
  config::JWTConfig portal_cfg = staff_cfg;
  // Same secret and lifetimes as the staff configuration; the issuer is what tells portal tokens
  // apart.
  portal_cfg.Issuer = middleware::kPatientPortalIssuer;
  // Issues a token through a manager of its own, copying the settings field by field because
  // config::JWTConfig and auth::JWTConfig are separate types. EXPECT is used since ASSERT cannot
  // return from a lambda that yields a value; on failure the token is empty.
  auto token_of = [](const config::JWTConfig& c) {
    auth::JWTManager m(auth::JWTConfig{c.SecretKey, c.AccessTokenExpiry, c.RefreshTokenExpiry, c.Issuer});
    auto pair = m.GenerateTokenPair("11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222", "u",
                                    "", std::vector<std::string>{}, std::vector<std::string>{"*"});
    EXPECT_TRUE(pair.has_value());
    return pair ? (*pair)->access_token : std::string();
  };
  // Both tokens of a pair come from the same settings and account. They must still differ as
  // strings, since revoking one must leave the other valid.
  const std::string staff = token_of(staff_cfg), staff_revoked = token_of(staff_cfg);
  const std::string portal = token_of(portal_cfg), portal_revoked = token_of(portal_cfg);
  auto bg = platform::Context::Background();
  ASSERT_TRUE(redis->BlacklistToken(*bg, staff_revoked, 5min));
  ASSERT_TRUE(redis->BlacklistToken(*bg, portal_revoked, 5min));

  // The budget is far above the number of cases, so a 429 never hides the gate's answer.
  RateLimiter rl(1000, 1min, redis, {});
  rl.SetSkipPaths({"/skipped"});
  auto ok = [](ResponseWriter& w, Request&) { w.WriteHeader(200); };
  // The gates are kept both bare and wrapped by the limiter, so a case can go through either.
  platform::http::Handler staff_gate = middleware::Authenticate(staff_cfg, redis)(ok);
  platform::http::Handler portal_gate = middleware::AuthenticatePatient(portal_cfg, redis)(ok);
  platform::http::Handler staff_chain = rl.Limit(staff_gate), portal_chain = rl.Limit(portal_gate);

  // The state of the request context before the call: untouched, already cancelled, or holding an
  // answer that belongs to a different token.
  enum class Ctx { Fresh, Cancelled, AnswerForAnotherToken };
  struct Case {
    const char* what;
    platform::http::Handler* chain;
    std::string path, header;
    Ctx ctx;
    int status;
    std::string message;  // empty for 200
    // Redis exchanges expected for the whole request, limiter and gate together.
    uint64_t round_trips;
  };
  const std::string revoked = "Token has been revoked";
  std::vector<Case> cases = {
      {"staff token, counted", &staff_chain, "/x", "Bearer " + staff, Ctx::Fresh, 200, "", 1},
      {"revoked staff token, counted", &staff_chain, "/x", "Bearer " + staff_revoked, Ctx::Fresh, 401, revoked, 1},
      {"scheme in any case", &staff_chain, "/x", "bEaReR " + staff_revoked, Ctx::Fresh, 401, revoked, 1},
      {"portal token, counted", &portal_chain, "/x", "Bearer " + portal, Ctx::Fresh, 200, "", 1},
      {"revoked portal token, counted", &portal_chain, "/x", "Bearer " + portal_revoked, Ctx::Fresh, 401, revoked, 1},
      // Not counted: the gate asks by itself.
      {"staff token, skipped path", &staff_chain, "/skipped", "Bearer " + staff, Ctx::Fresh, 200, "", 1},
      {"revoked staff token, skipped path", &staff_chain, "/skipped", "Bearer " + staff_revoked, Ctx::Fresh, 401,
       revoked, 1},
      {"without the limiter", &staff_gate, "/x", "Bearer " + staff_revoked, Ctx::Fresh, 401, revoked, 1},
      // The answer of the context counts only for the very token.
      {"answer for another token", &staff_gate, "/x", "Bearer " + staff_revoked, Ctx::AnswerForAnotherToken, 401,
       revoked, 1},
      // Redis fails: the limiter lets the request pass, the gate refuses it.
      {"failing Redis", &staff_chain, "/x", "Bearer " + staff, Ctx::Cancelled, 500, "Failed to validate token", 0},
      {"no bearer form, counted", &staff_chain, "/x", "Basic " + staff, Ctx::Fresh, 401,
       "Invalid authorization header format", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Request req;
    req.method = "GET";
    req.path = req.route_path = tc.path;
    req.remote_addr = ip + ":1";
    req.headers.Set("Authorization", tc.header);
    // Cancelled before the call, so neither the limiter nor the gate completes an exchange: the
    // expected number of round trips is 0.
    if (tc.ctx == Ctx::Cancelled) req.ctx->Cancel();
    // The stored answer says false for the valid staff token while the header carries the revoked
    // one. A gate that did not compare the tokens would answer 200 without asking; the right one
    // asks Redis and answers 401 after one round trip.
    if (tc.ctx == Ctx::AnswerForAnotherToken)
      req.ctx->SetValue(middleware::kTokenRevocation, middleware::TokenRevocation{staff, false});
    BufferedResponse res;
    // The counter also holds the calls made during setup and by earlier cases, so only the
    // difference is compared.
    const uint64_t before = redis->RoundTrips();
    (*tc.chain)(res, req);
    EXPECT_EQ(res.Status(), tc.status);
    if (!tc.message.empty()) {
      EXPECT_NE(res.BodyRef().find("\"message\":\"" + tc.message + "\""), std::string::npos) << res.BodyRef();
    }
    EXPECT_EQ(redis->RoundTrips() - before, tc.round_trips);
  }
  // Every counted request was counted once.
  auto count = redis->IncrementRateLimit(*bg, ip, 1min);
  ASSERT_TRUE(count.has_value());
  // Six cases were counted: five bearer tokens on /x and the Basic header. The two skipped paths,
  // the two bare gates and the failing Redis add nothing, and this call itself makes 7.
  EXPECT_EQ(*count, 7);
}

}  // namespace

namespace {

// The cut-off of the token's account rides in the same exchange as the
// revocation check: a token issued before it is refused as revoked, at one
// round trip, by the limiter's exchange or the gate's own; another account's
// token and a token issued after the cut-off pass.
TEST_F(RateLimiterRedis, TheAccountsCutoffRidesInTheSameExchange) {
  const config::JWTConfig cfg{"rate-limit-test-secret-0123456789abcdef", std::chrono::minutes(15),
                              std::chrono::hours(1), "tevrak-api"};
  // Fresh accounts for each run, because the cut-offs stay in Redis for five minutes and would
  // otherwise refuse the tokens of the next run.
  const std::string cut_account = platform::Uuid::New().String(), other_account = platform::Uuid::New().String();
  auto token_of = [&](const std::string& account) {
    auth::JWTManager m(auth::JWTConfig{cfg.SecretKey, cfg.AccessTokenExpiry, cfg.RefreshTokenExpiry, cfg.Issuer});
    auto pair = m.GenerateTokenPair(account, "22222222-2222-4222-8222-222222222222", "u", "",
                                    std::vector<std::string>{}, std::vector<std::string>{"*"});
    EXPECT_TRUE(pair.has_value());
    return pair ? (*pair)->access_token : std::string();
  };
  // Both tokens must exist before the cuts below: the first has to be older than its account's
  // cut-off, and the second shows that a refresh-only cut does not touch it.
  const std::string before = token_of(cut_account), other = token_of(other_account);
  auto bg = platform::Context::Background();
  ASSERT_TRUE(redis->CutTokens(*bg, cut_account, database::RedisDB::TokenCut::kAll, 5min));
  // Refresh-only cut-offs leave access tokens alone.
  ASSERT_TRUE(redis->CutTokens(*bg, other_account, database::RedisDB::TokenCut::kRefresh, 5min));
  // Must come between the cut and the next token, so that the new token counts as issued after the
  // cut-off and not at the same moment.
  session::Sessions(redis, std::chrono::hours(1)).AwaitCutoff(*bg, cut_account);
  const std::string after = token_of(cut_account);

  RateLimiter rl(1000, 1min, redis, {});
  rl.SetSkipPaths({"/skipped"});
  auto ok = [](ResponseWriter& w, Request&) { w.WriteHeader(200); };
  platform::http::Handler gate = middleware::Authenticate(cfg, redis)(ok);
  platform::http::Handler chain = rl.Limit(gate);
  struct Case {
    const char* what;
    std::string token, path;
    int status;
  };
  const Case cases[] = {
      {"issued before, counted", before, "/x", 401},  {"issued before, skipped path", before, "/skipped", 401},
      {"issued after, counted", after, "/x", 200},    {"issued after, skipped path", after, "/skipped", 200},
      {"another account, counted", other, "/x", 200}, {"another account, skipped path", other, "/skipped", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Request req;
    req.method = "GET";
    req.path = req.route_path = tc.path;
    // Three of the six cases are counted against this fixed address, far below the budget of 1000.
    req.remote_addr = "198.51.100.77:1";
    req.headers.Set("Authorization", "Bearer " + tc.token);
    BufferedResponse res;
    const uint64_t trips = redis->RoundTrips();
    chain(res, req);
    EXPECT_EQ(res.Status(), tc.status);
    if (tc.status == 401) {
      EXPECT_NE(res.BodyRef().find("\"message\":\"Token has been revoked\""), std::string::npos) << res.BodyRef();
    }
    // One exchange either way: on /x the limiter's call brings the answer along, on the skipped
    // path the gate asks by itself.
    EXPECT_EQ(redis->RoundTrips() - trips, 1u);
  }
}

}  // namespace
