// Sessions that end when they should, over real HTTP against the whole
// server, PostgreSQL and Redis: a token verifies in its one spelling only, a
// password change or reset ends the earlier sessions, an administrator's
// change to an account or a role reaches the tokens issued before it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame/db/postgres.hpp"
#include "frame/db/redis.hpp"
#include "platform/auth/password.hpp"
#include "platform/db/db.hpp"
#include "support/api.hpp"
#include "support/private_redis.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

namespace {

namespace json = boost::json;

using testsupport::Bearer;
using testsupport::HttpResponse;
using testsupport::Quote;

constexpr const char* kCentre = "00000000-0000-4000-8000-000000000001";  // seeded
constexpr const char* kAdminRole = "00000000-0000-4000-9000-000000000002";
constexpr const char* kDoctorRole = "00000000-0000-4000-9000-000000000003";
constexpr const char* kPassword = "Rahasia#123";
constexpr const char* kNewPassword = "Baru!Sekali9";
constexpr const char* kPortalPassword = "rahasia-pasien-1";
const std::string kRevoked = "{\"success\":false,\"message\":\"Token has been revoked\"}\n";

const platform::Context& Ctx() {
  static auto ctx = platform::Context::Background();
  return *ctx;
}

std::string Field(const HttpResponse& res, const char* key) {
  auto v = json::parse(res.body);
  return std::string(v.at("data").at(key).as_string());
}

struct Pair {
  std::string access, refresh;
};

class SessionsTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }

  // A user of the seeded centre with one system role; its id.
  static std::string MakeUser(const std::string& username, const std::string& role_id) {
    auto hash = auth::HashPassword(kPassword);
    EXPECT_TRUE(hash.has_value());
    auto row = srv->DB()->Pool->QueryRow(
        Ctx(),
        "INSERT INTO users (puskesmas_id, username, email, password_hash, full_name, status) "
        "VALUES ($1, $2, $3, $4, $5, 'active') RETURNING id",
        std::string(kCentre), username, username + "@puskesmas.test", *hash, "Pengguna " + username);
    EXPECT_TRUE(row && *row);
    std::string id(row && *row ? (*row)->Text(0) : "");
    testsupport::DbExec(*srv, "INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", {id, role_id});
    return id;
  }
  static Pair Login(const std::string& username, const std::string& password = kPassword) {
    auto res =
        srv->Post("/api/v1/auth/login", "{\"username\":" + Quote(username) + ",\"password\":" + Quote(password) + "}");
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return {};
    return {Field(res, "access_token"), Field(res, "refresh_token")};
  }
  static HttpResponse Refresh(const std::string& token) {
    return srv->Post("/api/v1/auth/refresh", "{\"refresh_token\":" + Quote(token) + "}");
  }
  static long Me(const std::string& access) { return srv->Get("/api/v1/auth/me", {Bearer(access)}).status; }
  static std::vector<std::string> Super() {
    return testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"},
                                     "11111111-1111-4111-8111-111111111111", kCentre);
  }

  // A portal account registered over the API; n makes it unique.
  static Pair RegisterPatient(int n, std::string* id = nullptr) {
    char nik[17];
    std::snprintf(nik, sizeof nik, "3273%012d", 9000 + n);
    auto res = srv->Post("/api/v1/patient-portal/register",
                         "{\"nik\":\"" + std::string(nik) + "\",\"full_name\":\"Pasien Sesi " + std::to_string(n) +
                             "\",\"birth_date\":\"1990-05-17\",\"phone\":\"0813" + std::to_string(20000000 + n) +
                             "\",\"email\":\"\",\"username\":\"sesi" + std::to_string(n) + "\",\"password\":\"" +
                             kPortalPassword + "\"}");
    EXPECT_EQ(res.status, 201) << res.body;
    if (res.status != 201) return {};
    if (id) *id = std::string(json::parse(res.body).at("data").at("patient").at("id").as_string());
    return {Field(res, "access_token"), Field(res, "refresh_token")};
  }
  static Pair PortalLogin(const std::string& username, const std::string& password = kPortalPassword) {
    auto res = srv->Post("/api/v1/patient-portal/login",
                         "{\"identifier\":" + Quote(username) + ",\"password\":" + Quote(password) + "}");
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return {};
    return {Field(res, "access_token"), Field(res, "refresh_token")};
  }
  static long PortalMe(const std::string& access) {
    return srv->Get("/api/v1/patient-portal/me", {Bearer(access)}).status;
  }
  static HttpResponse PortalRefresh(const std::string& token) {
    return srv->Post("/api/v1/patient-portal/refresh", "{\"refresh_token\":" + Quote(token) + "}");
  }
};

// Every other spelling of a valid token is refused before revocation and
// after; a revoked access token and a used refresh token stay refused under
// every spelling. Staff and portal, access and refresh.
TEST_F(SessionsTest, OneSpellingPerToken) {
  MakeUser("spelling.user", kDoctorRole);
  struct Side {
    const char* name;
    std::function<Pair()> login;
    std::function<long(const std::string&)> use;
    std::function<HttpResponse(const std::string&)> refresh;
    std::function<long(const Pair&)> logout;
  };
  const Side sides[] = {
      {"staff", [] { return Login("spelling.user"); }, Me, Refresh,
       [](const Pair& p) {
         return srv->Post("/api/v1/auth/logout", "{\"refresh_token\":" + Quote(p.refresh) + "}", {Bearer(p.access)})
             .status;
       }},
      {"portal",
       [] {
         static bool registered = false;
         if (!registered) RegisterPatient(1);
         registered = true;
         return PortalLogin("sesi1");
       },
       PortalMe, PortalRefresh,
       [](const Pair& p) {
         // The portal answers its logout without a body.
         long status = srv->Post("/api/v1/patient-portal/logout", "", {Bearer(p.access)}).status;
         return status == 204 ? 200L : status;
       }},
  };
  for (const auto& side : sides) {
    SCOPED_TRACE(side.name);
    // Tokens until one has both "-" and "_" to spell with "+" and "/".
    Pair p;
    for (int i = 0; i < 20; ++i) {
      p = side.login();
      const std::string both = p.access + p.refresh;
      if (both.find('-') != std::string::npos && both.find('_') != std::string::npos) break;
    }
    ASSERT_FALSE(p.access.empty());
    // In a header a blank after the value is no part of it (HTTP drops it):
    // the server reads the token's own text.
    auto access_spellings = testsupport::OtherSpellings(p.access);
    std::erase_if(access_spellings, [](const auto& sp) { return sp.name == "blank after"; });
    const auto refresh_spellings = testsupport::OtherSpellings(p.refresh);

    // Before: only the token's own text works. (A line break in a header
    // value breaks the request itself: a 400 refuses it as well.)
    auto refused = [](long status) { return status == 401 || status == 400; };
    for (const auto& sp : access_spellings) EXPECT_PRED1(refused, side.use(sp.text)) << sp.name;
    for (const auto& sp : refresh_spellings) EXPECT_EQ(side.refresh(sp.text).status, 401) << sp.name;
    EXPECT_EQ(side.use(p.access), 200);

    // A used refresh token stays used under every spelling.
    auto used = side.refresh(p.refresh);
    ASSERT_EQ(used.status, 200) << used.body;
    EXPECT_EQ(side.refresh(p.refresh).status, 401);
    for (const auto& sp : refresh_spellings) EXPECT_EQ(side.refresh(sp.text).status, 401) << sp.name;

    // A revoked access token stays revoked under every spelling.
    ASSERT_EQ(side.logout(p), 200);
    EXPECT_EQ(side.use(p.access), 401);
    for (const auto& sp : access_spellings) EXPECT_PRED1(refused, side.use(sp.text)) << sp.name;
  }
}

// A password change ends the account's other sessions when their access
// token runs out: every refresh token issued before it is refused. A new
// login works at once.
TEST_F(SessionsTest, PasswordChangeRefusesEarlierRefreshTokens) {
  MakeUser("change.sessions", kDoctorRole);
  Pair one = Login("change.sessions"), two = Login("change.sessions");
  auto changed = srv->Post("/api/v1/auth/change-password",
                           "{\"current_password\":" + Quote(kPassword) + ",\"new_password\":" + Quote(kNewPassword) +
                               ",\"confirm_password\":" + Quote(kNewPassword) + "}",
                           {Bearer(one.access)});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, "{\"success\":true,\"message\":\"Password changed successfully\"}\n");
  const std::string invalid =
      "{\"success\":false,\"message\":\"Invalid token\",\"errors\":[{\"code\":\"UNAUTHORIZED\",\"message\":\"Invalid "
      "token\"}]}\n";
  EXPECT_EQ(Refresh(one.refresh).body, invalid);
  EXPECT_EQ(Refresh(two.refresh).body, invalid);
  // The access tokens live out their time.
  EXPECT_EQ(Me(two.access), 200);

  Pair fresh = Login("change.sessions", kNewPassword);
  EXPECT_EQ(Me(fresh.access), 200);
  auto renewed = Refresh(fresh.refresh);
  EXPECT_EQ(renewed.status, 200) << renewed.body;
}

// A reset ends every session of the account: access and refresh tokens
// issued before it are refused; a login after it works at once. Staff and
// portal.
TEST_F(SessionsTest, ResetRefusesEveryEarlierToken) {
  std::string id = MakeUser("reset.sessions", kDoctorRole);
  Pair one = Login("reset.sessions"), two = Login("reset.sessions");
  ASSERT_TRUE(srv->Redis()->SetPasswordResetToken(Ctx(), "sessions-reset-token", id));
  auto reset = srv->Post("/api/v1/auth/reset-password",
                         "{\"token\":\"sessions-reset-token\",\"password\":" + Quote(kNewPassword) +
                             ",\"confirm_password\":" + Quote(kNewPassword) + "}");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body, "{\"success\":true,\"message\":\"Password has been reset successfully\"}\n");
  for (const Pair& p : {one, two}) {
    EXPECT_EQ(srv->Get("/api/v1/auth/me", {Bearer(p.access)}).body, kRevoked);
    EXPECT_EQ(Refresh(p.refresh).status, 401);
  }
  Pair fresh = Login("reset.sessions", kNewPassword);
  EXPECT_EQ(Me(fresh.access), 200);
  EXPECT_EQ(Refresh(fresh.refresh).status, 200);

  // The portal: a reset code of the account, as the mail carries it.
  std::string patient;
  Pair reg = RegisterPatient(2, &patient);
  Pair in = PortalLogin("sesi2");
  testsupport::DbExec(*srv,
                      "INSERT INTO patient_password_resets (patient_id, token, expires_at) "
                      "VALUES ($1, $2, NOW() + interval '1 hour')",
                      {patient, auth::Sha256Hex("SESIRESETKODE")});
  auto portal_reset = srv->Post("/api/v1/patient-portal/reset-password",
                                "{\"token\":\"SESIRESETKODE\",\"new_password\":\"sandi-baru-77\"}");
  ASSERT_EQ(portal_reset.status, 200) << portal_reset.body;
  for (const Pair& p : {reg, in}) {
    EXPECT_EQ(srv->Get("/api/v1/patient-portal/me", {Bearer(p.access)}).body, kRevoked);
    EXPECT_EQ(PortalRefresh(p.refresh).status, 401);
  }
  Pair portal_fresh = PortalLogin("sesi2", "sandi-baru-77");
  EXPECT_EQ(PortalMe(portal_fresh.access), 200);
}

// An administrator's change to an account reaches the tokens it was issued
// before: deactivation, deletion and a change of roles refuse the earlier
// access token on its next request (and its refresh token); a new login
// carries the new rights.
TEST_F(SessionsTest, AdministratorsChangeReachesTheTokens) {
  const std::string users = "/api/v1/users";

  // Deactivated.
  std::string inactive = MakeUser("deactivated.user", kAdminRole);
  Pair before = Login("deactivated.user");
  ASSERT_EQ(srv->Get(users, {Bearer(before.access)}).status, 200);
  auto put = srv->Put(users + "/" + inactive, "{\"status\":\"inactive\"}", Super());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(srv->Get(users, {Bearer(before.access)}).body, kRevoked);
  EXPECT_EQ(Refresh(before.refresh).status, 401);

  // Deleted.
  std::string deleted = MakeUser("deleted.user", kAdminRole);
  before = Login("deleted.user");
  ASSERT_EQ(srv->Get(users, {Bearer(before.access)}).status, 200);
  ASSERT_EQ(srv->Delete(users + "/" + deleted, Super()).status, 204);
  EXPECT_EQ(srv->Get(users, {Bearer(before.access)}).body, kRevoked);
  EXPECT_EQ(Refresh(before.refresh).status, 401);

  // Moved from the administrator's role to the doctor's.
  std::string moved = MakeUser("moved.user", kAdminRole);
  before = Login("moved.user");
  ASSERT_EQ(srv->Get(users, {Bearer(before.access)}).status, 200);
  put = srv->Put(users + "/" + moved, "{\"role_ids\":[\"" + std::string(kDoctorRole) + "\"]}", Super());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(srv->Get(users, {Bearer(before.access)}).body, kRevoked);
  EXPECT_EQ(Refresh(before.refresh).status, 401);
  Pair after = Login("moved.user");
  EXPECT_EQ(srv->Get(users, {Bearer(after.access)}).status, 403);
  EXPECT_EQ(srv->Get("/api/v1/patients", {Bearer(after.access)}).status, 200);

  // An edit that changes neither status nor roles ends no session.
  std::string kept = MakeUser("kept.user", kAdminRole);
  before = Login("kept.user");
  put = srv->Put(users + "/" + kept, "{\"full_name\":\"Nama Baru\",\"role_ids\":[\"" + std::string(kAdminRole) + "\"]}",
                 Super());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(srv->Get(users, {Bearer(before.access)}).status, 200);
  EXPECT_EQ(Refresh(before.refresh).status, 200);
}

// A change of a role's permissions reaches the tokens of its holders, and so
// does its deletion; accounts without the role keep theirs.
TEST_F(SessionsTest, RolePermissionChangeReachesItsHolders) {
  auto perm = srv->DB()->Pool->QueryRow(Ctx(), "SELECT id::text FROM permissions WHERE code = 'users:read'");
  ASSERT_TRUE(perm && *perm);
  const std::string users_read((*perm)->Text(0));
  auto made = srv->Post(
      "/api/v1/roles",
      "{\"code\":\"pembaca_staf\",\"name\":\"Pembaca Staf\",\"permission_ids\":[\"" + users_read + "\"]}", Super());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string role = Field(made, "id");
  MakeUser("holder.one", role);
  MakeUser("holder.two", role);
  MakeUser("not.holder", kAdminRole);
  Pair one = Login("holder.one"), two = Login("holder.two"), other = Login("not.holder");
  for (const Pair* p : {&one, &two, &other}) ASSERT_EQ(srv->Get("/api/v1/users", {Bearer(p->access)}).status, 200);

  auto put = srv->Put("/api/v1/roles/" + role, "{\"permission_ids\":[]}", Super());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(srv->Get("/api/v1/users", {Bearer(one.access)}).body, kRevoked);
  EXPECT_EQ(srv->Get("/api/v1/users", {Bearer(two.access)}).body, kRevoked);
  EXPECT_EQ(Refresh(one.refresh).status, 401);
  EXPECT_EQ(srv->Get("/api/v1/users", {Bearer(other.access)}).status, 200);
  Pair again = Login("holder.two");
  EXPECT_EQ(srv->Get("/api/v1/users", {Bearer(again.access)}).status, 403);

  // A rename alone changes no right.
  put = srv->Put("/api/v1/roles/" + role, "{\"name\":\"Peran Lain\"}", Super());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Me(again.access), 200);

  // Deleting the role takes its rights from its holders.
  ASSERT_EQ(srv->Delete("/api/v1/roles/" + role, Super()).status, 204);
  EXPECT_EQ(Me(again.access), 401);
  EXPECT_EQ(Me(other.access), 200);
}

// Without Redis no cut-off is kept or checked: the earlier tokens live out
// their time, as revoked ones do.
TEST(SessionsWithoutRedis, NothingIsCut) {
  testsupport::TestServer srv(false);
  auto hash = auth::HashPassword(kPassword);
  ASSERT_TRUE(hash.has_value());
  testsupport::DbExec(srv,
                      "WITH u AS (INSERT INTO users (puskesmas_id, username, email, password_hash, full_name, "
                      "status) VALUES ($1, 'noredis.sessions', 'noredis.sessions@puskesmas.test', $2, 'N', "
                      "'active') RETURNING id) INSERT INTO user_roles (user_id, role_id) SELECT id, $3 FROM u",
                      {kCentre, *hash, kAdminRole});
  auto login = srv.Post("/api/v1/auth/login", "{\"username\":\"noredis.sessions\",\"password\":\"Rahasia#123\"}");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string access = Field(login, "access_token");
  auto id = srv.DB()->Pool->QueryRow(Ctx(), "SELECT id::text FROM users WHERE username = 'noredis.sessions'");
  ASSERT_TRUE(id && *id);
  auto super = testsupport::StaffHeaders(srv.Config(), std::vector<std::string>{"*"},
                                         "11111111-1111-4111-8111-111111111111", kCentre);
  auto put = srv.Put("/api/v1/users/" + std::string((*id)->Text(0)),
                     "{\"role_ids\":[\"" + std::string(kDoctorRole) + "\"]}", super);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(srv.Get("/api/v1/users", {Bearer(access)}).status, 200);
}

// A Redis that stops answering (SIGSTOP) costs the requests no wait once it
// has failed: staff requests answer 500 "Failed to validate token" at once,
// each with at most one exchange, the liveness probe keeps answering, and
// after SIGCONT requests pass again within a few seconds by themselves.
TEST(SessionsRedisStalled, AnswersAtOnceAndRecovers) {
  using Clock = std::chrono::steady_clock;
  testsupport::PrivateRedis redis;  // thawed and stopped however the test ends
  testsupport::TestServer srv(true, [&](config::Config& c) { c.Redis.Port = redis.Port(); });
  const std::vector<std::string> auth = testsupport::StaffHeaders(srv.Config(), std::vector<std::string>{"*"},
                                                                  "11111111-1111-4111-8111-111111111111", kCentre);
  const std::string failed = "{\"success\":false,\"message\":\"Failed to validate token\"}\n";
  auto timed = [&](const std::string& path, const std::vector<std::string>& headers) {
    const auto start = Clock::now();
    HttpResponse res = srv.Get(path, headers);
    return std::make_pair(res, Clock::now() - start);
  };
  ASSERT_EQ(srv.Get("/api/v1/users", auth).status, 200);

  redis.Freeze();
  // The first exchange waits for its time-out (3 s): that is how the stall
  // is found.
  auto [first, first_took] = timed("/api/v1/users", auth);
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, failed);
  EXPECT_LT(first_took, std::chrono::seconds(10));

  // From then on: no request waits for the time-out, whether Redis rests or
  // is tried again (a short probe).
  const uint64_t trips_before = srv.Redis()->RoundTrips();
  const auto from = Clock::now();
  int requests = 0;
  Clock::duration slowest{}, slowest_live{};
  while (Clock::now() - from < std::chrono::milliseconds(3500)) {
    auto [res, took] = timed("/api/v1/users", auth);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, failed);
    slowest = std::max(slowest, took);
    auto [live, live_took] = timed("/health/live", {});
    EXPECT_EQ(live.status, 200);
    slowest_live = std::max(slowest_live, live_took);
    ++requests;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - from).count();
  // Well under the 3 s a waiting request took.
  EXPECT_LT(slowest, std::chrono::milliseconds(1500));
  EXPECT_LT(slowest_live, std::chrono::milliseconds(1500));
  EXPECT_GE(requests, 5);
  // Only a probe a second reached for Redis, not every request.
  EXPECT_LE(srv.Redis()->RoundTrips() - trips_before, static_cast<uint64_t>(elapsed + 2));

  redis.Thaw();
  bool passed = false;
  const auto thawed = Clock::now();
  while (!passed && Clock::now() - thawed < std::chrono::seconds(15)) {
    passed = srv.Get("/api/v1/users", auth).status == 200;
    if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(passed);
  // And it stays up: the next requests need no probe.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(srv.Get("/api/v1/users", auth).status, 200);
}

}  // namespace
