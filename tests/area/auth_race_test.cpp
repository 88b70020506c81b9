// The account flows under concurrent requests, over real HTTP against the
// whole server, PostgreSQL and Redis: one refresh token yields one new pair,
// logins that are refused before a password check answer as before, and
// wrong passwords sent together check no more than the lock allows, on the
// staff side and on the patient portal; of password changes made together
// with one current password, and of resets with one token, one goes through.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "frame/db/redis.hpp"
#include "platform/auth/password.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "support/api.hpp"
#include "support/test_server.hpp"

using testsupport::HttpResponse;
using testsupport::TestServer;

namespace {

namespace json = boost::json;

constexpr const char* kCentre = "00000000-0000-4000-8000-000000000001";  // seeded
constexpr const char* kPassword = "Rahasia#123";

using testsupport::Quote;

std::string LoginBody(const std::string& username, const std::string& password) {
  return "{\"username\":" + Quote(username) + ",\"password\":" + Quote(password) + "}";
}

std::string AppErrorBody(const std::string& code, const std::string& message) {
  return "{\"success\":false,\"message\":" + Quote(message) + ",\"errors\":[{\"code\":\"" + code +
         "\",\"message\":" + Quote(message) + "}]}\n";
}

// The concurrent logins of these tests come from one address and wait their
// turns in the hashing lane, whose wait counts in the time limit: on a
// sanitizer build with busy cores sixty of them need more than a server's
// usual 15 s (two minutes, as the test server has by default; said here, as
// these tests stand on it).
void LongTimeLimit(config::Config& c) { c.Server.WriteTimeout = std::chrono::minutes(2); }

// The same request from n threads released at once; the answers in thread order.
std::vector<HttpResponse> AllAtOnce(const TestServer& srv, int n, const std::string& path, const std::string& body) {
  std::vector<HttpResponse> out(n);
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      out[i] = srv.Post(path, body);
    });
  for (auto& t : threads) t.join();
  return out;
}

// A user of the seeded centre with the doctor role; gives the id.
std::string CreateUser(TestServer& srv, const std::string& username, const std::string& status = "active") {
  auto hash = auth::HashPassword(kPassword);
  EXPECT_TRUE(hash.has_value());
  auto ctx = platform::Context::Background();
  auto row = srv.DB()->Pool->QueryRow(*ctx,
                                      "INSERT INTO users (puskesmas_id, username, email, password_hash, full_name, "
                                      "status) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id::text",
                                      std::string(kCentre), username, username + "@puskesmas.test", *hash,
                                      "Pengguna " + username, status);
  EXPECT_TRUE(row && *row);
  std::string id((*row)->Text(0));
  auto link = srv.DB()->Pool->Exec(
      *ctx, "INSERT INTO user_roles (user_id, role_id) SELECT $1::uuid, id FROM roles WHERE code = 'doctor'", id);
  EXPECT_TRUE(link.has_value());
  return id;
}

TEST(AuthRace, ConcurrentRefreshesWithOneTokenGiveOnePair) {
  TestServer srv(true, LongTimeLimit);
  CreateUser(srv, "race.user");
  auto login = srv.Post("/api/v1/auth/login", LoginBody("race.user", kPassword));
  ASSERT_EQ(login.status, 200) << login.body;
  std::string refresh(json::parse(login.body).at("data").at("refresh_token").as_string());

  auto answers = AllAtOnce(srv, 20, "/api/v1/auth/refresh", "{\"refresh_token\":" + Quote(refresh) + "}");
  int ok = 0;
  std::string next;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++ok;
      next = std::string(json::parse(a.body).at("data").at("refresh_token").as_string());
    } else {
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.body, AppErrorBody("UNAUTHORIZED", "Invalid token"));
    }
  }
  EXPECT_EQ(ok, 1);
  // The token is revoked under the key that logout and authentication read.
  EXPECT_TRUE(srv.Redis()->IsTokenBlacklisted(*platform::Context::Background(), refresh).value_or(false));
  // The one new pair works, once.
  ASSERT_FALSE(next.empty());
  auto again = AllAtOnce(srv, 5, "/api/v1/auth/refresh", "{\"refresh_token\":" + Quote(next) + "}");
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const HttpResponse& a) { return a.status == 200; }), 1);
}

// Refusals that need no stored hash still run a password check against the
// dummy hash; the answers stay as they were. The first check makes the dummy,
// so the first case runs from several threads at once.
TEST(AuthRace, LoginsRefusedBeforeThePasswordCheckAnswerAsBefore) {
  TestServer srv(true, LongTimeLimit);
  std::string locked = CreateUser(srv, "locked.user");
  std::string inactive = CreateUser(srv, "inactive.user", "inactive");
  ASSERT_TRUE(srv.DB()->Pool->Exec(*platform::Context::Background(),
                                   "UPDATE users SET locked_until = NOW() + interval '5 minutes' WHERE id = $1::uuid",
                                   locked));
  const std::string invalid = AppErrorBody("UNAUTHORIZED", "Invalid credentials");
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  std::vector<Case> cases = {
      {"unknown name", LoginBody("nobody.here", kPassword), invalid},
      {"unknown address", LoginBody("nobody@puskesmas.test", kPassword), invalid},
      {"locked, right password", LoginBody("locked.user", kPassword),
       AppErrorBody("UNAUTHORIZED", "Account is temporarily locked. Please try again later.")},
      {"inactive, wrong password", LoginBody("inactive.user", "Salah#Sandi1"),
       AppErrorBody("UNAUTHORIZED", "Account is not active. Please contact administrator.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& a : AllAtOnce(srv, 4, "/api/v1/auth/login", c.body)) {
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.body, c.want);
    }
  }
  // Nothing was counted against the refused accounts.
  auto row = srv.DB()->Pool->QueryRow(*platform::Context::Background(),
                                      "SELECT SUM(failed_login_attempts) FROM users WHERE id IN ($1::uuid, $2::uuid)",
                                      locked, inactive);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Get<int64_t>(0), 0);
}

// The messages of the answers, counted.
std::map<std::string, int> Messages(const std::vector<HttpResponse>& answers) {
  std::map<std::string, int> out;
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 401) << a.body;
    ++out[std::string(json::parse(a.body).at("message").as_string())];
  }
  return out;
}

int64_t Int(const TestServer& srv, const std::string& sql, const std::string& id) {
  auto row = srv.DB()->Pool->QueryRow(*platform::Context::Background(), sql, id);
  EXPECT_TRUE(row && *row) << sql;
  return row && *row ? (*row)->Get<int64_t>(0) : -1;
}

const std::string kInvalid = "Invalid credentials";
const std::string kTooMany = "Too many failed attempts. Account is locked for 15 minutes.";
const std::string kLocked = "Account is temporarily locked. Please try again later.";

// Sixty wrong passwords at once: five are checked (the count shows each
// check), four answer as wrong, the fifth locks, and the rest find the lock
// without a check. Staff accounts and portal accounts alike.
TEST(AuthRace, ConcurrentWrongPasswordsCheckAtMostFive) {
  TestServer srv(true, LongTimeLimit);
  struct Case {
    const char* name;
    std::string path, body, table, id;
  };
  std::string staff = CreateUser(srv, "guess.target");
  auto reg = srv.Post("/api/v1/patient-portal/register",
                      "{\"nik\":\"3273000000000777\",\"full_name\":\"Pasien Tebakan\",\"birth_date\":\"1990-05-17\","
                      "\"phone\":\"081234567777\",\"username\":\"pasientebakan\",\"password\":\"rahasia-pasien-1\"}");
  ASSERT_EQ(reg.status, 201) << reg.body;
  std::string patient(json::parse(reg.body).at("data").at("patient").at("id").as_string());
  const std::vector<Case> cases = {
      {"staff", "/api/v1/auth/login", LoginBody("guess.target", "Salah#Sandi1"), "users", staff},
      {"portal", "/api/v1/patient-portal/login", "{\"identifier\":\"pasientebakan\",\"password\":\"salah-sandi-1\"}",
       "patients", patient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Messages(AllAtOnce(srv, 60, c.path, c.body));
    EXPECT_EQ(got[kInvalid], 4);
    EXPECT_EQ(got[kTooMany], 1);
    EXPECT_EQ(got[kLocked], 55);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(Int(srv, "SELECT failed_login_attempts::bigint FROM " + c.table + " WHERE id = $1::uuid", c.id), 5);
    EXPECT_EQ(Int(srv,
                  "SELECT (locked_until BETWEEN NOW() + interval '14 minutes' AND NOW() + interval '15 minutes')::int "
                  "FROM " +
                      c.table + " WHERE id = $1::uuid",
                  c.id),
              1);
  }
}

// Twenty right passwords of one account at once all log in: five are
// checked at a time and the others wait their turn, none is told the
// account is locked, and the count is 0 after. Staff accounts and portal
// accounts alike.
TEST(AuthRace, ConcurrentRightPasswordsAllLogIn) {
  TestServer srv(true, LongTimeLimit);
  std::string staff = CreateUser(srv, "desk.shared");
  auto reg = srv.Post("/api/v1/patient-portal/register",
                      "{\"nik\":\"3273000000000778\",\"full_name\":\"Pasien Bersama\",\"birth_date\":\"1990-05-17\","
                      "\"phone\":\"081234567778\",\"username\":\"pasienbersama\",\"password\":\"rahasia-pasien-1\"}");
  ASSERT_EQ(reg.status, 201) << reg.body;
  std::string patient(json::parse(reg.body).at("data").at("patient").at("id").as_string());
  struct Case {
    const char* name;
    std::string path, body, table, id;
  };
  const std::vector<Case> cases = {
      {"staff", "/api/v1/auth/login", LoginBody("desk.shared", kPassword), "users", staff},
      {"portal", "/api/v1/patient-portal/login", "{\"identifier\":\"pasienbersama\",\"password\":\"rahasia-pasien-1\"}",
       "patients", patient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = AllAtOnce(srv, 20, c.path, c.body);
    for (const auto& a : answers) EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(
        Int(srv,
            "SELECT (failed_login_attempts = 0 AND locked_until IS NULL)::int FROM " + c.table + " WHERE id = $1::uuid",
            c.id),
        1);
  }
}

// When the lock has run out, one check per lock window: of sixty wrong
// passwords at once only one is checked, and it locks again.
TEST(AuthRace, AfterTheLockOneCheckPerWindow) {
  TestServer srv(true, LongTimeLimit);
  std::string id = CreateUser(srv, "again.target");
  ASSERT_TRUE(srv.DB()->Pool->Exec(*platform::Context::Background(),
                                   "UPDATE users SET failed_login_attempts = 5, "
                                   "locked_until = NOW() - interval '1 second' WHERE id = $1::uuid",
                                   id));
  auto got = Messages(AllAtOnce(srv, 60, "/api/v1/auth/login", LoginBody("again.target", "Salah#Sandi1")));
  EXPECT_EQ(got[kTooMany], 1);
  EXPECT_EQ(got[kLocked], 59);
  EXPECT_EQ(Int(srv, "SELECT failed_login_attempts::bigint FROM users WHERE id = $1::uuid", id), 6);
}

// The right password on the check that reached the threshold logs in and
// lifts the lock that check set; an expired lock from before stays as it was.
TEST(AuthRace, TheRightPasswordGivesTheReservationBack) {
  TestServer srv(true, LongTimeLimit);
  std::string id = CreateUser(srv, "right.target");
  ASSERT_TRUE(srv.DB()->Pool->Exec(*platform::Context::Background(),
                                   "UPDATE users SET failed_login_attempts = 4 WHERE id = $1::uuid", id));
  auto ok = srv.Post("/api/v1/auth/login", LoginBody("right.target", kPassword));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(
      Int(srv, "SELECT (failed_login_attempts = 0 AND locked_until IS NULL)::int FROM users WHERE id = $1::uuid", id),
      1);
  EXPECT_EQ(srv.Post("/api/v1/auth/login", LoginBody("right.target", "Salah#Sandi1")).status, 401);
  EXPECT_EQ(Int(srv, "SELECT failed_login_attempts::bigint FROM users WHERE id = $1::uuid", id), 1);
}

// Each body posted with the headers from its own thread, released at once;
// the answers in body order.
std::vector<HttpResponse> Together(const TestServer& srv, const std::string& path,
                                   const std::vector<std::string>& bodies, const std::vector<std::string>& headers) {
  std::vector<HttpResponse> out(bodies.size());
  std::latch start(static_cast<std::ptrdiff_t>(bodies.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < bodies.size(); ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      out[i] = srv.Post(path, bodies[i], headers);
    });
  for (auto& t : threads) t.join();
  return out;
}

// Two changes with the same current password at once: the one that commits
// first sets its password; the other finds its current password no longer
// right, and nothing of it is stored. Staff and portal accounts alike.
TEST(AuthRace, ConcurrentPasswordChangesKeepOne) {
  TestServer srv(true, LongTimeLimit);
  CreateUser(srv, "change.race");
  auto reg = srv.Post("/api/v1/patient-portal/register",
                      "{\"nik\":\"3273000000000666\",\"full_name\":\"Pasien Ganti\",\"birth_date\":\"1990-05-17\","
                      "\"phone\":\"081234566666\",\"username\":\"pasienganti\",\"password\":\"rahasia-pasien-1\"}");
  ASSERT_EQ(reg.status, 201) << reg.body;
  constexpr int kRounds = 2;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string staff_now = round == 0 ? std::string(kPassword) : "Baru#Sandi" + std::to_string(round - 1);
    const std::string portal_now =
        round == 0 ? std::string("rahasia-pasien-1") : "sandi-ganti-" + std::to_string(round - 1);
    const std::string a = std::to_string(round), b = std::to_string(round) + "b";
    struct Side {
      const char* name;
      std::string login_path, login_body, change_path;
      std::vector<std::string> bodies, passwords;
      std::string refused;
      std::function<std::string(const std::string&)> login;
    };
    auto staff_login = [&](const std::string& pw) { return LoginBody("change.race", pw); };
    auto portal_login = [&](const std::string& pw) {
      return "{\"identifier\":\"pasienganti\",\"password\":" + Quote(pw) + "}";
    };
    auto staff_change = [&](const std::string& next) {
      return "{\"current_password\":" + Quote(staff_now) + ",\"new_password\":" + Quote(next) +
             ",\"confirm_password\":" + Quote(next) + "}";
    };
    auto portal_change = [&](const std::string& next) {
      return "{\"current_password\":" + Quote(portal_now) + ",\"new_password\":" + Quote(next) + "}";
    };
    const std::vector<Side> sides = {
        {"staff",
         "/api/v1/auth/login",
         staff_login(staff_now),
         "/api/v1/auth/change-password",
         {staff_change("Baru#Sandi" + a), staff_change("Baru#Sandi" + b)},
         {"Baru#Sandi" + a, "Baru#Sandi" + b},
         AppErrorBody("VALIDATION_ERROR", "Current password is incorrect"),
         staff_login},
        {"portal",
         "/api/v1/patient-portal/login",
         portal_login(portal_now),
         "/api/v1/patient-portal/change-password",
         {portal_change("sandi-ganti-" + a), portal_change("sandi-ganti-" + b)},
         {"sandi-ganti-" + a, "sandi-ganti-" + b},
         "",
         portal_login},
    };
    for (const auto& side : sides) {
      SCOPED_TRACE(side.name);
      auto in = srv.Post(side.login_path, side.login_body);
      ASSERT_EQ(in.status, 200) << in.body;
      const std::string token(json::parse(in.body).at("data").at("access_token").as_string());
      auto got = Together(srv, side.change_path, side.bodies, {"Authorization: Bearer " + token});
      int ok = 0;
      size_t winner = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].status == 200) {
          ++ok;
          winner = i;
        } else if (!side.refused.empty()) {
          EXPECT_EQ(got[i].body, side.refused);
        } else {
          EXPECT_EQ(got[i].status, 401) << got[i].body;
        }
      }
      ASSERT_EQ(ok, 1) << got[0].body << got[1].body;
      EXPECT_EQ(srv.Post(side.login_path, side.login(side.passwords[1 - winner])).status, 401);
      ASSERT_EQ(srv.Post(side.login_path, side.login(side.passwords[winner])).status, 200);
      // The next round starts from the first body's password.
      if (winner == 1) {
        auto again = srv.Post(side.login_path, side.login(side.passwords[1]));
        const std::string t(json::parse(again.body).at("data").at("access_token").as_string());
        const std::string back = side.passwords[0];
        const std::string body =
            std::string(side.name) == "staff"
                ? "{\"current_password\":" + Quote(side.passwords[1]) + ",\"new_password\":" + Quote(back) +
                      ",\"confirm_password\":" + Quote(back) + "}"
                : "{\"current_password\":" + Quote(side.passwords[1]) + ",\"new_password\":" + Quote(back) + "}";
        ASSERT_EQ(srv.Post(side.change_path, body, {"Authorization: Bearer " + t}).status, 200);
      }
    }
  }
}

// One reset token sent by several resets at once sets one password.
TEST(AuthRace, OneResetTokenResetsOnce) {
  TestServer srv(true, LongTimeLimit);
  std::string id = CreateUser(srv, "reset.race");
  const std::string token = "race-reset-token-0123456789abcdef";
  ASSERT_TRUE(srv.Redis()->SetPasswordResetToken(*platform::Context::Background(), token, id));
  std::vector<std::string> bodies;
  for (int i = 0; i < 6; ++i) {
    const std::string pw = "Reset#Sandi" + std::to_string(i);
    bodies.push_back("{\"token\":" + Quote(token) + ",\"password\":" + Quote(pw) +
                     ",\"confirm_password\":" + Quote(pw) + "}");
  }
  auto got = Together(srv, "/api/v1/auth/reset-password", bodies, {});
  int ok = 0, refused = 0;
  for (const auto& r : got) {
    if (r.status == 200) ++ok;
    if (r.body == AppErrorBody("UNAUTHORIZED", "Invalid or expired reset token")) ++refused;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 5);
  // Exactly one of the passwords is the stored one (checked against the
  // hash: five wrong logins would lock the account before the sixth).
  auto row = srv.DB()->Pool->QueryRow(*platform::Context::Background(),
                                      "SELECT password_hash FROM users WHERE id = $1::uuid", id);
  ASSERT_TRUE(row && *row);
  const std::string hash((*row)->Text(0));
  int matches = 0, winner = -1;
  for (int i = 0; i < 6; ++i) {
    if (!auth::VerifyPassword("Reset#Sandi" + std::to_string(i), hash).value_or(false)) continue;
    ++matches;
    winner = i;
  }
  EXPECT_EQ(matches, 1);
  ASSERT_GE(winner, 0);
  EXPECT_EQ(srv.Post("/api/v1/auth/login", LoginBody("reset.race", "Reset#Sandi" + std::to_string(winner))).status,
            200);
}

}  // namespace
