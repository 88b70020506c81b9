// Sessions that end when they should, over real HTTP against the whole
// server, PostgreSQL and Redis: a token verifies in its one spelling only, a
// password change or reset ends the earlier sessions, an administrator's
// change to an account or a role reaches the tokens issued before it, also
// those of logins under way while it lands; a change whose cut cannot be
// stored is refused and changes nothing; a login waiting out its account's
// cut-off holds no turn of the hashing lane.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame/db/postgres.hpp"
#include "frame/db/redis.hpp"
#include "frame/server/server.hpp"
#include "frame/session/sessions.hpp"
#include "platform/auth/password.hpp"
#include "platform/db/db.hpp"
#include "support/api.hpp"
#include "support/free_port.hpp"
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

// Logins looping on a few connections at once until Stop: the token pairs
// they were issued.
class LoginLoop {
 public:
  // login(i) is the login of connection i.
  LoginLoop(int connections, std::function<HttpResponse(int)> login) : login_(std::move(login)) {
    for (int i = 0; i < connections; ++i)
      threads_.emplace_back([this, i] {
        while (!stop_.load()) {
          const auto began = std::chrono::steady_clock::now();
          HttpResponse res = login_(i);
          std::lock_guard lock(mu_);
          ++answered_;
          spans_.emplace_back(began, std::chrono::steady_clock::now());
          if (res.status == 200) issued_.push_back({Field(res, "access_token"), Field(res, "refresh_token")});
        }
      });
  }
  ~LoginLoop() { Stop(); }
  // Ends the loops once the logins in flight have answered.
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::vector<Pair> Issued() {
    std::lock_guard lock(mu_);
    return issued_;
  }
  int Answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // The logins that began before `to` and answered after `from`.
  int Overlapping(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(spans_.begin(), spans_.end(), [&](const auto& s) { return s.first < to && s.second > from; }));
  }

 private:
  std::function<HttpResponse(int)> login_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Pair> issued_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> spans_;
  int answered_ = 0;
  std::vector<std::thread> threads_;
};

// The accounts the tests of a failing session store change, on a server of
// their own, and the changes with what each must and must not do.
class Stores {
 public:
  struct Staff {
    std::string username, id;
    Pair pair;
  };
  struct Portal {
    std::string username, id, code;
    Pair pair;
  };

  explicit Stores(testsupport::TestServer& srv) : srv_(srv) {}

  // An administrator of the seeded centre, signed in.
  Staff Account(const std::string& username) {
    auto hash = auth::HashPassword(kPassword);
    EXPECT_TRUE(hash.has_value());
    Staff s{username,
            testsupport::DbRow(srv_,
                               "WITH u AS (INSERT INTO users (puskesmas_id, username, email, password_hash, "
                               "full_name, status) VALUES ($1, $2::text, $2::text || '@puskesmas.test', $3, 'N', "
                               "'active') RETURNING id) INSERT INTO user_roles (user_id, role_id) "
                               "SELECT id, $4 FROM u RETURNING user_id::text",
                               {kCentre, username, hash.value_or(""), kAdminRole})};
    s.pair = Login(s.username, kPassword);
    return s;
  }
  // A portal account, signed in, with a reset code stored for it.
  Portal Patient(int n) {
    Portal p;
    p.username = "toko" + std::to_string(n);
    char nik[17];
    std::snprintf(nik, sizeof nik, "3273%012d", 9500 + n);
    auto res =
        srv_.Post("/api/v1/patient-portal/register",
                  "{\"nik\":\"" + std::string(nik) + "\",\"full_name\":\"Pasien Toko\",\"birth_date\":\"1990-05-17\"," +
                      "\"phone\":\"0813" + std::to_string(30000000 + n) + "\",\"email\":\"\",\"username\":\"" +
                      p.username + "\",\"password\":\"" + kPortalPassword + "\"}");
    EXPECT_EQ(res.status, 201) << res.body;
    if (res.status != 201) return p;
    p.id = std::string(json::parse(res.body).at("data").at("patient").at("id").as_string());
    p.pair = {Field(res, "access_token"), Field(res, "refresh_token")};
    p.code = "TOKOKODE" + std::to_string(n);
    testsupport::DbExec(srv_,
                        "INSERT INTO patient_password_resets (patient_id, token, expires_at) "
                        "VALUES ($1, $2, NOW() + interval '1 hour')",
                        {p.id, auth::Sha256Hex(p.code)});
    return p;
  }

  Pair Login(const std::string& username, const std::string& password) {
    auto res =
        srv_.Post("/api/v1/auth/login", "{\"username\":" + Quote(username) + ",\"password\":" + Quote(password) + "}");
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return {};
    return {Field(res, "access_token"), Field(res, "refresh_token")};
  }
  HttpResponse Deactivate(const Staff& s) {
    return srv_.Put("/api/v1/users/" + s.id, "{\"status\":\"inactive\"}",
                    testsupport::StaffHeaders(srv_.Config(), std::vector<std::string>{"*"},
                                              "11111111-1111-4111-8111-111111111111", kCentre));
  }
  HttpResponse ChangePassword(const Staff& s) {
    return srv_.Post("/api/v1/auth/change-password",
                     "{\"current_password\":" + Quote(kPassword) + ",\"new_password\":" + Quote(kNewPassword) +
                         ",\"confirm_password\":" + Quote(kNewPassword) + "}",
                     {Bearer(s.pair.access)});
  }
  HttpResponse Reset() {
    return srv_.Post("/api/v1/auth/reset-password",
                     "{\"token\":\"down-reset-token\",\"password\":" + Quote(kNewPassword) +
                         ",\"confirm_password\":" + Quote(kNewPassword) + "}");
  }
  HttpResponse PortalReset(const Portal& p) {
    return srv_.Post("/api/v1/patient-portal/reset-password",
                     "{\"token\":" + Quote(p.code) + ",\"new_password\":\"sandi-baru-77\"}");
  }
  HttpResponse Logout(const Pair& pair) {
    return srv_.Post("/api/v1/auth/logout", "{\"refresh_token\":" + Quote(pair.refresh) + "}", {Bearer(pair.access)});
  }
  HttpResponse PortalLogout(const Pair& pair) {
    return srv_.Post("/api/v1/patient-portal/logout", "", {Bearer(pair.access)});
  }
  long Me(const Pair& pair) { return srv_.Get("/api/v1/auth/me", {Bearer(pair.access)}).status; }
  long PortalMe(const Pair& pair) { return srv_.Get("/api/v1/patient-portal/me", {Bearer(pair.access)}).status; }
  HttpResponse Refresh(const Pair& pair) {
    return srv_.Post("/api/v1/auth/refresh", "{\"refresh_token\":" + Quote(pair.refresh) + "}");
  }

  // The 503 of a change the store did not take.
  static void ExpectRefused(const HttpResponse& res, std::string_view message) {
    EXPECT_EQ(res.status, 503) << res.body;
    EXPECT_EQ(res.Header("retry-after"), "5");
    EXPECT_EQ(res.body, testsupport::FailureBody(std::string(message)));
  }

  std::string StaffHash(const Staff& s) {
    return testsupport::DbRow(srv_, "SELECT password_hash FROM users WHERE id = $1", {s.id});
  }
  std::string PortalState(const Portal& p) {
    return testsupport::DbRow(srv_,
                              "SELECT p.password_hash || ' ' || (SELECT count(*) FROM patient_password_resets r "
                              "WHERE r.patient_id = p.id AND r.used_at IS NULL) || ' ' || (SELECT count(*) FROM "
                              "patient_refresh_tokens t WHERE t.patient_id = p.id AND t.revoked_at IS NULL) "
                              "FROM patients p WHERE p.id = $1",
                              {p.id});
  }

  // Both resets refused, nothing changed.
  void RefusedResets(const Staff& c, const Portal& p) {
    const std::string staff = StaffHash(c), portal = PortalState(p);
    {
      SCOPED_TRACE("staff reset");
      ExpectRefused(Reset(), session::kCutNotStored);
    }
    {
      SCOPED_TRACE("portal reset");
      ExpectRefused(PortalReset(p), session::kCutNotStored);
    }
    EXPECT_EQ(StaffHash(c), staff);
    EXPECT_EQ(PortalState(p), portal);
  }

  // Every change refused, nothing changed.
  void RefusedAll(const Staff& a, const Staff& b, const Staff& c, const Portal& p) {
    const std::string hash = StaffHash(a);
    {
      SCOPED_TRACE("password change");
      ExpectRefused(ChangePassword(a), session::kCutNotStored);
      EXPECT_EQ(StaffHash(a), hash);
    }
    RefusedResets(c, p);
    {
      SCOPED_TRACE("deactivation");
      ExpectRefused(Deactivate(b), session::kCutNotStored);
      EXPECT_EQ(testsupport::DbRow(srv_, "SELECT status FROM users WHERE id = $1", {b.id}), "active");
    }
    {
      SCOPED_TRACE("logout");
      ExpectRefused(Logout(a.pair), session::kLogoutNotStored);
      EXPECT_EQ(Me(a.pair), 200);
      ExpectRefused(PortalLogout(p.pair), session::kLogoutNotStored);
      EXPECT_EQ(PortalMe(p.pair), 200);
    }
    {
      SCOPED_TRACE("refresh");
      ExpectRefused(Refresh(a.pair), session::kRefreshNotStored);
    }
  }

  // Every change works and ends what it ends.
  // (A write that timed out may still be stored once Redis answers again:
  // a cut then ends sessions of a change that did not happen, never the
  // other way round. So the earlier tokens are not looked at here.)
  void WorkAndCut(const Staff& a, const Staff& b, const Staff& c, const Portal& p, bool with_logout) {
    // The old password still signs in: the refused change stored nothing.
    const Pair a2 = Login(a.username, kPassword);
    Staff changing = a;
    changing.pair = a2;
    EXPECT_EQ(ChangePassword(changing).status, 200);
    EXPECT_EQ(Refresh(a2).status, 401);
    EXPECT_EQ(Deactivate(b).status, 200);
    EXPECT_EQ(Me(b.pair), 401);
    EXPECT_EQ(Reset().status, 200);
    EXPECT_EQ(Me(c.pair), 401);
    EXPECT_EQ(PortalReset(p).status, 200);
    EXPECT_EQ(PortalMe(p.pair), 401);
    if (!with_logout) return;
    Pair in = Login(a.username, kNewPassword);
    EXPECT_EQ(Logout(in).status, 200);
    EXPECT_EQ(Me(in), 401);
  }

 private:
  testsupport::TestServer& srv_;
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

// Until pred holds, or about 20 s.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Two overlapping edits of a doctor's roles: A makes the account an
// administrator; B makes it a doctor again, having read the account before A
// committed (the doctor's role row, held from a test connection, stops B
// after that read). A login L between them is issued what the account then
// holds. Once B has answered, the account is a doctor, and no token of L
// reads what only an administrator may.
TEST_F(SessionsTest, OverlappingRoleEditsEndTheUndoneRole) {
  const std::string users = "/api/v1/users";
  const std::string id = MakeUser("overlap.user", kDoctorRole);
  // Sessions of this database waiting for a lock.
  auto LockWaiters = [] {
    auto row = srv->DB()->Pool->QueryRow(
        Ctx(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
    return row && *row ? (*row)->Get<int64_t>(0) : -1;
  };
  auto held = srv->DB()->Pool->Begin(Ctx());
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_TRUE(held->Exec(Ctx(), "SELECT id FROM roles WHERE id = $1::uuid FOR UPDATE", std::string(kDoctorRole)));
  const int64_t idle = LockWaiters();
  HttpResponse a, b;
  std::thread second(
      [&] { b = srv->Put(users + "/" + id, "{\"role_ids\":[\"" + std::string(kDoctorRole) + "\"]}", Super()); });
  ASSERT_TRUE(Eventually([&] { return LockWaiters() > idle; }));
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    a = srv->Put(users + "/" + id, "{\"role_ids\":[\"" + std::string(kAdminRole) + "\"]}", Super());
    first_done = true;
  });
  // A answers, or waits for the role too.
  ASSERT_TRUE(Eventually([&] { return first_done.load() || LockWaiters() > idle + 1; }));
  const Pair l = Login("overlap.user");
  ASSERT_TRUE(held->Commit(Ctx()));
  first.join();
  second.join();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  auto roles = srv->DB()->Pool->Select<std::string>(
      Ctx(), "SELECT r.code FROM roles r JOIN user_roles ur ON ur.role_id = r.id WHERE ur.user_id = $1::uuid", id);
  ASSERT_TRUE(roles);
  if (*roles == std::vector<std::string>{"doctor"}) {
    EXPECT_NE(srv->Get(users, {Bearer(l.access)}).status, 200);
    auto renewed = Refresh(l.refresh);
    if (renewed.status == 200) {
      EXPECT_NE(srv->Get(users, {Bearer(Field(renewed, "access_token"))}).status, 200);
    }
  }
  const Pair after = Login("overlap.user");
  EXPECT_EQ(srv->Get(users, {Bearer(after.access)}).status, *roles == std::vector<std::string>{"doctor"} ? 403 : 200);
}

// Logins with the old password loop on three connections while a change
// that ends the account's sessions lands. Once the change has answered, no
// token any of those logins was issued passes where the change ends it:
// after a deactivation, a deletion or a reset neither the access token (on
// a read) nor the refresh token; after a change of the account's roles or
// of its role's permissions no token keeps the old rights; after a password
// change no refresh token (the access tokens live out their time, as the
// change says). A login with the current secret works at once. Logins were
// under way while the changes ran: that is what the table is for.
TEST_F(SessionsTest, LoginsUnderWayWhenTheCutLands) {
  // What the change ends of the earlier tokens.
  enum class Ends { kEverything, kOldRights, kRefresh };
  struct Case {
    const char* name;
    Ends ends;
    // Makes the change; own is a pair the account had before the logins.
    std::function<HttpResponse(const std::string& id, const Pair& own)> change;
    const char* password_after;     // null: the account cannot sign in after it
    std::string role = kAdminRole;  // the account's
  };
  const std::string users = "/api/v1/users/";
  // A role of the centre that reads the staff accounts, for the change of
  // its permissions.
  auto perm = srv->DB()->Pool->QueryRow(Ctx(), "SELECT id::text FROM permissions WHERE code = 'users:read'");
  ASSERT_TRUE(perm && *perm);
  auto made = srv->Post("/api/v1/roles",
                        "{\"code\":\"pembaca_balapan\",\"name\":\"Pembaca Balapan\",\"permission_ids\":[\"" +
                            std::string((*perm)->Text(0)) + "\"]}",
                        Super());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string reader = Field(made, "id");
  const Case cases[] = {
      {"deactivation", Ends::kEverything,
       [&](const std::string& id, const Pair&) { return srv->Put(users + id, "{\"status\":\"inactive\"}", Super()); },
       nullptr},
      {"deletion", Ends::kEverything,
       [&](const std::string& id, const Pair&) { return srv->Delete(users + id, Super()); }, nullptr},
      {"role change", Ends::kOldRights,
       [&](const std::string& id, const Pair&) {
         return srv->Put(users + id, "{\"role_ids\":[\"" + std::string(kDoctorRole) + "\"]}", Super());
       },
       kPassword},
      {"password change", Ends::kRefresh,
       [&](const std::string&, const Pair& own) {
         return srv->Post("/api/v1/auth/change-password",
                          "{\"current_password\":" + Quote(kPassword) + ",\"new_password\":" + Quote(kNewPassword) +
                              ",\"confirm_password\":" + Quote(kNewPassword) + "}",
                          {Bearer(own.access)});
       },
       kNewPassword},
      {"reset", Ends::kEverything,
       [&](const std::string& id, const Pair&) {
         EXPECT_TRUE(srv->Redis()->SetPasswordResetToken(Ctx(), "race-reset-" + id, id));
         return srv->Post("/api/v1/auth/reset-password", "{\"token\":" + Quote("race-reset-" + id) +
                                                             ",\"password\":" + Quote(kNewPassword) +
                                                             ",\"confirm_password\":" + Quote(kNewPassword) + "}");
       },
       kNewPassword},
      {"role's permissions", Ends::kOldRights,
       [&](const std::string&, const Pair&) {
         return srv->Put("/api/v1/roles/" + reader, "{\"permission_ids\":[]}", Super());
       },
       kPassword, reader},
  };
  int n = 0, under_way = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string username = "race.staff" + std::to_string(++n);
    const std::string id = MakeUser(username, c.role);
    const Pair own = Login(username);
    LoginLoop loop(3, [&](int) {
      return srv->Post("/api/v1/auth/login",
                       "{\"username\":" + Quote(username) + ",\"password\":" + Quote(kPassword) + "}");
    });
    // Some logins answered, some under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto from = std::chrono::steady_clock::now();
    HttpResponse changed = c.change(id, own);
    under_way += loop.Overlapping(from, std::chrono::steady_clock::now());
    loop.Stop();
    ASSERT_LT(changed.status, 300) << changed.body;
    const auto issued = loop.Issued();
    EXPECT_GE(loop.Answered(), 3);
    for (const Pair& p : issued) {
      switch (c.ends) {
        case Ends::kEverything:
          EXPECT_EQ(Me(p.access), 401);
          EXPECT_EQ(Refresh(p.refresh).status, 401);
          break;
        case Ends::kOldRights: {
          // Refused, or signed after the change with the rights it gave.
          EXPECT_NE(srv->Get("/api/v1/users", {Bearer(p.access)}).status, 200);
          auto renewed = Refresh(p.refresh);
          if (renewed.status == 200) {
            EXPECT_NE(srv->Get("/api/v1/users", {Bearer(Field(renewed, "access_token"))}).status, 200);
          } else {
            EXPECT_EQ(renewed.status, 401);
          }
          break;
        }
        case Ends::kRefresh:
          EXPECT_EQ(Refresh(p.refresh).status, 401);
          break;
      }
    }
    if (!c.password_after) continue;
    Pair fresh = Login(username, c.password_after);
    EXPECT_EQ(Me(fresh.access), 200);
    EXPECT_EQ(Refresh(fresh.refresh).status, 200);
  }
  std::printf("staff: %d logins under way while a change ran\n", under_way);
  EXPECT_GE(under_way, 3);
}

// The portal likewise: logins with the old password loop while the
// account's password is changed or reset. After the change no refresh token
// of theirs refreshes; after the reset neither token passes. A login with
// the new password works at once.
TEST_F(SessionsTest, PortalLoginsUnderWayWhenTheCutLands) {
  struct Case {
    const char* name;
    bool ends_access;
    std::function<HttpResponse(const std::string& patient, const Pair& own, const std::string& password)> change;
  };
  const Case cases[] = {
      {"password change", false,
       [](const std::string&, const Pair& own, const std::string& password) {
         return srv->Post(
             "/api/v1/patient-portal/change-password",
             "{\"current_password\":" + Quote(kPortalPassword) + ",\"new_password\":" + Quote(password) + "}",
             {Bearer(own.access)});
       }},
      {"reset", true,
       [](const std::string& patient, const Pair&, const std::string& password) {
         testsupport::DbExec(*srv,
                             "INSERT INTO patient_password_resets (patient_id, token, expires_at) "
                             "VALUES ($1, $2, NOW() + interval '1 hour')",
                             {patient, auth::Sha256Hex("RACE" + patient)});
         return srv->Post("/api/v1/patient-portal/reset-password",
                          "{\"token\":" + Quote("RACE" + patient) + ",\"new_password\":" + Quote(password) + "}");
       }},
  };
  int n = 40, under_way = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patient;
    const Pair own = RegisterPatient(++n, &patient);
    const std::string username = "sesi" + std::to_string(n), password = "sandi-baru-" + std::to_string(n);
    LoginLoop loop(3, [&](int) {
      return srv->Post("/api/v1/patient-portal/login",
                       "{\"identifier\":" + Quote(username) + ",\"password\":" + Quote(kPortalPassword) + "}");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto from = std::chrono::steady_clock::now();
    HttpResponse changed = c.change(patient, own, password);
    under_way += loop.Overlapping(from, std::chrono::steady_clock::now());
    loop.Stop();
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_GE(loop.Answered(), 3);
    for (const Pair& p : loop.Issued()) {
      if (c.ends_access) {
        EXPECT_EQ(PortalMe(p.access), 401);
      }
      EXPECT_EQ(PortalRefresh(p.refresh).status, 401);
    }
    Pair fresh = PortalLogin(username, password);
    EXPECT_EQ(PortalMe(fresh.access), 200);
    EXPECT_EQ(PortalRefresh(fresh.refresh).status, 200);
  }
  std::printf("portal: %d logins under way while a change ran\n", under_way);
  EXPECT_GE(under_way, 2);
}

// A login of an account whose cut-off lies in the coming second waits for
// it without a turn of the hashing lane: while 28 such logins loop (from
// four addresses; the account is cut a few times a second), another
// account's login from a fifth address takes about as long as when the lane
// is idle (within twice, a generous bound for a shared machine). The waiting
// account's password hash is a cheap one, so that what its logins take of
// the lane is the turns they would hold while they wait, not the hashing.
TEST_F(SessionsTest, CutoffWaitHoldsNoHashingTurn) {
  using Clock = std::chrono::steady_clock;
  const std::string waiting = MakeUser("turn.waiting", kAdminRole);
  auto cheap = auth::HashPasswordWithConfig(kPassword, auth::PasswordConfig{8, 1, 1});
  ASSERT_TRUE(cheap.has_value());
  testsupport::DbExec(*srv, "UPDATE users SET password_hash = $1 WHERE id = $2", {*cheap, waiting});
  MakeUser("turn.other", kAdminRole);
  auto median_login = [] {
    std::vector<double> took;
    for (int i = 0; i < 7; ++i) {
      const auto start = Clock::now();
      auto res = srv->Post("/api/v1/auth/login", "{\"username\":\"turn.other\",\"password\":" + Quote(kPassword) + "}",
                           {"X-Forwarded-For: 10.77.0.9"});
      took.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      EXPECT_EQ(res.status, 200) << res.body;
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
  };
  const double idle = median_login();

  std::atomic<bool> stop{false};
  std::thread cutter([&] {
    while (!stop.load()) {
      EXPECT_TRUE(srv->Redis()->CutTokens(Ctx(), waiting, database::RedisDB::TokenCut::kAll, std::chrono::hours(1)));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  double loaded = 0;
  int answered = 0;
  server::HashLane::Figures lane;
  {
    LoginLoop loop(28, [](int i) {
      return srv->Post("/api/v1/auth/login", "{\"username\":\"turn.waiting\",\"password\":" + Quote(kPassword) + "}",
                       {"X-Forwarded-For: 10.77.0." + std::to_string(1 + i % 4)});
    });
    // Every one of them under way: hashed, or waiting out the cut-off.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    lane = srv->Server().HashingLane();
    loaded = median_login();
    loop.Stop();
    answered = loop.Answered();
  }
  stop = true;
  cutter.join();
  std::printf(
      "login of another account: %.3f s idle, %.3f s under 28 logins waiting out a cut-off (%d answered; the lane's "
      "%zu threads, %zu waiting)\n",
      idle, loaded, answered, lane.threads, lane.waiting);
  EXPECT_GE(answered, 28);
  EXPECT_LT(loaded, 2 * idle);
}

// A Redis that refuses writes (full: maxmemory 1 with noeviction, as a
// read-only or failing-over one does) still answers the token checks, but
// takes no cut and no revocation: a password change, a staff and a portal
// reset and a deactivation answer 503 with Retry-After and change nothing,
// and so do a logout and a refresh (the session stays open, the refresh
// token usable). Once Redis takes writes again each works and cuts.
TEST(SessionsStoreRefusingWrites, ChangesAnswer503AndChangeNothing) {
  testsupport::PrivateRedis redis;
  testsupport::TestServer srv(true, [&](config::Config& c) { c.Redis.Port = redis.Port(); });
  auto cli = [&](const std::string& args) {
    const std::string cmd = "redis-cli -p " + std::to_string(redis.Port()) + " " + args + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  Stores stores(srv);
  auto a = stores.Account("down.change"), b = stores.Account("down.inactive"), c = stores.Account("down.reset");
  auto p = stores.Patient(1);
  ASSERT_TRUE(srv.Redis()->SetPasswordResetToken(Ctx(), "down-reset-token", c.id));

  cli("CONFIG SET maxmemory-policy noeviction");
  cli("CONFIG SET maxmemory 1");
  stores.RefusedAll(a, b, c, p);

  cli("CONFIG SET maxmemory 0");
  // The refresh refused left the token usable, the logout the session open.
  auto renewed = stores.Refresh(a.pair);
  EXPECT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(stores.Me(a.pair), 200);
  stores.WorkAndCut(a, b, c, p, /*with_logout=*/true);
}

// A Redis that stopped answering (SIGSTOP) likewise: the staff and the
// portal reset answer 503 and change nothing; so do a deactivation and a
// password change whose cut meets the stalled Redis (the test holds the
// account's row until Redis is frozen, so that the request passes its token
// check first). A logout cannot get that far: its token check answers the
// gate's 500 then. Once Redis answers again each works and cuts.
TEST(SessionsStoreStalled, ChangesAnswer503AndChangeNothing) {
  testsupport::PrivateRedis redis;
  testsupport::TestServer srv(true, [&](config::Config& c) { c.Redis.Port = redis.Port(); });
  Stores stores(srv);
  auto a = stores.Account("stall.change"), b = stores.Account("stall.inactive"), c = stores.Account("stall.reset");
  auto p = stores.Patient(2);
  ASSERT_TRUE(srv.Redis()->SetPasswordResetToken(Ctx(), "down-reset-token", c.id));
  auto healthy = [&] {
    for (int i = 0; i < 150; ++i) {
      if (srv.Get("/api/v1/auth/me", {Bearer(a.pair.access)}).status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };

  // The request waits on the account's row, Redis stops, the row is let go.
  auto frozen_at_the_cut = [&](const std::string& account, const std::function<HttpResponse()>& request) {
    auto held = srv.DB()->Pool->Begin(Ctx());
    EXPECT_TRUE(held);
    if (!held) return HttpResponse{};
    EXPECT_TRUE(
        held->Exec(Ctx(), "SELECT 1 FROM users WHERE id = $1 FOR UPDATE", platform::Uuid::Parse(account).value()));
    HttpResponse res;
    std::thread t([&] { res = request(); });
    bool waits = false;
    for (int i = 0; i < 200 && !waits; ++i) {
      waits = testsupport::DbText(srv,
                                  "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                  "AND wait_event_type = 'Lock'") != "0";
      if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(waits);
    redis.Freeze();
    EXPECT_TRUE(held->Rollback());
    t.join();
    redis.Thaw();
    EXPECT_TRUE(healthy());
    return res;
  };
  stores.ExpectRefused(frozen_at_the_cut(b.id, [&] { return stores.Deactivate(b); }), session::kCutNotStored);
  EXPECT_EQ(testsupport::DbRow(srv, "SELECT status FROM users WHERE id = $1", {b.id}), "active");
  const std::string hash_before = testsupport::DbRow(srv, "SELECT password_hash FROM users WHERE id = $1", {a.id});
  stores.ExpectRefused(frozen_at_the_cut(a.id, [&] { return stores.ChangePassword(a); }), session::kCutNotStored);
  EXPECT_EQ(testsupport::DbRow(srv, "SELECT password_hash FROM users WHERE id = $1", {a.id}), hash_before);

  redis.Freeze();
  stores.RefusedResets(c, p);
  redis.Thaw();
  ASSERT_TRUE(healthy());
  stores.WorkAndCut(a, b, c, p, /*with_logout=*/false);
}

// A Redis that does not answer at start-up is an outage like one that
// begins later, not a server without sessions: while nothing listens on its
// port, the staff and the portal reset answer 503 with Retry-After and change
// nothing; a logout, a password change and a deactivation are refused at
// their token check (the gate's 500, as in any outage), and so is a refresh:
// the password stays, the account stays active, the session stays open.
// Once a Redis answers on that port (after the second the client leaves it
// alone) each works and cuts: the tokens issued before no longer pass.
TEST(SessionsRedisDownAtStart, AnOutageUntilRedisAnswersThenEachChangeCuts) {
  using Clock = std::chrono::steady_clock;
  const int port = testsupport::FreePort();
  testsupport::TestServer srv(testsupport::RedisAtStart::kMayBeDown, [&](config::Config& c) { c.Redis.Port = port; });
  ASSERT_NE(srv.Redis(), nullptr);
  Stores stores(srv);
  auto a = stores.Account("atstart.change"), b = stores.Account("atstart.inactive"),
       c = stores.Account("atstart.reset");
  auto p = stores.Patient(3);
  const std::string gate = "{\"success\":false,\"message\":\"Failed to validate token\"}\n";
  const std::string hash = stores.StaffHash(a);
  {
    SCOPED_TRACE("down");
    stores.RefusedResets(c, p);
    auto logout = stores.Logout(a.pair);
    EXPECT_EQ(logout.status, 500);
    EXPECT_EQ(logout.body, gate);
    auto portal_logout = stores.PortalLogout(p.pair);
    EXPECT_EQ(portal_logout.status, 500);
    EXPECT_EQ(portal_logout.body, gate);
    auto change = stores.ChangePassword(a);
    EXPECT_EQ(change.status, 500);
    EXPECT_EQ(change.body, gate);
    EXPECT_EQ(stores.StaffHash(a), hash);
    auto deactivate = stores.Deactivate(b);
    EXPECT_EQ(deactivate.status, 500);
    EXPECT_EQ(deactivate.body, gate);
    EXPECT_EQ(testsupport::DbRow(srv, "SELECT status FROM users WHERE id = $1", {b.id}), "active");
    auto refresh = stores.Refresh(a.pair);
    EXPECT_EQ(refresh.status, 500);
    EXPECT_EQ(refresh.body,
              "{\"success\":false,\"message\":\"Failed to validate token\",\"errors\":[{\"code\":"
              "\"INTERNAL_ERROR\",\"message\":\"Failed to validate token\"}]}\n");
  }

  testsupport::PrivateRedis redis(port);
  const auto up = Clock::now();
  bool passed = false;
  while (!passed && Clock::now() - up < std::chrono::seconds(15)) {
    passed = stores.Me(a.pair) == 200;
    if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double took = std::chrono::duration<double>(Clock::now() - up).count();
  std::printf("a request passed %.3f s after Redis answered\n", took);
  ASSERT_TRUE(passed);
  // Nothing of the refused changes was stored: the session the logout did
  // not end is open, its refresh token refreshes, the portal's too.
  EXPECT_EQ(stores.PortalMe(p.pair), 200);
  auto renewed = stores.Refresh(a.pair);
  EXPECT_EQ(renewed.status, 200) << renewed.body;
  ASSERT_TRUE(srv.Redis()->SetPasswordResetToken(Ctx(), "down-reset-token", c.id));
  stores.WorkAndCut(a, b, c, p, /*with_logout=*/true);
  // The portal's logout ends its session too.
  Stores::Portal q = stores.Patient(4);
  EXPECT_EQ(stores.PortalLogout(q.pair).status, 204);
  EXPECT_EQ(stores.PortalMe(q.pair), 401);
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
