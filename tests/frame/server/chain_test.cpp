// The global chain as the real server runs it: rate limits in both modes,
// the time limit, panics and compression, over HTTP.
#include <gtest/gtest.h>

#include <thread>

#include "frame/server/server.hpp"
#include "platform/http/router.hpp"
#include "platform/log/log.hpp"
#include "support/test_server.hpp"

using namespace std::chrono_literals;

namespace {

// Adds the three handlers that the chain is tried on. The slow handler shares ownership of the
// counter, because it still runs after its client has been answered and must not outlive what it
// writes to.
void AddTestRoutes(testsupport::TestServer& srv, std::shared_ptr<std::atomic<int>> late_writes) {
  auto& r = srv.Server().RouterForTesting();
  r.Get("/test/slow", [late_writes](platform::http::ResponseWriter& w, platform::http::Request& req) {
    while (!req.Ctx().Done()) std::this_thread::sleep_for(10ms);
    // The handler wakes when the time limit ends its context, then waits 100 ms more, so that its
    // write comes after the 504 has been sent.
    std::this_thread::sleep_for(100ms);
    w.WriteHeader(200);
    // Only a write that reports accepted bytes is counted, so the counter stays 0 when late output
    // is dropped.
    if (w.Write("late") > 0) late_writes->fetch_add(1);
  });
  r.Get("/test/panic",
        [](platform::http::ResponseWriter&, platform::http::Request&) { throw std::runtime_error("boom"); });
  r.Get("/test/pdf", [](platform::http::ResponseWriter& w, platform::http::Request&) {
    w.Header().Set("Content-Type", "application/pdf");
    // One repeated byte would shrink greatly under gzip, so a body that arrives with 2000 bytes
    // and no encoding was left alone for its type.
    w.Write(std::string(2000, 'x'));
  });
}

TEST(Chain, TimeLimitPanicAndCompression) {
  auto late = std::make_shared<std::atomic<int>>(0);
  testsupport::TestServer srv(true, [](config::Config& c) { c.Server.WriteTimeout = 1500ms; });
  AddTestRoutes(srv, late);

  auto slow = srv.Get("/test/slow");
  EXPECT_EQ(slow.status, 504);
  EXPECT_EQ(slow.body, "{\"success\":false,\"message\":\"Request timeout\"}\n");
  // Longer than the 100 ms the handler sleeps after the limit: read earlier, the counter could be
  // 0 merely because the write had not been tried yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(late->load(), 0);

  std::string sink;
  platform::log::CaptureForTesting(&sink);
  auto panic = srv.Get("/test/panic");
  // Capture ends before the checks, as the log must not keep a pointer to a local string that goes
  // away on return.
  platform::log::CaptureForTesting(nullptr);
  EXPECT_EQ(panic.status, 500);
  EXPECT_EQ(panic.body, "{\"success\":false,\"message\":\"An unexpected error occurred\"}\n");
  size_t first = sink.find("\"message\":\"Panic recovered\"");
  ASSERT_NE(first, std::string::npos) << sink;
  // Searching again from one past the first hit shows that the panic is logged once.
  EXPECT_EQ(sink.find("\"message\":\"Panic recovered\"", first + 1), std::string::npos);
  EXPECT_NE(sink.find("\"error\":\"boom\""), std::string::npos);
  // The server keeps serving.
  EXPECT_EQ(srv.Get("/health/live").status, 200);

  auto json = srv.Get("/health", {"Accept-Encoding: gzip, deflate"});
  EXPECT_EQ(json.Header("content-encoding"), "gzip");
  // An answer may carry several Vary headers, so each value is looked at and one match is enough.
  auto [b, e] = json.headers.equal_range("vary");
  bool vary = false;
  for (auto it = b; it != e; ++it) vary = vary || it->second == "Accept-Encoding";
  EXPECT_TRUE(vary);
  auto pdf = srv.Get("/test/pdf", {"Accept-Encoding: gzip"});
  EXPECT_EQ(pdf.Header("content-encoding"), "");
  EXPECT_EQ(pdf.body.size(), 2000u);
  auto deflate = srv.Get("/health", {"Accept-Encoding: deflate"});
  EXPECT_EQ(deflate.Header("content-encoding"), "deflate");
}

// Needs a server whose limit is 3 and whose counter is still unused. Requests 1 to 3 reach routing
// and get 404, 4 and 5 get 429.
void ExpectBudget(testsupport::TestServer& srv) {
  // The budget is 3 per window: the 4th and later are refused, with Retry-After.
  for (int i = 1; i <= 5; ++i) {
    auto res = srv.Get("/api/v1/none");
    if (i <= 3) {
      EXPECT_EQ(res.status, 404) << i;
    } else {
      EXPECT_EQ(res.status, 429) << i;
      EXPECT_EQ(res.Header("retry-after"), "60");
      EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Rate limit exceeded. Please try again later.\"}\n");
      EXPECT_EQ(res.Header("x-request-id").size(), 36u);
    }
  }
  // The probes are never counted.
  EXPECT_EQ(srv.Get("/health/live").status, 200);
  EXPECT_EQ(srv.Get("/health").status, 200);
}

TEST(Chain, RateLimitWithRedis) {
  testsupport::TestServer srv(true, [](config::Config& c) {
    c.RateLimit.Requests = 3;
    // A peer address of its own so parallel test binaries never share a counter.
    c.Server.TrustedProxies = {"127.0.0.1"};
  });
  // Forwarded addresses are believed from the loopback proxy: a fresh client.
  std::string client = "10.200." + std::to_string(getpid() % 250) + "." + std::to_string(rand() % 250);
  for (int i = 1; i <= 5; ++i) {
    auto res = srv.Get("/api/v1/none", {"X-Forwarded-For: " + client});
    // The limit applies to the forwarded address: the unknown path answers 404 three times, then
    // 429.
    EXPECT_EQ(res.status, i <= 3 ? 404 : 429) << i;
  }
}

TEST(Chain, RateLimitInMemory) {
  testsupport::TestServer srv(false, [](config::Config& c) {
    c.RateLimit.Requests = 3;
    // With no trusted proxy and no forwarded header sent, all the requests count against the one
    // loopback peer.
    c.Server.TrustedProxies = {};
  });
  ExpectBudget(srv);
}

}  // namespace
