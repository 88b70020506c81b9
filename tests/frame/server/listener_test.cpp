// The listener as the server sets it up, over real sockets against the whole
// server: body limits by route and caller, the worker lanes, a response
// header that cannot be sent followed by a graceful stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "frame/db/redis.hpp"
#include "frame/response/response.hpp"
#include "frame/server/hash_lane_support.hpp"
#include "frame/server/listener_rules.hpp"
#include "frame/server/server.hpp"
#include "platform/auth/jwt.hpp"
#include "platform/http/router.hpp"
#include "platform/log/log.hpp"
#include "support/api.hpp"
#include "support/raw_http.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::RawConn;
using testsupport::TestServer;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMiB = 1024 * 1024;
const std::string kBodyTooLarge = "{\"success\":false,\"message\":\"Request body too large\"}\n";

std::string Head(const std::string& method, const std::string& path, const std::string& fields) {
  return method + " " + path + " HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n";
}

TEST(Listener, BodyLimitsFollowTheRouteAndTheCaller) {
  TestServer srv;
  const config::Config& cfg = srv.Config();
  std::string valid = testsupport::StaffToken(cfg, std::vector<std::string>{"*"});
  auth::JWTManager expired_maker({cfg.JWT.SecretKey, -1min, cfg.JWT.RefreshTokenExpiry, cfg.JWT.Issuer});
  auto expired_pair = expired_maker.GenerateTokenPair("u", "p", "n", "e", std::vector<std::string>{}, {});
  ASSERT_TRUE(expired_pair);
  auth::JWTManager other_maker({"another-secret-key-that-is-long-enough", 15min, 1h, cfg.JWT.Issuer});
  auto other_pair = other_maker.GenerateTokenPair("u", "p", "n", "e", std::vector<std::string>{}, {});
  ASSERT_TRUE(other_pair);
  auth::JWTManager same_maker({cfg.JWT.SecretKey, 15min, 1h, cfg.JWT.Issuer});
  auto same_pair = same_maker.GenerateTokenPair("u", "p", "n", "e", std::vector<std::string>{}, {});
  ASSERT_TRUE(same_pair);
  auto bearer = [](const std::string& t) { return "Authorization: Bearer " + t + "\r\n"; };
  auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  const size_t upload_cap = 10 * kMiB + kMiB;  // UPLOAD_MAX_SIZE_MB 10 and the framing room

  // Refused from the head alone: no body byte is sent.
  struct Refused {
    const char* what;
    std::string head;
  };
  std::vector<Refused> refused = {
      {"open route over 1 MiB", Head("POST", "/api/v1/auth/login", length(kMiB + 1))},
      {"staff route that takes no file", Head("POST", "/api/v1/patients", length(2 * kMiB) + bearer(valid))},
      {"upload route with another method", Head("PUT", "/api/v1/files/upload", length(2 * kMiB) + bearer(valid))},
      {"upload over the upload limit", Head("POST", "/api/v1/files/upload", length(upload_cap + 1) + bearer(valid))},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.what);
    RawConn c(srv.Port());
    c.Send(tc.head);
    auto res = c.Read();
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, kBodyTooLarge);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // An upload over 1 MiB whose token does not verify is answered from its
  // head as every staff route answers such a caller: 401 with the
  // authentication's message (and the answer's usual headers), so that a
  // client renews its token and sends again. Its body is never read.
  struct Unauthorized {
    const char* what;
    std::string head;
    std::string message;
  };
  const std::string expired = "Invalid or expired token";
  const std::string origin = "Origin: http://localhost:5173\r\n";
  std::vector<Unauthorized> unauthorized = {
      {"upload without a token", Head("POST", "/api/v1/files/upload", origin + length(2 * kMiB)),
       "Missing authorization header"},
      {"upload with a malformed token", Head("POST", "/api/v1/files/upload", origin + length(2 * kMiB) + bearer("abc")),
       expired},
      {"upload with an expired token",
       Head("POST", "/api/v1/files/upload", origin + length(2 * kMiB) + bearer((*expired_pair)->access_token)),
       expired},
      {"upload with a token of another secret",
       Head("POST", "/api/v1/files/upload", origin + length(2 * kMiB) + bearer((*other_pair)->access_token)), expired},
      {"upload with a refresh token",
       Head("POST", "/api/v1/files/upload", origin + length(2 * kMiB) + bearer((*same_pair)->refresh_token)), expired},
      {"import with an expired token, far over the upload limit",
       Head("POST", "/api/v1/master/icd10/import", origin + length(100 * kMiB) + bearer((*expired_pair)->access_token)),
       expired},
      {"upload with an expired token, chunked past 1 MiB",
       Head("POST", "/api/v1/files/upload/",
            origin + "Transfer-Encoding: chunked\r\n" + bearer((*expired_pair)->access_token)) +
           "80000\r\n" + std::string(512 * 1024, 'x') + "\r\n80001\r\n",
       expired},
  };
  for (const auto& tc : unauthorized) {
    SCOPED_TRACE(tc.what);
    RawConn c(srv.Port());
    c.Send(tc.head);
    auto res = c.Read();
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"" + tc.message + "\"}\n");
    EXPECT_EQ(res.Header("access-control-allow-origin"), "http://localhost:5173");
    EXPECT_EQ(res.Header("x-request-id").size(), 36u);
    EXPECT_EQ(res.Header("connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }

  {
    SCOPED_TRACE("open route, chunked past 1 MiB");
    RawConn c(srv.Port());
    c.Send(Head("POST", "/api/v1/auth/login", "Transfer-Encoding: chunked\r\n") + "80000\r\n" +
           std::string(512 * 1024, 'x') + "\r\n80001\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, kBodyTooLarge);
  }

  // Read in full and handed to the route.
  struct Taken {
    const char* what;
    std::string method, path, fields;
    size_t size;
  };
  std::vector<Taken> taken = {
      {"open route at 1 MiB", "POST", "/api/v1/auth/login", "", kMiB},
      {"upload with a valid token", "POST", "/api/v1/files/upload", bearer(valid), 2 * kMiB},
      {"import with a valid token", "POST", "/api/v1/master/icd10/import/", bearer(valid), 2 * kMiB},
      {"tariff import with a valid token", "POST", "/api/v1/master/tariffs/import", bearer(valid), 2 * kMiB},
  };
  for (const auto& tc : taken) {
    SCOPED_TRACE(tc.what);
    RawConn c(srv.Port());
    c.Send(Head(tc.method, tc.path, tc.fields + length(tc.size) + "Content-Type: application/json\r\n") +
           std::string(tc.size, 'x'));
    auto res = c.Read();
    EXPECT_NE(res.status, 0);
    EXPECT_NE(res.status, 413);
    EXPECT_NE(res.body, kBodyTooLarge);
  }
}

// One client without a token opens 260 connections, each announcing a body
// of 1 MiB (by Content-Length, or a chunk of 1 MiB) and sending 5 bytes of
// it: the bodies hold the 1,300 bytes that came, not the 260 MiB announced,
// and another client's login and patient registration are served.
TEST(Listener, BodiesAnnouncedAndNeverSentRefuseNoOtherClient) {
  TestServer srv;
  hashlane::CreateUsers(srv, {"penerima.tamu"});
  const std::string user_id =
      testsupport::DbText(srv, "SELECT id::text FROM users WHERE username = $1", {"penerima.tamu"});
  constexpr int kConnections = 260;
  std::vector<std::unique_ptr<RawConn>> begun;
  for (int i = 0; i < kConnections; ++i) {
    begun.push_back(std::make_unique<RawConn>(srv.Port(), 30, "127.0.0.2"));
    ASSERT_TRUE(begun.back()->Connected()) << i;
    const std::string fields = i % 2 ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 1048576\r\n";
    ASSERT_TRUE(begun.back()->Send(Head("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n" + fields) +
                                   (i % 2 ? "100000\r\n" : "") + "{\"use"));
  }
  for (int i = 0; i < 3000 && srv.Server().HeldBodyBytes() != 5 * kConnections; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.Server().HeldBodyBytes(), 5u * kConnections);

  RawConn login(srv.Port(), 30, "127.0.0.3");
  login.Send(hashlane::Login("penerima.tamu", hashlane::kPassword));
  EXPECT_EQ(login.Read().status, 200);
  auto registered =
      srv.Post("/api/v1/patients",
               R"({"full_name":"Pasien Tamu","nik":"3201010101990002","birth_date":"1999-01-01",)"
               R"("gender":"female","address":"Jl. Kenanga 2"})",
               testsupport::StaffHeaders(srv.Config(), std::vector<std::string>{"*"}, user_id, hashlane::kCentre));
  EXPECT_EQ(registered.status, 201) << registered.body;
  for (auto& c : begun) EXPECT_FALSE(c->Readable(0));
  begun.clear();
  for (int i = 0; i < 3000 && srv.Server().HeldBodyBytes() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.Server().HeldBodyBytes(), 0u);
}

// One client holds at most an eighth of the body budget, and an IPv6
// client is one by its /64, as the hashing lane counts it: bodies from one
// address of a /64 up to its share leave no room for another address of the
// same /64 (refused 503), while an address of another /64, and an IPv4
// address, are served. The clients come through the trusted proxy
// (127.0.0.1) by "X-Forwarded-For", as the rate limiter reads them.
TEST(Listener, OneIpv6HostHoldsOneBodyShareByItsSlash64) {
  TestServer srv;
  const size_t upload_limit = static_cast<size_t>(srv.Config().Storage.MaxSizeMB) * kMiB + server::kUploadFramingBytes;
  const size_t share = std::max<size_t>(256 * kMiB, 8 * upload_limit) / 8;
  // Bodies of 1 MiB announced, all but their last byte sent: each holds
  // that much until its connection goes.
  const size_t part = kMiB - 1;
  auto begin = [&](const std::string& client) {
    auto c = std::make_unique<RawConn>(srv.Port(), 30, "127.0.0.1");
    EXPECT_TRUE(c->Connected());
    c->Send(Head("POST", "/api/v1/auth/login",
                 "Content-Type: application/json\r\nContent-Length: 1048576\r\nX-Forwarded-For: " + client + "\r\n") +
            std::string(part, ' '));
    return c;
  };
  auto await_held = [&](size_t bytes) {
    for (int i = 0; i < 3000 && srv.Server().HeldBodyBytes() != bytes; ++i) std::this_thread::sleep_for(10ms);
    return srv.Server().HeldBodyBytes();
  };

  std::vector<std::unique_ptr<RawConn>> held;
  const size_t fits = share / part;  // one more would pass the share
  for (size_t i = 0; i < fits; ++i) held.push_back(begin("2001:db8:1:1::1"));
  ASSERT_EQ(await_held(fits * part), fits * part);

  struct Case {
    const char* client;
    bool refused;
  };
  const Case cases[] = {
      {"2001:db8:1:1::2", true},                   // the same /64, another address
      {"2001:db8:1:1:ffff:ffff:ffff:ffff", true},  // its last address
      {"2001:db8:1:2::1", false},                  // the next /64
      {"192.0.2.7", false},
  };
  size_t expected = fits * part;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    auto conn = begin(c.client);
    if (c.refused) {
      auto res = conn->Read();
      EXPECT_EQ(res.status, 503);
      EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Server busy, try again later\"}\n");
      EXPECT_EQ(await_held(expected), expected);
    } else {
      expected += part;
      EXPECT_EQ(await_held(expected), expected);
      EXPECT_FALSE(conn->Readable(0));
      held.push_back(std::move(conn));
    }
  }
  held.clear();
  EXPECT_EQ(await_held(0), 0u);
}

// Holds every request of /test/block until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  void Release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Listener, ProbesAndLoginsAnswerWhileEveryRequestWorkerIsBusy) {
  auto gate = std::make_shared<Gate>();
  TestServer srv;
  srv.Server().RouterForTesting().Get("/test/block",
                                      [gate](platform::http::ResponseWriter& w, platform::http::Request&) {
                                        std::unique_lock lock(gate->mu);
                                        ++gate->entered;
                                        gate->cv.notify_all();
                                        gate->cv.wait(lock, [&] { return gate->open; });
                                        w.Write("released");
                                      });
  struct ReleaseAtEnd {
    std::shared_ptr<Gate> g;
    ~ReleaseAtEnd() { g->Release(); }
  } release{gate};

  // The general pool: as the server sizes it from the database pool.
  const int workers = std::max(64, srv.Config().Database.MaxOpenConns * 4);
  std::vector<std::unique_ptr<RawConn>> blocked;
  for (int i = 0; i < workers + 16; ++i) {
    blocked.push_back(std::make_unique<RawConn>(srv.Port()));
    blocked.back()->Send(Head("GET", "/test/block", ""));
  }
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 60s, [&] { return gate->entered >= workers; }));
  }

  struct Probe {
    const char* what;
    std::string raw;
    int status;
  };
  std::vector<Probe> probes = {
      {"liveness", Head("GET", "/health/live", ""), 200},
      {"readiness", Head("GET", "/health/ready", ""), 200},
      {"login (password hashing pool)",
       Head("POST", "/api/v1/auth/login", "Content-Type: application/json\r\nContent-Length: 45\r\n") +
           "{\"username\":\"nobody\",\"password\":\"Secret123!\"}",
       401},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.what);
    RawConn c(srv.Port(), /*wait_seconds=*/30);
    c.Send(p.raw);
    EXPECT_EQ(c.Read().status, p.status);
  }

  gate->Release();
  for (auto& c : blocked) {
    auto res = c->Read();
    EXPECT_TRUE(res.status == 200 || res.status == 504) << res.status;
  }
  EXPECT_TRUE(srv.Stop());
}

// One address at its connection cap is refused further connections, while
// the liveness probe still answers another address; a trusted proxy has no
// cap.
TEST(Listener, OneAddressCannotTakeEveryConnection) {
  constexpr int kCap = 8;
  const std::string probe = Head("GET", "/health/live", "");
  {
    TestServer srv(false, [](config::Config& c) {
      c.Server.MaxConnectionsPerIP = kCap;
      c.Server.TrustedProxies = {"10.9.9.9"};
    });
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < kCap; ++i) {
      held.push_back(std::make_unique<RawConn>(srv.Port(), 20, "127.0.0.1"));
      held.back()->Send(probe);
      ASSERT_EQ(held.back()->Read().status, 200) << i;
    }
    {
      RawConn over(srv.Port(), 20, "127.0.0.1");
      over.Send(probe);
      EXPECT_EQ(over.Read().status, 0);
      EXPECT_TRUE(over.ClosedByPeer());
    }
    RawConn other(srv.Port(), 20, "127.0.0.2");
    other.Send(probe);
    EXPECT_EQ(other.Read().status, 200);
    // The held ones are still served, and a closed one frees its place.
    held[1]->Send(probe);
    EXPECT_EQ(held[1]->Read().status, 200);
    held[0].reset();
    int status = 0;
    for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
      RawConn again(srv.Port(), 20, "127.0.0.1");
      again.Send(probe);
      status = again.Read().status;
      if (status != 200) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 200);
  }
  {
    SCOPED_TRACE("trusted proxy");
    TestServer srv(false, [](config::Config& c) {
      c.Server.MaxConnectionsPerIP = kCap;
      c.Server.TrustedProxies = {"127.0.0.1"};
    });
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < kCap + 4; ++i) {
      held.push_back(std::make_unique<RawConn>(srv.Port(), 20, "127.0.0.1"));
      held.back()->Send(probe);
      EXPECT_EQ(held.back()->Read().status, 200) << i;
    }
  }
}

TEST(Listener, UnsendableResponseHeaderAnswers500ThenStopsGracefully) {
  TestServer srv;
  srv.Server().RouterForTesting().Get(
      "/test/long-header", [](platform::http::ResponseWriter& w, platform::http::Request&) {
        w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(70000, 'a') + "\"");
        w.Header().Set("Content-Type", "application/octet-stream");
        w.Write("file bytes");
      });
  RawConn c(srv.Port());
  c.Send(Head("GET", "/test/long-header", ""));
  auto res = c.Read();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Internal server error\"}\n");
  EXPECT_EQ(res.Header("content-disposition"), "");
  c.Send(Head("GET", "/health/live", ""));
  EXPECT_EQ(c.Read().status, 200);
  c.Close();
  EXPECT_TRUE(srv.Stop(10s));
}

// Every byte of one answer, read until the server closes the connection,
// with the Date field taken out.
std::string AnswerBytes(int port, const std::string& raw) {
  RawConn c(port);
  c.Send(raw);
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(c.Fd(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  size_t date = out.find("\r\nDate: ");
  if (date != std::string::npos) out.erase(date, out.find("\r\n", date + 2) - date);
  return out;
}

// The liveness probe at its exact path is answered on the I/O thread; with a
// trailing slash it still takes a worker, is logged and is counted. Both
// answers are the same bytes, and the inline one neither asks Redis nor
// writes a log line.
TEST(Listener, LivenessOnTheIoThreadAnswersTheSameBytes) {
  TestServer srv;
  const std::string fixed = "X-Request-ID: probe-1\r\nConnection: close\r\n";
  struct Case {
    const char* what;
    std::string method, fields;
    const char* status_line;
  };
  const char* ok = "HTTP/1.1 200 OK\r\n";
  std::vector<Case> cases = {
      {"plain", "GET", fixed, ok},
      {"allowed origin", "GET", fixed + "Origin: http://localhost:3000\r\n", ok},
      {"other origin", "GET", fixed + "Origin: http://elsewhere.example\r\n", ok},
      {"compressed", "GET", fixed + "Accept-Encoding: gzip\r\n", ok},
      // The route has no HEAD: refused, by the same steps.
      {"head", "HEAD", fixed, "HTTP/1.1 405 Method Not Allowed\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string sink;
    platform::log::CaptureForTesting(&sink);
    uint64_t before = srv.Redis()->RoundTrips();
    std::string inline_answer = AnswerBytes(srv.Port(), Head(tc.method, "/health/live", tc.fields));
    uint64_t inline_trips = srv.Redis()->RoundTrips() - before;
    std::string inline_log = sink;
    std::string pooled_answer = AnswerBytes(srv.Port(), Head(tc.method, "/health/live/", tc.fields));
    uint64_t pooled_trips = srv.Redis()->RoundTrips() - before - inline_trips;
    platform::log::CaptureForTesting(nullptr);

    EXPECT_TRUE(inline_answer.starts_with(tc.status_line)) << inline_answer;
    EXPECT_NE(inline_answer.find("\r\nX-Request-ID: probe-1\r\n"), std::string::npos) << inline_answer;
    EXPECT_EQ(inline_answer, pooled_answer);
    EXPECT_EQ(inline_trips, 0u);
    EXPECT_EQ(inline_log, "");
    // The worker's way is logged and counted (what the inline way skips).
    EXPECT_EQ(pooled_trips, 1u);
    EXPECT_NE(sink.find("\"path\":\"/health/live/\""), std::string::npos) << sink;
  }
  EXPECT_TRUE(srv.Stop());
}

// The lanes as the areas' routes declare them.
TEST(Listener, LanesByMethodAndPath) {
  using server::Lane;
  TestServer srv;
  const server::RouteRules& rules = srv.Server().Rules();
  struct Case {
    const char* method;
    const char* path;
    Lane lane;
  };
  std::vector<Case> cases = {
      {"GET", "/health/live", Lane::kLive},
      {"GET", "/health/live/", Lane::kLive},
      {"HEAD", "/health/live", Lane::kLive},
      {"GET", "/health/ready", Lane::kProbe},
      {"GET", "/health", Lane::kProbe},
      {"POST", "/health/live", Lane::kGeneral},
      {"POST", "/api/v1/auth/login", Lane::kHashing},
      {"POST", "/api/v1/auth/change-password", Lane::kHashing},
      {"POST", "/api/v1/auth/reset-password", Lane::kHashing},
      {"POST", "/api/v1/users", Lane::kHashing},
      {"POST", "/api/v1/users/", Lane::kHashing},
      {"PUT", "/api/v1/users/2b7e151628ae4a2b8c1d2e3f4a5b6c7d", Lane::kHashing},
      {"GET", "/api/v1/users/2b7e151628ae4a2b8c1d2e3f4a5b6c7d", Lane::kGeneral},
      {"PUT", "/api/v1/users/x/roles", Lane::kGeneral},
      {"POST", "/api/v1/auth/refresh", Lane::kGeneral},
      {"GET", "/api/v1/patients", Lane::kGeneral},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    EXPECT_EQ(server::LaneFor(rules, tc.method, tc.path), tc.lane);
  }
}

TEST(Listener, OnlyTheExactLivenessPathRunsInline) {
  TestServer srv;
  const server::RouteRules& rules = srv.Server().Rules();
  struct Case {
    const char* method;
    const char* path;
    bool inline_;
  };
  std::vector<Case> cases = {
      {"GET", "/health/live", true},   {"HEAD", "/health/live", true},     {"GET", "/health/live/", false},
      {"POST", "/health/live", false}, {"OPTIONS", "/health/live", false}, {"GET", "/health/ready", false},
      {"GET", "/health", false},       {"GET", "/health/livex", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    EXPECT_EQ(server::RunsInline(rules, tc.method, tc.path), tc.inline_);
  }
}

}  // namespace
