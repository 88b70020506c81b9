// The eight steps of the server's chain (server::GlobalChain), over a stand-in for the router.
#include <gtest/gtest.h>

#include "support/log_lines.hpp"

#include <zlib.h>
#include <thread>

#include <boost/json.hpp>
#include <future>

#include "frame/middleware/ratelimit.hpp"
#include "frame/response/response.hpp"
#include "frame/server/chain.hpp"
#include "frame/server/listener_rules.hpp"
#include "platform/log/log.hpp"
#include "platform/timers.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::BufferedResponse;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

using testsupport::Lines;

// The routes the chain reads its skips and time limits from, declared as
// the health and patient areas declare theirs.
std::vector<kit::RouteInfo> ChainRoutes() {
  // The three health routes share the root group, GET and a bare path. The import below keeps the
  // default group and spells out its whole path.
  auto root = [](std::string path) {
    kit::RouteInfo r;
    r.group = kit::Group::kRoot;
    r.method = "GET";
    r.path = std::move(path);
    return r;
  };
  kit::RouteInfo health = root("/health"), ready = root("/health/ready"), live = root("/health/live");
  // The two probe routes share one lane, while the live route gets its own lane and runs inline.
  health.lane = ready.lane = kit::Lane::kProbe;
  // Counting is switched off but logging stays on. The first test depends on this: three "/health"
  // requests pass a limiter budget of two and still leave three access lines.
  health.counted = false;  // Uncounted()
  live.lane = kit::Lane::kLive;
  live.runs_inline = true;
  // The loop goes through pointers, so it changes the local routes themselves. It has to run
  // before the return, which copies them into the vector.
  for (kit::RouteInfo* quiet : {&ready, &live}) quiet->logged = quiet->counted = quiet->audited = false;
  kit::RouteInfo import;
  import.method = "POST";
  import.path = "/api/v1/patients/import";
  import.upload = true;
  import.time_limit = std::chrono::seconds(120);
  return {health, ready, live, import};
}

// Every test starts with a fresh chain that has a five-second general limit. A test that needs
// another limit calls Build again, which also gives it a new limiter with an unused budget.
class ChainTest : public ::testing::Test {
 protected:
  // Capture starts before Build, so lines logged while the chain is being made would land in the
  // sink too.
  void SetUp() override {
    platform::log::Setup(false);
    platform::log::CaptureForTesting(&sink);
    Build(5s);
  }
  // The log holds a pointer to a member of this fixture, so it must let go before the fixture is
  // destroyed.
  void TearDown() override { platform::log::CaptureForTesting(nullptr); }

  // The server's own chain over a stand-in for the router.
  void Build(std::chrono::nanoseconds timeout) {
    config::Config cfg;
    cfg.CORS.AllowedOrigins = {"http://localhost:3000"};
    cfg.CORS.AllowedMethods = {"GET", "POST"};
    cfg.CORS.AllowedHeaders = {"Content-Type"};
    // This is the general time limit. A route that declares its own, such as the import with 120
    // seconds, is not held to it.
    cfg.Server.WriteTimeout = timeout;
    // Two counted requests a minute are let through and the third gets 429. Tests that send more
    // must call Build in between or use uncounted routes.
    cfg.RateLimit.Requests = 2;
    cfg.RateLimit.Duration_ = 1min;
    cfg.Server.TrustedProxies = {"127.0.0.1"};
    // The assignment destroys the previous limiter while the old handler is still in place, so no
    // request may be sent until the handler has been rebuilt below.
    limiter = server::NewRateLimiter(cfg, nullptr, rules);

    // Stand-in for the router: answers by the routing path.
    Handler routes = [this](ResponseWriter& w, Request& req) {
      // Recorded before any answer is chosen, so a request that later throws or times out still
      // counts as routed, and one refused by an outer step does not.
      routed.push_back(req.route_path);
      // Ends only when the request's context is done, so a chain without a time limit would hang
      // here.
      if (req.route_path == "/slow") {
        // Runs past its limit; what it writes then is dropped.
        while (!req.Ctx().Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        response::OK(w, "late", 1);
        return;
      }
      // The 300 ms lie between the limits used by the tests: above the 50 ms general limit, far
      // below the import's 120 seconds.
      if (req.route_path.starts_with("/api/v1/patients")) {
        // Takes longer than a short general limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        response::OK(w, "Done late", 1);
        return;
      }
      // Thrown out of the handler on purpose, so that a step around it has to turn it into an
      // answer.
      if (req.route_path == "/panic") throw std::runtime_error("route panic");
      response::OK(w, "Fine", std::vector<int>{1, 2, 3});
    };
    auto chain = server::GlobalChain(cfg, timers, *limiter, rules);
    handler = routes;
    // The chain lists its outermost step first. Wrapping therefore starts at the last step,
    // directly around the routes, and ends with the first, which sees the request before the
    // others and the answer after them.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) handler = (*it)(handler);
  }

  // Sends one request through the whole chain and returns what was written. No network is
  // involved.
  BufferedResponse Send(const std::string& method, const std::string& path,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = method;
    // All three start out equal. The chain may then change the routing path, while the access log
    // still shows the path as received.
    req.path = req.route_path = req.target = path;
    // One fixed peer for all requests, outside the trusted proxies, so they all draw on the same
    // limiter budget.
    req.remote_addr = "192.0.2.50:40000";
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    BufferedResponse res;
    handler(res, req);
    return res;
  }

  std::string sink;
  platform::Timers timers;
  // The limiter and the chain are both given these rules. Members are destroyed in reverse order,
  // so the handler goes first, then the limiter, and the rules outlive both.
  const server::RouteRules rules{ChainRoutes()};
  std::unique_ptr<middleware::RateLimiter> limiter;
  Handler handler;
  std::vector<std::string> routed;
};

TEST_F(ChainTest, ProbesSlashesAndTheLimiter) {
  // Probes: unlogged and uncounted; "/health": logged, uncounted.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Send("GET", "/health/live").Status(), 200);
    EXPECT_EQ(Send("GET", "/health").Status(), 200);
  }
  auto lines = Lines(sink);
  // Six requests gave three lines, because the live route is not logged. Their six 200 answers
  // also show that neither route used up the budget of two.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l.at("path"), "/health");

  // With a trailing slash: logged as received, counted, routed without it.
  sink.clear();
  // The probes above were routed as well and would spoil the comparison below.
  routed.clear();
  EXPECT_EQ(Send("GET", "/health/live/").Status(), 200);
  EXPECT_EQ(Send("GET", "/health/live/").Status(), 200);
  // The third counted request within the minute, one more than the budget allows.
  BufferedResponse refused = Send("GET", "/health/live/", {{"X-Request-ID", "rid-429"}});
  EXPECT_EQ(refused.Status(), 429);
  // Even a refusal carries the caller's identifier, so that header must be set outside the
  // limiter.
  EXPECT_EQ(refused.SentHeaders().Get("X-Request-ID"), "rid-429");
  // The one-minute window in seconds.
  EXPECT_EQ(refused.SentHeaders().Get("Retry-After"), "60");
  // Two entries for three requests: the refused one did not reach the routes, and the slash was
  // gone before routing.
  EXPECT_EQ(routed, (std::vector<std::string>{"/health/live", "/health/live"}));
  lines = Lines(sink);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].at("path"), "/health/live/");
  EXPECT_EQ(lines[2].at("level"), "warn");
  EXPECT_EQ(lines[2].at("status").as_int64(), 429);
  EXPECT_EQ(lines[2].at("request_id"), "rid-429");
}

TEST_F(ChainTest, PreflightNeverReachesTheRoutes) {
  BufferedResponse res = Send("OPTIONS", "/api/v1/patients",
                              {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(res.Status(), 200);
  EXPECT_TRUE(res.BodyRef().empty());
  // Build sets no MaxAge, so this value comes from a default.
  EXPECT_EQ(res.SentHeaders().Get("Access-Control-Max-Age"), "86400");
  EXPECT_FALSE(res.SentHeaders().Get("X-Request-ID").empty());
  EXPECT_TRUE(routed.empty());
  // The preflight is answered before the limiter notes a visitor, so it costs the client none of
  // its budget. The identifier above is present, so it is set before that point.
  EXPECT_EQ(limiter->Visitors(), 0u);
}

TEST_F(ChainTest, CompressedAnswerKeepsTheOuterHeaders) {
  BufferedResponse res =
      Send("GET", "/api/v1/x", {{"Accept-Encoding", "gzip, deflate"}, {"Origin", "http://localhost:3000"}});
  const auto& h = res.SentHeaders();
  EXPECT_EQ(h.Get("Content-Encoding"), "gzip");
  // The order shows the nesting: CORS sits outside and writes first, and compression adds its own
  // value instead of replacing the one already there.
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string>{"Origin", "Accept-Encoding"}));
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_FALSE(h.Get("X-Request-ID").empty());
}

TEST_F(ChainTest, PanicInTheRouteGivesOnePanicLineAndOneErrorAccessLine) {
  BufferedResponse res = Send("GET", "/panic", {{"X-Request-ID", "rid-500"}});
  EXPECT_EQ(res.Status(), 500);
  EXPECT_EQ(res.SentHeaders().Get("X-Request-ID"), "rid-500");
  auto lines = Lines(sink);
  // The panic is logged first, inside the access log step, which then sees a finished 500 answer
  // and logs it as usual.
  ASSERT_EQ(lines.size(), 2u) << sink;
  EXPECT_EQ(lines[0].at("message"), "Panic recovered");
  EXPECT_EQ(lines[0].at("request_id"), "rid-500");
  EXPECT_EQ(lines[1].at("message"), "HTTP Request");
  EXPECT_EQ(lines[1].at("level"), "error");
  EXPECT_EQ(lines[1].at("status").as_int64(), 500);
}

TEST_F(ChainTest, TimeoutAnswerCarriesTheIdentifierAndIsLoggedAsError) {
  // Replaces the five-second chain from SetUp, so "/slow" is cut off after 50 ms.
  Build(50ms);
  BufferedResponse res = Send("GET", "/slow", {{"X-Request-ID", "rid-504"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(res.Status(), 504);
  EXPECT_EQ(res.SentHeaders().Get("X-Request-ID"), "rid-504");
  EXPECT_FALSE(res.SentHeaders().Has("Content-Encoding"));  // the step's own answer
  // The exact body also proves that the "late" answer, written after the limit, was not mixed in.
  EXPECT_EQ(res.BodyRef(), "{\"success\":false,\"message\":\"Request timeout\"}\n");
  auto lines = Lines(sink);
  ASSERT_EQ(lines.size(), 1u) << sink;
  EXPECT_EQ(lines[0].at("level"), "error");
  EXPECT_EQ(lines[0].at("status").as_int64(), 504);
}

// The patient import has a time limit of its own, far above a short general
// limit; every other route, the import's neighbours included, keeps the
// general one.
TEST_F(ChainTest, TheImportHasALongerTimeLimit) {
  // (two requests a time: the budget of the chain's rate limiter)
  Build(50ms);
  EXPECT_EQ(Send("POST", "/api/v1/patients/import").Status(), 200);
  // The slash form must find the same 120-second limit. With the general 50 ms, the 300 ms handler
  // would end in 504.
  EXPECT_EQ(Send("POST", "/api/v1/patients/import/").Status(), 200);
  // The two imports used up the budget. Without a new limiter the next requests would get 429
  // instead of 504.
  Build(50ms);
  EXPECT_EQ(Send("POST", "/api/v1/patients").Status(), 504);
  // Same path as the import but another method, so the longer limit does not apply.
  EXPECT_EQ(Send("GET", "/api/v1/patients/import").Status(), 504);
}

}  // namespace
