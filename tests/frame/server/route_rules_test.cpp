// How a route runs is read from its declaration: the lane, the time limit,
// the upload limit and the steps that skip it are looked up by method and
// path as the router matches them (path parameters included), and the
// areas declare what the frame once listed by path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/config/config.hpp"
#include "frame/kit/area.hpp"
#include "frame/middleware/auth.hpp"
#include "frame/server/chain.hpp"
#include "frame/server/listener_rules.hpp"
#include "frame/server/server.hpp"
#include "platform/auth/jwt.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

namespace {

using namespace std::chrono_literals;
using kit::Lane;
using platform::http::Request;
using platform::http::ResponseWriter;

void Nothing(ResponseWriter&, Request&) {}

// A table of the routes that `declare` declares, sealed.
struct Declared {
  config::Config cfg;
  kit::Table table;

  explicit Declared(const std::function<void(kit::Area&)>& declare) {
    kit::Handles handles{cfg, nullptr, nullptr, nullptr, nullptr};
    kit::Area area(table, handles, "things");
    declare(area);
    table.Seal(/*has_portal_gate=*/false);
  }
};

void Things(kit::Area& a) {
  auto root = a.Root();
  root.Raw("GET", "/ping", Nothing).Live().Inline().Quiet();
  root.Raw("GET", "/status", Nothing).Probe().Uncounted();
  auto g = a.Staff("/things", "things");
  g.Raw("GET", "/{id}", Nothing);
  g.Raw("PUT", "/{id}", Nothing).Hashing();
  g.Raw("PUT", "/mine", Nothing);  // a literal before the parameter, as the router takes it
  g.Raw("POST", "/{id}/notes", Nothing);
  g.Raw("POST", "/import", Nothing).Upload().TimeLimit(120s);
  a.Staff("", "").Raw("GET", "/stats", Nothing).Unaudited();
}

TEST(RouteRules, PropertiesAreReadFromTheDeclaredRoutes) {
  Declared d(Things);
  const server::RouteRules rules(d.table.Routes());
  config::Config cfg;
  cfg.Server.WriteTimeout = 30s;
  constexpr const char* kId = "2b7e151628ae4a2b8c1d2e3f4a5b6c7d";
  const std::string thing = std::string("/api/v1/things/") + kId;

  struct Case {
    std::string method, path;
    Lane lane;
    std::chrono::nanoseconds limit;
    bool upload, runs_inline;
  };
  const std::vector<Case> cases = {
      {"PUT", thing, Lane::kHashing, 30s, false, false},
      {"PUT", thing + "/", Lane::kHashing, 30s, false, false},
      {"GET", thing, Lane::kGeneral, 30s, false, false},
      {"PUT", "/api/v1/things/mine", Lane::kGeneral, 30s, false, false},
      {"PUT", "/api/v1/things/", Lane::kGeneral, 30s, false, false},  // no empty parameter
      {"PUT", thing + "/notes", Lane::kGeneral, 30s, false, false},
      {"POST", thing + "/notes", Lane::kGeneral, 30s, false, false},
      {"POST", "/api/v1/things/import", Lane::kGeneral, 120s, true, false},
      {"POST", "/api/v1/things/import/", Lane::kGeneral, 120s, true, false},
      {"GET", "/api/v1/things/import", Lane::kGeneral, 30s, false, false},  // GET .../{id}
      {"GET", "/ping", Lane::kLive, 30s, false, true},
      {"HEAD", "/ping", Lane::kLive, 30s, false, true},
      {"GET", "/ping/", Lane::kLive, 30s, false, false},
      {"POST", "/ping", Lane::kGeneral, 30s, false, false},
      {"GET", "/status", Lane::kProbe, 30s, false, false},
      {"GET", "/api/v1/stats", Lane::kGeneral, 30s, false, false},
      {"GET", "/nowhere", Lane::kGeneral, 30s, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    EXPECT_EQ(server::LaneFor(rules, tc.method, tc.path), tc.lane);
    EXPECT_EQ(server::RequestTimeLimit(cfg, rules, tc.method, tc.path), tc.limit);
    Request head;
    head.method = tc.method;
    head.path = tc.path;
    EXPECT_EQ(server::IsUpload(head, rules), tc.upload);
    EXPECT_EQ(server::RunsInline(rules, tc.method, tc.path), tc.runs_inline);
  }
  // A general limit above the route's wins.
  cfg.Server.WriteTimeout = 300s;
  EXPECT_EQ(server::RequestTimeLimit(cfg, rules, "POST", "/api/v1/things/import"), 300s);

  // The steps that skip a path skip the paths so declared.
  using Paths = std::vector<std::string>;
  EXPECT_EQ(rules.Unlogged(), (Paths{"/ping"}));
  EXPECT_EQ(rules.Uncounted(), (Paths{"/ping", "/status"}));
  EXPECT_EQ(rules.Unaudited(), (Paths{"/ping", "/api/v1/stats"}));
}

// Every row says where its requests run, and the listener runs them there:
// on a fiber of the I/O thread unless the row says otherwise, and on the
// workers when the body is large.
TEST(RouteRules, EveryRowSaysWhereItRuns) {
  Declared d([](kit::Area& a) {
    Things(a);
    auto g = a.Staff("/sums", "sums");
    g.Raw("PUT", "/normalised", Nothing).OnWorkers();
    g.Raw("GET", "/export", Nothing).Bounded("format", {"csv"});
  });
  std::map<std::string, std::string> where;
  for (const kit::RouteInfo& r : d.table.Routes())
    where[r.method + " " + r.path] = std::string(kit::RunsOnName(r.runs_on));
  EXPECT_EQ(where, (std::map<std::string, std::string>{
                       {"GET /ping", "inline"},
                       {"GET /status", "probe"},
                       {"GET /api/v1/things/{id}", "fiber"},
                       {"PUT /api/v1/things/{id}", "hashing"},
                       {"PUT /api/v1/things/mine", "fiber"},
                       {"POST /api/v1/things/{id}/notes", "fiber"},
                       {"POST /api/v1/things/import", "workers"},
                       {"GET /api/v1/stats", "fiber"},
                       {"PUT /api/v1/sums/normalised", "workers"},
                       {"GET /api/v1/sums/export", "workers"},
                   }));

  const server::RouteRules rules(d.table.Routes());
  const server::HeadClass fiber = server::ClassifyHead(rules, "GET", "/api/v1/stats");
  EXPECT_TRUE(fiber.on_loop);
  EXPECT_TRUE(server::RunsOnLoop(fiber, server::kLoopBodyBytes));
  EXPECT_FALSE(server::RunsOnLoop(fiber, server::kLoopBodyBytes + 1));
  EXPECT_FALSE(server::ClassifyHead(rules, "PUT", "/api/v1/sums/normalised").on_loop);
  EXPECT_FALSE(server::ClassifyHead(rules, "GET", "/ping/").on_loop);  // the live pool
  EXPECT_FALSE(server::ClassifyHead(rules, "GET", "/nowhere").on_loop);

  // The stall warning names a request by its route's pattern.
  Request r;
  r.method = "GET";
  r.path = "/api/v1/things/2b7e151628ae4a2b8c1d2e3f4a5b6c7d";
  r.head_class = server::ClassifyHead(rules, r.method, r.path);
  EXPECT_EQ(server::RouteNameOf(r), "/api/v1/things/{id}");
}

// The listener classifies a head once, as the lookups above find it, and
// verifies a token only for an upload, once: the staff authentication then
// takes the claims so verified for exactly that token, unless they have
// expired since, instead of verifying again.
TEST(RouteRules, TheHeadIsClassifiedOnceAndAnUploadsTokenVerifiedOnce) {
  Declared d(Things);
  const server::RouteRules rules(d.table.Routes());
  const config::Config cfg = testsupport::TestConfig();
  const auth::JWTManager tokens(
      {cfg.JWT.SecretKey, cfg.JWT.AccessTokenExpiry, cfg.JWT.RefreshTokenExpiry, cfg.JWT.Issuer});
  const std::string token = testsupport::StaffToken(cfg, std::vector<std::string>{"*"});
  constexpr size_t kUploadLimit = 5 * 1024 * 1024;
  auto head = [](const std::string& method, const std::string& path, const std::string& bearer) {
    Request r;
    r.method = method;
    r.path = path;
    if (!bearer.empty()) r.headers.Add("Authorization", "Bearer " + bearer);
    return r;
  };

  struct Case {
    const char* what;
    std::string method, path, bearer;
    bool upload, verifies;
  };
  const std::vector<Case> cases = {
      {"upload, valid token", "POST", "/api/v1/things/import", token, true, true},
      {"upload, trailing slash", "POST", "/api/v1/things/import/", token, true, true},
      {"upload, bad token", "POST", "/api/v1/things/import", token + "x", true, false},
      {"upload, no token", "POST", "/api/v1/things/import", "", true, false},
      {"no upload: the token is not looked at", "GET", "/api/v1/things/import", token, false, false},
      {"HEAD", "HEAD", "/ping", token, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Request r = head(tc.method, tc.path, tc.bearer);
    EXPECT_EQ(server::ClassOf(r), nullptr);
    server::ClassifyRequest(r, rules, tokens, cfg.JWT.Issuer);
    const server::HeadClass* c = server::ClassOf(r);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->route, rules.Find(tc.method, tc.path));
    EXPECT_EQ(c->lane, server::LaneFor(rules, tc.method, tc.path));
    EXPECT_EQ(c->runs_inline, server::RunsInline(rules, tc.method, tc.path));
    EXPECT_EQ(c->upload, tc.upload);
    EXPECT_EQ(c->token_verifies, tc.verifies);
    EXPECT_EQ(server::BodyLimitOf(*c, kUploadLimit), tc.verifies ? kUploadLimit : server::kSmallBodyBytes);
    EXPECT_EQ(server::AnswerWithoutBody(*c), tc.upload && !tc.verifies);
    const auto* verified = r.Ctx().ValueAs<middleware::VerifiedToken>(middleware::kVerifiedToken);
    EXPECT_EQ(verified != nullptr, tc.verifies);
    if (verified) {
      EXPECT_EQ(verified->token, token);
    }
  }

  // The staff authentication takes the verified claims for exactly the
  // token they were verified for (here a text no signature check admits),
  // while they have not expired.
  int admitted = 0;
  std::string user;
  platform::http::Handler gate = middleware::Authenticate(cfg.JWT, nullptr)([&](ResponseWriter& w, Request& r) {
    ++admitted;
    user = middleware::CallerOf(r.Ctx())->user_id->String();
    w.WriteHeader(204);
  });
  const std::string kUser = "33333333-3333-4333-8333-333333333333";
  auto claims_until = [&](std::chrono::seconds from_now) {
    auto c = std::make_shared<auth::Claims>();
    c->user_id = kUser;
    c->token_type = "access";
    c->iss = cfg.JWT.Issuer;
    c->exp = std::chrono::duration_cast<std::chrono::seconds>(
                 (std::chrono::system_clock::now() + from_now).time_since_epoch())
                 .count();
    return c;
  };
  struct Reuse {
    const char* what;
    std::string sent, verified;
    std::chrono::seconds left;
    int status;
  };
  const std::vector<Reuse> reuses = {
      {"the same token", "not.a.token", "not.a.token", 60s, 204},
      {"expired since", "not.a.token", "not.a.token", -1s, 401},
      {"another token", "not.a.token", "other.a.token", 60s, 401},
  };
  for (const auto& tc : reuses) {
    SCOPED_TRACE(tc.what);
    Request r = head("POST", "/api/v1/things/import", tc.sent);
    r.Ctx().SetValue(middleware::kVerifiedToken, middleware::VerifiedToken{tc.verified, claims_until(tc.left)});
    platform::http::BufferedResponse w;
    const int before = admitted;
    gate(w, r);
    EXPECT_EQ(w.Status(), tc.status);
    EXPECT_EQ(admitted, before + (tc.status == 204 ? 1 : 0));
    if (tc.status == 204) {
      EXPECT_EQ(user, kUser);
    }
  }
}

// What the frame cannot run as declared fails the start, not a request.
TEST(RouteRules, DeclarationsTheFrameCannotRunAreRefused) {
  struct Case {
    const char* what;
    std::function<void(kit::Area&)> declare;
  };
  const std::vector<Case> cases = {
      {"inline but logged", [](kit::Area& a) { a.Root().Raw("GET", "/ping", Nothing).Live().Inline(); }},
      {"inline but no GET", [](kit::Area& a) { a.Root().Raw("POST", "/ping", Nothing).Inline().Quiet(); }},
      {"inline behind a token", [](kit::Area& a) { a.Staff("", "").Raw("GET", "/ping", Nothing).Inline().Quiet(); }},
      {"quiet with a parameter", [](kit::Area& a) { a.Root().Raw("GET", "/ping/{id}", Nothing).Quiet(); }},
      {"uncounted with a parameter", [](kit::Area& a) { a.Staff("/x", "x").Raw("GET", "/{id}", Nothing).Uncounted(); }},
      {"unaudited with a parameter", [](kit::Area& a) { a.Staff("/x", "x").Raw("GET", "/{id}", Nothing).Unaudited(); }},
      {"an upload that is no POST", [](kit::Area& a) { a.Staff("/x", "x").Raw("PUT", "/f", Nothing).Upload(); }},
      {"a negative time limit", [](kit::Area& a) { a.Staff("/x", "x").Raw("POST", "/f", Nothing).TimeLimit(-1s); }},
      {"a hidden tail but no parameter",
       [](kit::Area& a) { a.Staff("/x", "x").Raw("GET", "/f", Nothing).PersonalTail(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_THROW(Declared{tc.declare}, std::logic_error);
  }
}

// The areas' routes run as the frame once ran them by their paths: the
// routes that hash a password, the import's time limit, the upload routes
// and the paths the logger, the rate limiter and the audit recorder skip.
TEST(RouteRules, TheAreasDeclareHowTheirRoutesRun) {
  testsupport::TestServer srv;
  const server::RouteRules& rules = srv.Server().Rules();
  using Keys = std::set<std::string>;
  Keys hashing, limited, uploads, inline_;
  for (const kit::RouteInfo& r : srv.Server().Routes()) {
    const std::string key = r.method + " " + r.path;
    if (r.lane == Lane::kHashing) hashing.insert(key);
    if (r.time_limit > 0s) limited.insert(key + " " + std::to_string(r.time_limit.count()));
    if (r.upload) uploads.insert(key);
    if (r.runs_inline) inline_.insert(key);
  }
  EXPECT_EQ(hashing,
            (Keys{"POST /api/v1/auth/login", "POST /api/v1/auth/change-password", "POST /api/v1/auth/reset-password",
                  "POST /api/v1/users", "PUT /api/v1/users/{id}", "POST /api/v1/patient-portal/login",
                  "POST /api/v1/patient-portal/register", "POST /api/v1/patient-portal/change-password",
                  "POST /api/v1/patient-portal/reset-password"}));
  EXPECT_EQ(limited, (Keys{"POST /api/v1/patients/import 120"}));
  EXPECT_EQ(uploads,
            (Keys{"POST /api/v1/files/upload", "POST /api/v1/master/icd10/import", "POST /api/v1/master/icd9cm/import",
                  "POST /api/v1/master/tariffs/import", "POST /api/v1/patients/import"}));
  EXPECT_EQ(inline_, (Keys{"GET /health/live"}));
  using Paths = std::multiset<std::string>;
  auto all = [](const std::vector<std::string>& v) { return Paths(v.begin(), v.end()); };
  EXPECT_EQ(all(rules.Unlogged()), (Paths{"/health/live", "/health/ready"}));
  EXPECT_EQ(all(rules.Uncounted()), (Paths{"/health/live", "/health/ready", "/health"}));
  EXPECT_EQ(all(rules.Unaudited()), (Paths{"/health/live", "/health/ready", "/api/v1/health/stats"}));
  std::set<std::pair<std::string, std::string>> tails;
  for (const auto& t : rules.PersonalTails()) tails.emplace(t.prefix, t.shown);
  EXPECT_EQ(tails,
            (std::set<std::pair<std::string, std::string>>{{"/api/v1/bpjs/pcare/peserta/", "{keyword}"},
                                                           {"/api/v1/bpjs/pcare/kunjungan/riwayat/", "{nomorKartu}"}}));

  // Every route is found by a path it serves (its parameters filled with an
  // id that no literal segment spells).
  for (const kit::RouteInfo& r : srv.Server().Routes()) {
    std::string path = r.path;
    for (size_t open; (open = path.find('{')) != std::string::npos;)
      path.replace(open, path.find('}', open) - open + 1, "2b7e151628ae4a2b8c1d2e3f4a5b6c7d");
    const kit::RouteInfo* found = rules.Find(r.method, path);
    ASSERT_NE(found, nullptr) << r.method << " " << r.path;
    EXPECT_EQ(found->path, r.path) << r.method << " " << path;
  }
  EXPECT_TRUE(srv.Stop());
}

}  // namespace
