// The route frame over real HTTP against the whole server, PostgreSQL and Redis.
#include <gtest/gtest.h>

#include "frame/db/redis.hpp"
#include "platform/auth/jwt.hpp"
#include "platform/log/log.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::StaffToken;

namespace {

// The server is started once for the suite and shared by its tests through srv, so whatever a test
// leaves behind, such as a revoked token, is there for the next one.
class FrameTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }
};

TEST_F(FrameTest, NotFoundAndMethodNotAllowed) {
  std::string token = StaffToken(srv->Config(), std::vector<std::string>{"*"});
  struct Case {
    const char* method;
    const char* path;
    bool with_token;
    long status;
    const char* body;
  };
  // The rows fix the order of the checks: an unknown path is 404 even without a token, a known
  // path with the wrong method is 405, and only the right method on a staff route gets as far as
  // the 401.
  std::vector<Case> cases = {
      {"GET", "/api/v1/does-not-exist", false, 404, "{\"success\":false,\"message\":\"Resource not found\"}\n"},
      {"GET", "/nothing-here", false, 404, "{\"success\":false,\"message\":\"Resource not found\"}\n"},
      {"DELETE", "/health", false, 405, "{\"success\":false,\"message\":\"Method not allowed\"}\n"},
      // A wrong method on a staff route without prefix: 405 before authentication.
      {"POST", "/api/v1/health/stats", false, 405, "{\"success\":false,\"message\":\"Method not allowed\"}\n"},
      {"GET", "/api/v1/health/stats", false, 401, "{\"success\":false,\"message\":\"Missing authorization header\"}\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    testsupport::HttpRequest req{tc.method, tc.path, "", {}};
    if (tc.with_token) req.headers.push_back(Bearer(token));
    auto res = srv->Do(req);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    // Refusals by the router must be JSON as well, not the plain text a client could not parse.
    EXPECT_EQ(res.Header("content-type"), "application/json");
  }
}

TEST_F(FrameTest, HealthProbes) {
  auto live = srv->Get("/health/live");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "{\"success\":true,\"message\":\"Service is alive\",\"data\":{\"status\":\"alive\"}}\n");
  auto ready = srv->Get("/health/ready");
  EXPECT_EQ(ready.body, "{\"success\":true,\"message\":\"Service is ready\",\"data\":{\"status\":\"ready\"}}\n");
  auto health = srv->Get("/health");
  EXPECT_EQ(health.status, 200);
  // The timestamp differs on each call, so this body is matched in pieces around it, while the
  // fixed answers above are compared whole.
  EXPECT_NE(health.body.find("\"message\":\"Service is healthy\",\"data\":{\"status\":\"healthy\",\"timestamp\":"),
            std::string::npos)
      << health.body;
  EXPECT_NE(health.body.find("\"services\":{\"postgres\":\"healthy\",\"redis\":\"healthy\"}"), std::string::npos);
  EXPECT_NE(health.body.find("\"version\":\"1.0.0\""), std::string::npos);
  // The liveness route with a trailing slash still reaches it.
  EXPECT_EQ(srv->Get("/health/live/").status, 200);
}

TEST_F(FrameTest, StatsNeedsAnyStaffToken) {
  // The token carries an empty permission list: a 200 shows that the route asks for a valid staff
  // token and for no permission.
  std::string token = StaffToken(srv->Config(), platform::List<std::string>::Empty());
  auto res = srv->Get("/api/v1/health/stats", {Bearer(token)});
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("\"message\":\"Service statistics\",\"data\":{\"database\":{\"acquired_conns\":"),
            std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find("\"system\":{\"gc_pause_total\":0,\"go_version\":"), std::string::npos);
}

// Each row sends one Authorization header to the same route, so only the header decides the
// outcome. The messages tell the stages apart: a malformed header, a token that fails
// verification, and a valid token that was revoked.
TEST_F(FrameTest, AuthenticationRefusals) {
  const auto& cfg = srv->Config();
  auth::JWTManager staff(
      auth::JWTConfig{cfg.JWT.SecretKey, cfg.JWT.AccessTokenExpiry, cfg.JWT.RefreshTokenExpiry, cfg.JWT.Issuer});
  // Same key and lifetimes as the staff manager, with only the issuer changed, so the refusal of
  // its access token rests on the issuer and not on the signature.
  auth::JWTManager portal(auth::JWTConfig{cfg.JWT.SecretKey, cfg.JWT.AccessTokenExpiry, cfg.JWT.RefreshTokenExpiry,
                                          "tevrak-patient-portal"});
  auto pair = staff.GenerateTokenPair("u", "p", "n", "", std::vector<std::string>{}, std::vector<std::string>{"*"});
  auto portal_pair =
      portal.GenerateTokenPair("u", "p", "n", "", std::vector<std::string>{}, std::vector<std::string>{});
  ASSERT_TRUE(pair && portal_pair);
  // The revoked token has a user id of its own and is otherwise a good staff token with full
  // permissions. It is put on the blacklist in Redis before the first request, for five minutes,
  // which outlasts the test.
  std::string revoked = StaffToken(cfg, std::vector<std::string>{"*"}, "33333333-3333-4333-8333-333333333333");
  ASSERT_TRUE(srv->Redis()->BlacklistToken(*platform::Context::Background(), revoked, std::chrono::minutes(5)));

  struct Case {
    std::string header;
    long status;
    const char* message;
  };
  // A refresh token is refused although the staff manager signed it, since only access tokens open
  // a route. The last row shows that the scheme name is matched without regard to case.
  std::vector<Case> cases = {
      {"Authorization: Basic abc", 401, "Invalid authorization header format"},
      {"Authorization: Bearer a b", 401, "Invalid authorization header format"},
      {"Authorization: Bearer  x", 401, "Invalid authorization header format"},
      // Blanks at the end of a header value never reach the server.
      {"Authorization: Bearer ", 401, "Invalid authorization header format"},
      {"Authorization: Bearer not-a-token", 401, "Invalid or expired token"},
      {Bearer((*pair)->refresh_token), 401, "Invalid or expired token"},
      {Bearer((*portal_pair)->access_token), 401, "Invalid or expired token"},
      {Bearer(revoked), 401, "Token has been revoked"},
      {"Authorization: BEARER " + (*pair)->access_token, 200, "Service statistics"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header);
    auto res = srv->Get("/api/v1/health/stats", {tc.header});
    EXPECT_EQ(res.status, tc.status);
    // Only the message field is searched for, because the successful row also carries statistics
    // that change from call to call.
    EXPECT_NE(res.body.find(std::string("\"message\":\"") + tc.message + "\""), std::string::npos) << res.body;
  }
}

// An id sent by the client is echoed unchanged, and a request without one gets a generated id of
// 36 characters, the length of a UUID in text form. Both ids must also appear in the log, so that
// an answer can be traced to its lines.
TEST_F(FrameTest, RequestIDEchoedAndLogged) {
  std::string sink;
  platform::log::CaptureForTesting(&sink);
  auto res = srv->Get("/api/v1/nope", {"X-Request-ID: my-request-42"});
  auto fresh = srv->Get("/api/v1/nope");
  // Both requests are done by now. Capture has to stop before the function returns, since the log
  // writes into the local string.
  platform::log::CaptureForTesting(nullptr);
  EXPECT_EQ(res.Header("x-request-id"), "my-request-42");
  EXPECT_EQ(fresh.Header("x-request-id").size(), 36u);
  EXPECT_NE(sink.find("\"message\":\"HTTP Request\""), std::string::npos) << sink;
  EXPECT_NE(sink.find("\"request_id\":\"my-request-42\""), std::string::npos) << sink;
  EXPECT_NE(sink.find("\"request_id\":\"" + fresh.Header("x-request-id") + "\""), std::string::npos);
}

TEST_F(FrameTest, PreflightAndCompression) {
  testsupport::HttpRequest pre{
      "OPTIONS", "/api/v1/health/stats", "", {"Origin: http://localhost:5173", "Access-Control-Request-Method: GET"}};
  auto res = srv->Do(pre);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("access-control-allow-origin"), "http://localhost:5173");
  // The browser may keep the preflight answer for 24 * 60 * 60 = 86400 seconds, one day.
  EXPECT_EQ(res.Header("access-control-max-age"), "86400");
  testsupport::HttpRequest foreign{
      "OPTIONS", "/api/v1/health/stats", "", {"Origin: http://evil.test", "Access-Control-Request-Method: GET"}};
  auto f = srv->Do(foreign);
  EXPECT_EQ(f.status, 200);
  // A foreign origin also gets status 200. What stops the browser is the absent allow-origin
  // header, so the status alone would prove nothing.
  EXPECT_EQ(f.Header("access-control-allow-origin"), "");

  auto gz = srv->Get("/health/live", {"Accept-Encoding: gzip, deflate"});
  EXPECT_EQ(gz.Header("content-encoding"), "gzip");
}

TEST_F(FrameTest, SwaggerDocument) {
  auto doc = srv->Get("/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_NE(doc.body.find("\"title\": \"TEVRAK API\""), std::string::npos);
  EXPECT_NE(doc.body.find("BearerAuth"), std::string::npos);
  auto page = srv->Get("/swagger/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/swagger/doc.json"), std::string::npos);
  // A path that steps out of the folder must end in 404 and not in a file from the source tree.
  EXPECT_EQ(srv->Get("/swagger/../CMakeLists.txt").status, 404);

  // The folder's address is the page; the bare name leads to the folder, so
  // that the page's relative file names resolve inside it.
  auto folder = srv->Get("/swagger/");
  EXPECT_EQ(folder.status, 200);
  EXPECT_EQ(folder.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(folder.body, page.body);
  auto bare = srv->Get("/swagger");
  EXPECT_EQ(bare.status, 301);
  // From "/swagger" a browser resolves the relative name "a.css" to "/a.css", from "/swagger/" to
  // "/swagger/a.css".
  EXPECT_EQ(bare.Header("location"), "/swagger/");
}

// A browser client reads the headers of an answer only when they are exposed.
TEST_F(FrameTest, ExposedHeaders) {
  auto res = srv->Get("/health/live", {"Origin: http://localhost:5173"});
  EXPECT_EQ(res.Header("access-control-allow-origin"), "http://localhost:5173");
  // The list is compared as one string, so adding, removing or reordering an exposed header means
  // changing this line too.
  EXPECT_EQ(res.Header("access-control-expose-headers"),
            "Link, X-Total-Count, Content-Disposition, X-Export-Truncated, X-Request-ID");
}

// Starts a server of its own, as the shared one runs with Redis.
TEST(FrameWithoutRedis, HealthHasOnlyPostgres) {
  testsupport::TestServer srv(false);
  auto health = srv.Get("/health");
  EXPECT_EQ(health.status, 200);
  // The closing brace right after the postgres entry is part of the match: it proves that no redis
  // entry follows, where a search for postgres alone would pass with both.
  EXPECT_NE(health.body.find("\"services\":{\"postgres\":\"healthy\"}"), std::string::npos) << health.body;
}

}  // namespace

namespace {

// A path under a mounted staff group passes staff authentication before the
// group's own routing: 401 without a token, 405 with any valid one.
TEST_F(FrameTest, WrongMethodUnderAStaffGroup) {
  // No user with this id has to exist, because both requests are refused before a handler would
  // look it up.
  const std::string path = "/api/v1/users/11111111-1111-4111-8111-111111111111";
  auto anonymous = srv->Do({"PATCH", path, "{}", {}});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "{\"success\":false,\"message\":\"Missing authorization header\"}\n");
  // Without any permission the token still passes authentication, so the 405 comes from the
  // group's routing and not from a permission check.
  std::string token = StaffToken(srv->Config(), platform::List<std::string>::Empty());
  auto with_token = srv->Do({"PATCH", path, "{}", {Bearer(token)}});
  EXPECT_EQ(with_token.status, 405);
  EXPECT_EQ(with_token.body, "{\"success\":false,\"message\":\"Method not allowed\"}\n");
  // The answer names the methods the path has.
  EXPECT_EQ(with_token.Header("allow"), "DELETE, GET, PUT");
  EXPECT_EQ(srv->Do({"DELETE", "/health", "", {}}).Header("allow"), "GET");
  EXPECT_EQ(srv->Do({"GET", "/api/v1/auth/login", "", {}}).Header("allow"), "POST");
  // An unknown path has no methods to name, so the header must be absent altogether, which is why
  // its occurrences are counted.
  EXPECT_EQ(srv->Do({"GET", "/api/v1/does-not-exist", "", {}}).headers.count("allow"), 0u);
}

}  // namespace
