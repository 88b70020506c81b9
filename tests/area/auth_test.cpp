// The account flows over real HTTP against the whole server, PostgreSQL,
// Redis and a local SMTP server: login and its lock, refresh, logout,
// password change, the reset by mail, "me", and the first administrator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "area/auth/bootstrap.hpp"
#include "cmd/api/areas.hpp"
#include "frame/db/postgres.hpp"
#include "frame/db/redis.hpp"
#include "frame/server/server.hpp"
#include "platform/auth/jwt.hpp"
#include "platform/auth/password.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/log/log.hpp"
#include "platform/mail/sender.hpp"
#include "support/api.hpp"
#include "support/log_lines.hpp"
#include "support/private_redis.hpp"
#include "support/smtp_server.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::HttpResponse;
using testsupport::PrivateRedis;
using testsupport::TestServer;

namespace {

namespace json = boost::json;

// CreateUser places each account in this centre, and the login test expects the same id in the
// token's puskesmas_id and in the "me" answer. The centre's row has to exist before a user is
// inserted.
constexpr const char* kCentre = "00000000-0000-4000-8000-000000000001";  // seeded
// Default password of the accounts CreateUser makes. It has upper and lower case, digits and a
// special character, so a refused login is not caused by its form.
constexpr const char* kPassword = "Rahasia#123";
// Must differ from kPassword: the change and reset tests show success by the old password failing
// and this one working.
constexpr const char* kNewPassword = "Baru!Sekali9";

using testsupport::Data;
using testsupport::Quote;

// The username field also carries an e-mail address in some tests; login accepts either. Quote
// supplies the surrounding quotation marks, so none are written here.
std::string LoginBody(const std::string& username, const std::string& password) {
  return "{\"username\":" + Quote(username) + ",\"password\":" + Quote(password) + "}";
}

// The envelope of an application error.
std::string AppErrorBody(const std::string& code, const std::string& message) {
  // The message appears twice, at the top and in the single error entry. The closing newline is
  // part of the body, and the case tables use it to tell a whole body from a bare message. The
  // code goes in unquoted by Quote, so it must need no escaping.
  return "{\"success\":false,\"message\":" + Quote(message) + ",\"errors\":[{\"code\":\"" + code +
         "\",\"message\":" + Quote(message) + "}]}\n";
}

// Throws when the body is not JSON or has no string "message", which GoogleTest reports as a
// failure of the test. The text is copied because the parsed value ends with this function.
std::string Message(const HttpResponse& res) {
  auto v = json::parse(res.body);
  return std::string(v.as_object().at("message").as_string());
}

// Built on the first call and kept in a static, so the returned reference stays valid for all the
// tests of this program.
const platform::Context& Ctx() {
  static auto ctx = platform::Context::Background();
  return *ctx;
}

// ASSERT_TRUE returns from this helper only, not from the calling test, so the test goes on after
// a failed statement. It also requires the helper to return void.
void Exec(TestServer& srv, const std::string& sql) {
  auto r = srv.DB()->Pool->Exec(Ctx(), sql);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Two levels are
// checked, the query itself and the presence of a row; if either is missing the result is -1,
// which no counter or COUNT(*) expected here can equal.
int64_t Int(TestServer& srv, const std::string& sql) {
  auto row = srv.DB()->Pool->QueryRow(Ctx(), sql);
  EXPECT_TRUE(row.has_value() && row->has_value()) << sql;
  return row && *row ? (*row)->Get<int64_t>(0) : -1;
}

// Gives false when the query fails or finds no row. Callers therefore phrase the condition so that
// true is the expected result, such as "locked_until IS NULL", and a failed query cannot pass for
// success.
bool Bool(TestServer& srv, const std::string& sql) {
  auto row = srv.DB()->Pool->QueryRow(Ctx(), sql);
  EXPECT_TRUE(row.has_value() && row->has_value()) << sql;
  return row && *row && (*row)->Get<bool>(0);
}

// A user of the seeded centre, made directly in the tables, with the given
// system role (none when empty). Gives the id.
std::string CreateUser(TestServer& srv, const std::string& username, const std::string& email,
                       const std::string& password = kPassword, const std::string& status = "active",
                       const std::string& role = "doctor") {
  // The stored value must be a real hash of the given password, because the tests then log in
  // through the server, which verifies against this column.
  auto hash = auth::HashPassword(password);
  EXPECT_TRUE(hash.has_value());
  // The failure counter, lock time and last login are not listed, so they start with the table's
  // defaults. The lock test counts on that: four failures give exactly 4, with no lock time.
  auto row = srv.DB()->Pool->QueryRow(Ctx(),
                                      "INSERT INTO users (puskesmas_id, username, email, password_hash, full_name, "
                                      "status) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                                      std::string(kCentre), username, email, *hash, "Pengguna " + username, status);
  EXPECT_TRUE(row.has_value() && row->has_value()) << (row ? "" : row.error().Text());
  std::string id = std::string((*row)->Text(0));
  // INSERT from SELECT adds one link for each matching system role. A code that matches none adds
  // nothing and is still no error, so the name passed must be that of an existing system role.
  if (!role.empty()) {
    auto link = srv.DB()->Pool->Exec(
        Ctx(), "INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles WHERE code = $2 AND is_system", id,
        role);
    EXPECT_TRUE(link.has_value());
  }
  return id;
}

// Starts with a space and contains FROM, so it is appended straight to the column: "SELECT status"
// + Where(id) becomes "SELECT status FROM users WHERE id = '...'". The id goes into the SQL text
// as is; callers pass what CreateUser returned.
std::string Where(const std::string& id) { return " FROM users WHERE id = '" + id + "'"; }

// Sets columns of one user directly.
void SetUser(TestServer& srv, const std::string& id, const std::string& assignments) {
  // The assignments are raw SQL, which lets a test move a time relative to the database clock,
  // such as "locked_until = NOW() - interval '1 second'", instead of waiting for it.
  Exec(srv, "UPDATE users SET " + assignments + " WHERE id = '" + id + "'");
}

// The server is started once for the suite and shared by its tests, so each test that needs
// accounts creates them under names of its own. Tests that need different settings or no Redis
// stay outside this fixture and build their own TestServer.
class AuthTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() {
    StartServer([](config::Config& c) { c.App.Debug = true; });
  }

  // Returns the answer unchecked, so it serves for refused and accepted logins alike. A wrong
  // password sent through it really counts on the account.
  static HttpResponse Login(const std::string& username, const std::string& password) {
    return srv->Post("/api/v1/auth/login", LoginBody(username, password));
  }
  // The token travels in the body and no Authorization header is sent. That lets a test offer
  // something other than a refresh token here, such as an access token.
  static HttpResponse Refresh(const std::string& token) {
    return srv->Post("/api/v1/auth/refresh", "{\"refresh_token\":" + Quote(token) + "}");
  }
};

TEST_F(AuthTest, RoutesAndMethods) {
  const std::string not_allowed = "{\"success\":false,\"message\":\"Method not allowed\"}\n";
  // Signed with the running server's own settings, so the server accepts it without any login or
  // user row.
  std::string token = testsupport::StaffToken(srv->Config(), std::vector<std::string>{"*"});
  EXPECT_EQ(srv->Get("/api/v1/auth/login").body, not_allowed);
  // The same wrong method is sent without and with a token. Equal answers show that the method is
  // judged before authentication; otherwise the first would complain of the missing header.
  EXPECT_EQ(srv->Post("/api/v1/auth/me", "").body, not_allowed);
  EXPECT_EQ(srv->Post("/api/v1/auth/me", "", {Bearer(token)}).body, not_allowed);
  // The open routes need no token; the staff routes do.
  EXPECT_EQ(srv->Post("/api/v1/auth/login", LoginBody("nobody.at.all", kPassword)).status, 401);
  // An empty object would not be a valid password change, yet the answer is about the header:
  // authentication comes before the body is looked at.
  for (const char* path : {"/api/v1/auth/logout", "/api/v1/auth/change-password"})
    EXPECT_EQ(srv->Post(path, "{}").body, "{\"success\":false,\"message\":\"Missing authorization header\"}\n");
  EXPECT_EQ(srv->Get("/api/v1/auth/me").status, 401);
}

TEST_F(AuthTest, FifthFailureLocksUntilTheLockRunsOut) {
  std::string id = CreateUser(*srv, "lock.user", "lock.user@puskesmas.test");
  const std::string invalid = AppErrorBody("UNAUTHORIZED", "Invalid credentials");
  // The failure that sets the lock has its own text, different from the one given to attempts made
  // while the lock holds. Comparing whole bodies tells the two stages apart.
  const std::string too_many =
      AppErrorBody("UNAUTHORIZED", "Too many failed attempts. Account is locked for 15 minutes.");
  const std::string locked = AppErrorBody("UNAUTHORIZED", "Account is temporarily locked. Please try again later.");

  // Four failures stay below the limit of five, so each gets the same general answer and only the
  // counter moves.
  for (int i = 1; i <= 4; ++i) {
    auto res = Login("lock.user", "Salah#Sandi1");
    EXPECT_EQ(res.status, 401) << i;
    EXPECT_EQ(res.body, invalid) << i;
  }
  EXPECT_EQ(Int(*srv, "SELECT failed_login_attempts" + Where(id)), 4);
  EXPECT_TRUE(Bool(*srv, "SELECT locked_until IS NULL" + Where(id)));

  // This failure takes the counter from 4 to 5 and sets the lock. The time check below runs a
  // moment later, so slightly less than 15 minutes remain, which falls between 14 and 15.
  auto fifth = Login("lock.user", "Salah#Sandi1");
  EXPECT_EQ(fifth.status, 401);
  EXPECT_EQ(fifth.body, too_many);
  EXPECT_EQ(Int(*srv, "SELECT failed_login_attempts" + Where(id)), 5);
  // Locked for 15 minutes from that failure.
  EXPECT_TRUE(Bool(
      *srv, "SELECT locked_until BETWEEN NOW() + interval '14 minutes' AND NOW() + interval '15 minutes'" + Where(id)));

  // While locked even the right password is refused, and nothing is counted.
  auto right = Login("lock.user", kPassword);
  EXPECT_EQ(right.status, 401);
  EXPECT_EQ(right.body, locked);
  EXPECT_EQ(Login("lock.user", "Salah#Sandi1").body, locked);
  EXPECT_EQ(Int(*srv, "SELECT failed_login_attempts" + Where(id)), 5);

  // The lock runs out; the counter kept its value, so one more failure locks again at once.
  SetUser(*srv, id, "locked_until = NOW() - interval '1 second'");
  // The answer is too_many and not locked, so the password was really checked again. The counter
  // goes from 5 to 6, which shows that the lock applies at five or more and not just at exactly
  // five.
  EXPECT_EQ(Login("lock.user", "Salah#Sandi1").body, too_many);
  EXPECT_EQ(Int(*srv, "SELECT failed_login_attempts" + Where(id)), 6);
  // The failure just before has set a new lock, so the right password is refused again.
  EXPECT_EQ(Login("lock.user", kPassword).body, locked);

  // Run out again: the right password logs in and puts the counter back to 0.
  SetUser(*srv, id, "locked_until = NOW() - interval '1 second'");
  auto ok = Login("lock.user", kPassword);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Message(ok), "Login successful");
  // With the counter back at 0, the failure at the end of this test makes it 1 and gets the
  // general answer. Had it stayed at 6, that failure would have locked the account again.
  EXPECT_EQ(Int(*srv, "SELECT failed_login_attempts" + Where(id)), 0);
  EXPECT_TRUE(Bool(*srv, "SELECT last_login_at IS NOT NULL" + Where(id)));
  // The lock time is left as it was.
  EXPECT_TRUE(Bool(*srv, "SELECT locked_until IS NOT NULL" + Where(id)));
  // And the next failure counts from zero again.
  EXPECT_EQ(Login("lock.user", "Salah#Sandi1").body, invalid);
}

TEST_F(AuthTest, LoginRefusals) {
  std::string inactive = CreateUser(*srv, "inactive.user", "inactive@puskesmas.test", kPassword, "inactive");
  const std::string not_active = AppErrorBody("UNAUTHORIZED", "Account is not active. Please contact administrator.");
  // One refused login. A want that ends in a newline is compared with the whole body; any other is
  // compared with the message alone, since validation answers carry details that are not pinned
  // here.
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string want;  // whole body, or a message
  };
  // The inactive account answers the same for the right and the wrong password, by name or by
  // e-mail, so its status is decided without regard to the password. The last three never reach an
  // account: a body that does not decode gives 400, one that breaks a field rule gives 422.
  std::vector<Case> cases = {
      {"unknown user", LoginBody("nobody.here", kPassword), 401, AppErrorBody("UNAUTHORIZED", "Invalid credentials")},
      {"inactive, right password", LoginBody("inactive.user", kPassword), 401, not_active},
      {"inactive, wrong password", LoginBody("inactive.user", "Salah#Sandi1"), 401, not_active},
      {"inactive by e-mail", LoginBody("inactive@puskesmas.test", "x-Salah#1"), 401, not_active},
      {"malformed body", "{\"username\":", 400, "{\"success\":false,\"message\":\"Invalid request body\"}\n"},
      {"short username", LoginBody("ab", kPassword), 422, "Validation failed"},
      {"short password", LoginBody("someone", "Ab#1"), 422, "Validation failed"},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure message inside the loop, since the line number alone
    // would not tell which case failed.
    SCOPED_TRACE(c.name);
    auto res = srv->Post("/api/v1/auth/login", c.body);
    EXPECT_EQ(res.status, c.status);
    // back() needs a string that is not empty, so each case must give a want.
    if (c.want.back() == '\n') {
      EXPECT_EQ(res.body, c.want);
    } else {
      EXPECT_EQ(Message(res), c.want);
    }
  }
  // An inactive account counts nothing.
  EXPECT_EQ(Int(*srv, "SELECT failed_login_attempts" + Where(inactive)), 0);

  // A locked inactive account answers the lock.
  SetUser(*srv, inactive, "locked_until = NOW() + interval '5 minutes'");
  // The account is now both inactive and locked. Getting the lock's answer shows that the lock is
  // looked at before the status.
  EXPECT_EQ(Login("inactive.user", kPassword).body,
            AppErrorBody("UNAUTHORIZED", "Account is temporarily locked. Please try again later."));
}

// A database that fails is never taken for an unknown name.
TEST_F(AuthTest, LoginWithAFailingDatabaseAnswers500) {
  // With the table gone the lookup fails with an SQL error, instead of succeeding and finding no
  // row. Both use the same unknown name, so only the kind of failure differs from the 401 case in
  // LoginRefusals.
  Exec(*srv, "ALTER TABLE users RENAME TO users_away");
  auto res = Login("nobody.here", kPassword);
  // Put back before the checks, because the other tests of the suite use the same table.
  Exec(*srv, "ALTER TABLE users_away RENAME TO users");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, AppErrorBody("INTERNAL_ERROR", "Internal server error"));
}

TEST_F(AuthTest, LoginAnswerAndMe) {
  std::string id = CreateUser(*srv, "dr.siti", "siti@puskesmas.test");
  auto first = Login("siti@puskesmas.test", kPassword);  // by e-mail address
  ASSERT_EQ(first.status, 200) << first.body;
  // Kept in a variable because "user" below is a reference into it.
  auto data = Data(first);
  EXPECT_EQ(data.at("token_type").as_string(), "Bearer");
  EXPECT_FALSE(data.at("access_token").as_string().empty());
  EXPECT_FALSE(data.at("refresh_token").as_string().empty());
  EXPECT_TRUE(data.contains("access_token_expires_at"));
  EXPECT_TRUE(data.contains("refresh_token_expires_at"));
  const auto& user = data.at("user").as_object();
  EXPECT_EQ(user.at("id").as_string(), id);
  EXPECT_EQ(user.at("username").as_string(), "dr.siti");
  EXPECT_FALSE(user.contains("password_hash"));
  // The answer shows the login time as it was before this login, so the field is left out the
  // first time although the login itself is then recorded.
  EXPECT_FALSE(user.contains("last_login_at"));  // first login
  ASSERT_EQ(user.at("roles").as_array().size(), 1u);
  EXPECT_EQ(user.at("roles").as_array()[0].as_object().at("code").as_string(), "doctor");

  // The token carries the role and permission codes.
  auth::JWTManager m(auth::JWTConfig{srv->Config().JWT.SecretKey, srv->Config().JWT.AccessTokenExpiry,
                                     srv->Config().JWT.RefreshTokenExpiry, srv->Config().JWT.Issuer});
  // The manager is built from the server's own secret and issuer, so it can verify the token as
  // the server would and expose the claims for comparison.
  auto claims = m.ValidateAccessToken(std::string(data.at("access_token").as_string()));
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ((*claims)->user_id, id);
  EXPECT_EQ((*claims)->puskesmas_id, kCentre);
  EXPECT_EQ(std::vector<std::string>((*claims)->roles), std::vector<std::string>{"doctor"});
  EXPECT_FALSE((*claims)->permissions.empty());

  // The second login shows the time of the first.
  auto second = Login("dr.siti", kPassword);
  ASSERT_EQ(second.status, 200);
  EXPECT_TRUE(Data(second).at("user").as_object().contains("last_login_at"));

  // Taken from the second login, while the claims compared below come from the first. The
  // permissions must agree across both.
  std::string access(Data(second).at("access_token").as_string());
  auto me = srv->Get("/api/v1/auth/me", {Bearer(access)});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Message(me), "Current user retrieved");
  auto me_data = Data(me);
  EXPECT_EQ(me_data.at("user").as_object().at("id").as_string(), id);
  std::vector<std::string> perms;
  for (const auto& p : me_data.at("permissions").as_array()) perms.emplace_back(p.as_string());
  // Vectors compare element by element, so "me" must list the permissions in the same order as the
  // token, not merely the same set.
  EXPECT_EQ(perms, std::vector<std::string>((*claims)->permissions));
  ASSERT_TRUE(me_data.contains("puskesmas")) << me.body;
  const auto& centre = me_data.at("puskesmas").as_object();
  EXPECT_EQ(centre.at("id").as_string(), kCentre);
  EXPECT_EQ(centre.at("code").as_string(), "P3273230101");
  EXPECT_FALSE(centre.contains("village_code"));  // the brief form

  // A user without roles: permissions is [].
  CreateUser(*srv, "no.roles", "no.roles@puskesmas.test", kPassword, "active", "");
  // An empty role makes CreateUser skip the link to user_roles. Login still succeeds, so a role is
  // not a condition for signing in.
  auto bare = Login("no.roles", kPassword);
  ASSERT_EQ(bare.status, 200);
  auto me2 = srv->Get("/api/v1/auth/me", {Bearer(std::string(Data(bare).at("access_token").as_string()))});
  ASSERT_EQ(me2.status, 200);
  // Looking in the raw text pins an empty array; null or a missing field would not match.
  EXPECT_NE(me2.body.find("\"permissions\":[]"), std::string::npos) << me2.body;

  // A user of the all-zero centre gets no centre, even when such a row exists.
  Exec(*srv,
       "INSERT INTO puskesmas (id, code, name, type) VALUES ('00000000-0000-0000-0000-000000000000', "
       "'PKM-0', 'Nol', 'Non Rawat Inap') ON CONFLICT DO NOTHING");
  // CreateUser writes kCentre, so the user is made there first and moved afterwards. The login
  // must follow the move, because the token takes its centre from the row.
  std::string zero = CreateUser(*srv, "zero.centre", "zero@puskesmas.test");
  SetUser(*srv, zero, "puskesmas_id = '00000000-0000-0000-0000-000000000000'");
  auto zero_login = Login("zero.centre", kPassword);
  ASSERT_EQ(zero_login.status, 200);
  auto me3 = srv->Get("/api/v1/auth/me", {Bearer(std::string(Data(zero_login).at("access_token").as_string()))});
  ASSERT_EQ(me3.status, 200);
  EXPECT_FALSE(Data(me3).contains("puskesmas")) << me3.body;

  // Without a readable user id in the token.
  for (const char* uid : {"", "not-a-uuid"}) {
    // The token itself is properly signed, only its user id cannot be read. The answer is
    // therefore the short "Unauthorized" form, without the errors list of an application error.
    auto res = srv->Get("/api/v1/auth/me", {Bearer(testsupport::StaffToken(srv->Config(), {}, uid))});
    EXPECT_EQ(res.status, 401) << uid;
    EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Unauthorized\"}\n");
  }
  // A user that does not exist.
  auto ghost = srv->Get("/api/v1/auth/me", {Bearer(testsupport::StaffToken(srv->Config(), {}))});
  EXPECT_EQ(ghost.body, AppErrorBody("NOT_FOUND", "User not found"));
}

// Follows one chain of tokens: each successful refresh uses up the token presented and returns the
// next, so the newest has to be kept for the following step.
TEST_F(AuthTest, RefreshRotatesAndRevokes) {
  std::string id = CreateUser(*srv, "refresh.user", "refresh@puskesmas.test");
  auto login = Login("refresh.user", kPassword);
  ASSERT_EQ(login.status, 200);
  std::string access(Data(login).at("access_token").as_string());
  std::string refresh(Data(login).at("refresh_token").as_string());
  const std::string invalid = AppErrorBody("UNAUTHORIZED", "Invalid token");

  auto r1 = Refresh(refresh);
  ASSERT_EQ(r1.status, 200) << r1.body;
  EXPECT_EQ(Message(r1), "Token refreshed successfully");
  auto d1 = Data(r1);
  // A refresh returns tokens only; the user's details come with login or from "me".
  EXPECT_FALSE(d1.contains("user"));
  EXPECT_EQ(d1.at("token_type").as_string(), "Bearer");
  std::string refresh2(d1.at("refresh_token").as_string());
  EXPECT_NE(refresh2, refresh);

  // The old refresh token is used up; the new one works; the old access token stays valid.
  EXPECT_EQ(Refresh(refresh).body, invalid);
  // Asks Redis directly, so the refusal above is tied to the revocation record. value_or(false)
  // turns a failed lookup into a failed test.
  EXPECT_TRUE(srv->Redis()->IsTokenBlacklisted(Ctx(), refresh).value_or(false));
  EXPECT_EQ(srv->Get("/api/v1/auth/me", {Bearer(access)}).status, 200);
  auto r2 = Refresh(refresh2);
  ASSERT_EQ(r2.status, 200);
  std::string refresh3(Data(r2).at("refresh_token").as_string());

  // Tokens that are not staff refresh tokens.
  auth::JWTManager portal(auth::JWTConfig{srv->Config().JWT.SecretKey, srv->Config().JWT.AccessTokenExpiry,
                                          srv->Config().JWT.RefreshTokenExpiry, "tevrak-patient-portal"});
  // Signed with the server's own secret and for the same user, so signature and id would pass.
  // What sets the pair apart from staff tokens is the issuer.
  auto portal_pair = portal.GenerateTokenPair(id, kCentre, "refresh.user", "", {}, {});
  ASSERT_TRUE(portal_pair.has_value());
  // Each fails for another reason: the access token has the right issuer but the wrong kind, the
  // portal token the right kind but the wrong issuer, and the last is no token at all. The answer
  // does not say which.
  for (const std::string& t : {access, (*portal_pair)->refresh_token, std::string("not.a.token")}) {
    auto res = Refresh(t);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, invalid);
  }
  // A readable object without the field is a validation failure, 422; text that is not JSON is
  // 400.
  EXPECT_EQ(srv->Post("/api/v1/auth/refresh", "{}").status, 422);
  EXPECT_EQ(srv->Post("/api/v1/auth/refresh", "nope").status, 400);

  // A locked account may refresh; an inactive one may not.
  SetUser(*srv, id, "locked_until = NOW() + interval '10 minutes'");
  // The lock guards password attempts, so a session that already exists can go on. This also
  // yields an unused token for the next check.
  auto r3 = Refresh(refresh3);
  ASSERT_EQ(r3.status, 200) << r3.body;
  SetUser(*srv, id, "status = 'inactive'");
  // The token from r3 has never been presented, so the refusal can only come from the status and
  // not from an earlier use.
  EXPECT_EQ(Refresh(std::string(Data(r3).at("refresh_token").as_string())).body,
            AppErrorBody("UNAUTHORIZED", "Account is not active"));
}

TEST_F(AuthTest, LogoutRevokesBothTokens) {
  CreateUser(*srv, "logout.user", "logout@puskesmas.test");
  auto login = Login("logout.user", kPassword);
  ASSERT_EQ(login.status, 200);
  std::string access(Data(login).at("access_token").as_string());
  std::string refresh(Data(login).at("refresh_token").as_string());

  // The two tokens arrive by different ways: the access token in the header, the refresh token in
  // the body. Both are revoked by the one call.
  auto out = srv->Post("/api/v1/auth/logout", "{\"refresh_token\":" + Quote(refresh) + "}", {Bearer(access)});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"success\":true,\"message\":\"Logged out successfully\"}\n");
  // A revoked access token is refused by the authentication in front of the route, in its short
  // form. The revoked refresh token gets the application's envelope and the same "Invalid token"
  // as any other unusable one.
  EXPECT_EQ(srv->Get("/api/v1/auth/me", {Bearer(access)}).body,
            "{\"success\":false,\"message\":\"Token has been revoked\"}\n");
  EXPECT_EQ(Refresh(refresh).body, AppErrorBody("UNAUTHORIZED", "Invalid token"));

  // Without a body, or with a body that does not decode: still 200.
  auto again = Login("logout.user", kPassword);
  std::string access2(Data(again).at("access_token").as_string());
  std::string refresh2(Data(again).at("refresh_token").as_string());
  // Without a body there is no refresh token to revoke, but logging out must still succeed.
  EXPECT_EQ(srv->Post("/api/v1/auth/logout", "", {Bearer(access2)}).status, 200);
  EXPECT_EQ(Refresh(refresh2).status, 200);  // not presented, not revoked
  // A new login is needed because access2 has already been used to log out.
  auto third = Login("logout.user", kPassword);
  EXPECT_EQ(srv->Post("/api/v1/auth/logout", "{oops", {Bearer(std::string(Data(third).at("access_token").as_string()))})
                .status,
            200);
  // Without a token the staff group refuses it.
  EXPECT_EQ(srv->Post("/api/v1/auth/logout", "").body,
            "{\"success\":false,\"message\":\"Missing authorization header\"}\n");
}

TEST_F(AuthTest, ChangePassword) {
  std::string id = CreateUser(*srv, "change.user", "change@puskesmas.test");
  auto login = Login("change.user", kPassword);
  ASSERT_EQ(login.status, 200);
  // The same token serves the whole table and the final change, as a refused change does not end
  // the session.
  std::string bearer = Bearer(std::string(Data(login).at("access_token").as_string()));
  auto body = [](const std::string& cur, const std::string& next, const std::string& confirm) {
    return "{\"current_password\":" + Quote(cur) + ",\"new_password\":" + Quote(next) +
           ",\"confirm_password\":" + Quote(confirm) + "}";
  };
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string want;
  };
  // None of these may change the password: the successful call further down still gives kPassword
  // as the current one. In the second case the password has nine characters with upper case, lower
  // case and a digit, and the backslash alone is not counted as special.
  std::vector<Case> cases = {
      {"wrong current", body("Salah#Sandi1", kNewPassword, kNewPassword), 422,
       AppErrorBody("VALIDATION_ERROR", "Current password is incorrect")},
      // Passes the request rule, refused by the strength check.
      {"backslash only", body(kPassword, "Abcdefg1\\", "Abcdefg1\\"), 422,
       AppErrorBody("VALIDATION_ERROR", "password must contain at least one special character")},
      {"confirmation differs", body(kPassword, kNewPassword, "Lain!Sekali9"), 422, "Validation failed"},
      {"malformed", "[", 400, "Invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = srv->Post("/api/v1/auth/change-password", c.body, {bearer});
    EXPECT_EQ(res.status, c.status);
    if (c.want.back() == '\n') {
      EXPECT_EQ(res.body, c.want);
    } else {
      EXPECT_EQ(Message(res), c.want);
    }
  }
  // A wrong current password does not count towards the lock.
  EXPECT_EQ(Int(*srv, "SELECT failed_login_attempts" + Where(id)), 0);

  // Without a user id: 401 before the body is read.
  auto anon =
      srv->Post("/api/v1/auth/change-password", "{broken", {Bearer(testsupport::StaffToken(srv->Config(), {}, ""))});
  // The body is broken as well, yet the answer is not "Invalid request body" as in the table
  // above, which shows the order of the two checks.
  EXPECT_EQ(anon.body, "{\"success\":false,\"message\":\"Unauthorized\"}\n");

  auto ok = srv->Post("/api/v1/auth/change-password", body(kPassword, kNewPassword, kNewPassword), {bearer});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"success\":true,\"message\":\"Password changed successfully\"}\n");
  EXPECT_TRUE(Bool(*srv, "SELECT password_changed_at IS NOT NULL" + Where(id)));
  // The old password is tried first. It fails once, far below the limit of five, so the login with
  // the new one is not locked out.
  EXPECT_EQ(Login("change.user", kPassword).status, 401);
  EXPECT_EQ(Login("change.user", kNewPassword).status, 200);
}

TEST_F(AuthTest, ForgotPasswordWithMailDisabledLogsNoToken) {
  CreateUser(*srv, "forgot.user", "forgot@puskesmas.test");
  CreateUser(*srv, "forgot.inactive", "forgot.inactive@puskesmas.test", kPassword, "inactive");
  const std::string ok =
      "{\"success\":true,\"message\":\"If the email exists, a password reset link has been sent\"}\n";
  // The capture writes into this string, so it has to be ended with nullptr before the string goes
  // away. It is ended here as soon as the answer is in, which relies on the line being logged
  // before the answer is sent.
  std::string sink;
  platform::log::CaptureForTesting(&sink);
  auto known = srv->Post("/api/v1/auth/forgot-password", "{\"email\":\"forgot@puskesmas.test\"}");
  platform::log::CaptureForTesting(nullptr);
  EXPECT_EQ(known.body, ok);
  EXPECT_NE(sink.find("\"email\":\"forgot@puskesmas.test\""), std::string::npos) << sink;
  EXPECT_NE(sink.find("Password reset token generated (email not sent - set EMAIL_ENABLED=true and SMTP_* for "
                      "production)"),
            std::string::npos);
  // Matches the end of any JSON key ending in "token", such as "token" or "reset_token", followed
  // by its colon. The message text mentions a reset token too, but not in this form.
  EXPECT_EQ(sink.find("token\":"), std::string::npos) << sink;

  // The caller gets the same words for a known, an unknown and an inactive address; only the log
  // shows whether a token was made. A fresh string per address keeps the lines of one from
  // counting for the other.
  for (const char* addr : {"nobody@puskesmas.test", "forgot.inactive@puskesmas.test"}) {
    std::string quiet;
    platform::log::CaptureForTesting(&quiet);
    auto res = srv->Post("/api/v1/auth/forgot-password", std::string("{\"email\":\"") + addr + "\"}");
    platform::log::CaptureForTesting(nullptr);
    EXPECT_EQ(res.body, ok) << addr;
    EXPECT_EQ(quiet.find("Password reset token generated"), std::string::npos) << addr;
  }
  // The uniform answer covers well-formed addresses only. The form is checked first and says
  // nothing about which accounts exist.
  EXPECT_EQ(srv->Post("/api/v1/auth/forgot-password", "{\"email\":\"not-an-address\"}").status, 422);

  // Reset refusals that need no mail.
  auto body = [](const std::string& token, const std::string& pw, const std::string& confirm) {
    return "{\"token\":" + Quote(token) + ",\"password\":" + Quote(pw) + ",\"confirm_password\":" + Quote(confirm) +
           "}";
  };
  EXPECT_EQ(srv->Post("/api/v1/auth/reset-password", body("unknown-token", kNewPassword, kNewPassword)).body,
            AppErrorBody("UNAUTHORIZED", "Invalid or expired reset token"));
  // The differing confirmation is caught by request validation, before the token is looked up, so
  // any token text will do.
  EXPECT_EQ(Message(srv->Post("/api/v1/auth/reset-password", body("t", kNewPassword, "Lain!Sekali9"))),
            "Validation failed");
}

// Everything that needs Redis, answered without it.
TEST(AuthWithoutRedis, ResetUnavailableAndNothingRevoked) {
  // The first argument false starts the server without Redis. Login, "me" and refresh must still
  // work; only the reset depends on it.
  TestServer srv(false);
  CreateUser(srv, "noredis.user", "noredis@puskesmas.test");
  const std::string unavailable = AppErrorBody("INTERNAL_ERROR", "Password reset not available");
  std::string sink;
  platform::log::CaptureForTesting(&sink);
  EXPECT_EQ(srv.Post("/api/v1/auth/forgot-password", "{\"email\":\"noredis@puskesmas.test\"}").body, unavailable);
  platform::log::CaptureForTesting(nullptr);
  // The 500 leaves its line, with its cause and the line that answered it.
  int failures = 0;
  for (const auto& line : testsupport::Lines(sink)) {
    // Each request also leaves an "HTTP Request" line, which may itself be at error level for a
    // 500. It is skipped so that just the application's own error lines are counted.
    if (line.at("level").as_string() != "error" || line.at("message").as_string() == "HTTP Request") continue;
    ++failures;
    EXPECT_EQ(line.at("message").as_string(), "Password reset not available") << sink;
    EXPECT_EQ(line.at("error").as_string(), "no Redis") << sink;
    // Only the file is pinned, not the line number after the colon, so edits to the service do not
    // break the test.
    EXPECT_TRUE(line.at("caller").as_string().starts_with("area/auth/service.cpp:")) << sink;
  }
  // Needed beside the loop: with no matching line the checks inside would never run and the test
  // would pass unnoticed.
  EXPECT_EQ(failures, 1) << sink;
  // An unknown address gets the same error as the known one above, so even this failure does not
  // show which addresses exist.
  EXPECT_EQ(srv.Post("/api/v1/auth/forgot-password", "{\"email\":\"nobody@puskesmas.test\"}").body, unavailable);
  EXPECT_EQ(srv.Post("/api/v1/auth/reset-password",
                     "{\"token\":\"x\",\"password\":\"Baru!Sekali9\",\"confirm_password\":\"Baru!Sekali9\"}")
                .body,
            unavailable);

  auto login = srv.Post("/api/v1/auth/login", LoginBody("noredis.user", kPassword));
  ASSERT_EQ(login.status, 200);
  std::string access(Data(login).at("access_token").as_string());
  std::string refresh(Data(login).at("refresh_token").as_string());
  EXPECT_EQ(srv.Post("/api/v1/auth/logout", "{\"refresh_token\":" + Quote(refresh) + "}", {Bearer(access)}).status,
            200);
  // Nothing was revoked: both stay usable.
  EXPECT_EQ(srv.Get("/api/v1/auth/me", {Bearer(access)}).status, 200);
  // The same token is sent twice on purpose. With Redis the second use is refused, as
  // RefreshRotatesAndRevokes shows; without it there is nowhere to record that the token was used.
  std::string refresh_body = "{\"refresh_token\":" + Quote(refresh) + "}";
  EXPECT_EQ(srv.Post("/api/v1/auth/refresh", refresh_body).status, 200);
  EXPECT_EQ(srv.Post("/api/v1/auth/refresh", refresh_body).status, 200);
}

// A refresh whose revocation lookup fails is refused, as staff authentication is.
TEST(AuthRedisFailure, RefreshRefusedWhenTheRevocationLookupFails) {
  // A Redis of its own, so that stopping it disturbs no other test. Declared before the server, it
  // is also destroyed after it.
  PrivateRedis redis;
  TestServer srv(true, [&](config::Config& c) { c.Redis.Port = redis.Port(); });
  CreateUser(srv, "flaky.user", "flaky@puskesmas.test");
  auto login = srv.Post("/api/v1/auth/login", LoginBody("flaky.user", kPassword));
  ASSERT_EQ(login.status, 200);
  std::string body = "{\"refresh_token\":" + Quote(std::string(Data(login).at("refresh_token").as_string())) + "}";
  // Stopped only after the login, so the token is valid and the failed lookup is the one thing
  // that can refuse it.
  redis.Stop();
  auto res = srv.Post("/api/v1/auth/refresh", body);
  // A configured Redis that fails is treated differently from none at all: the refresh is refused
  // instead of let through, since a revoked token could not be recognised. It is a 500, not a 401,
  // because the token was not found to be bad.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, AppErrorBody("INTERNAL_ERROR", "Failed to validate token"));
}

// The reset link travels by mail through a server that offers STARTTLS and AUTH PLAIN.
TEST(AuthResetMail, LinkByMailThenReset) {
  testsupport::SmtpTestServer smtp;
  // A setting of the whole process, not of this server. It must be in place before the mail is
  // sent, or the TLS handshake would reject the test server's certificate, and it is cleared at
  // the end of the test.
  email::SetTrustedCertificatesForTesting(smtp.CertFile());
  TestServer srv(true, [&](config::Config& c) {
    // The application address ends with a slash while the expected link has just one slash before
    // its path, so the join is tested too.
    c.Email.Enabled = true;
    c.Email.Host = "127.0.0.1";
    c.Email.Port = smtp.Port();
    c.Email.Username = "mailer";
    c.Email.Password = "mail-secret";
    c.Email.From = "noreply@puskesmas.test";
    c.Email.FromName = "Puskesmas Dago";
    c.Email.AppURL = "https://staff.puskesmas.test/";
  });
  // The mixed case is deliberate: the address must reach both the envelope recipient and the To
  // header exactly as written here.
  std::string id = CreateUser(srv, "reset.user", "Reset.User@puskesmas.test");
  CreateUser(srv, "reset.inactive", "reset.inactive@puskesmas.test", kPassword, "inactive");
  // Some failures first: they stay in place while the reset goes through.
  SetUser(srv, id, "failed_login_attempts = 2");

  // The log is read at the end: the mail goes out after the answer.
  struct Capture {
    // Ends the capture in its destructor, so an ASSERT that leaves the test early cannot leave the
    // log writing into a dead string. The destructor body runs before the member is destroyed, and
    // the object goes before the server, which was declared earlier.
    std::string out;
    Capture() { platform::log::CaptureForTesting(&out); }
    ~Capture() { platform::log::CaptureForTesting(nullptr); }
  };
  Capture capture;
  const std::string& sink = capture.out;
  auto res = srv.Post("/api/v1/auth/forgot-password", "{\"email\":\"Reset.User@puskesmas.test\"}");
  ASSERT_EQ(res.status, 200) << res.body;
  // The answer does not wait for the mail, so the events may be read only after the message has
  // arrived.
  ASSERT_TRUE(smtp.WaitForMessages(1));

  auto events = smtp.Events();
  // One successful delivery gives exactly two events, the authentication and then the message; a
  // retry or a second login would add more.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "auth");
  EXPECT_EQ(events[0].mechanism, "PLAIN");
  EXPECT_TRUE(events[0].password_matches);
  EXPECT_TRUE(events[0].tls);
  const auto& mail = events[1];
  EXPECT_TRUE(mail.tls);
  EXPECT_EQ(mail.mail_from, "noreply@puskesmas.test");
  EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{"Reset.User@puskesmas.test"});

  const std::string prefix = "https://staff.puskesmas.test/auth/reset-password?token=";
  size_t at = mail.content.find(prefix);
  ASSERT_NE(at, std::string::npos) << mail.content;
  // substr gives fewer characters when the text ends early, hence the length check. A shorter
  // token would pull the following line break into these 32 characters, which the alphabet check
  // refuses; a longer one would fail the comparison of the whole mail.
  std::string token = mail.content.substr(at + prefix.size(), 32);
  ASSERT_EQ(token.size(), 32u);
  // These are the characters of URL-safe Base64, so the token can stand in the query string
  // without escaping.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The whole message is compared, with CR LF line ends as mail requires and an empty line between
  // headers and text. The found token is put back in, being the only part that varies from run to
  // run.
  std::string expected =
      "From: Puskesmas Dago <noreply@puskesmas.test>\r\n"
      "To: Reset.User@puskesmas.test\r\n"
      "Subject: Reset Password - TEVRAK\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "\r\n"
      "Halo,\r\n"
      "\r\n"
      "Anda meminta reset password untuk akun TEVRAK Anda.\r\n"
      "\r\n"
      "Klik link berikut untuk mengatur ulang password (link berlaku 1 jam):\r\n" +
      prefix + token +
      "\r\n"
      "\r\n"
      "Jika Anda tidak meminta reset password, abaikan email ini.\r\n"
      "\r\n"
      "--\r\n"
      "Puskesmas Dago\r\n";
  EXPECT_EQ(mail.content, expected);

  // The token is kept only as its digest.
  EXPECT_FALSE(srv.Redis()->Exists(Ctx(), "password_reset:" + token).value_or(true));

  // Unknown and inactive addresses: the same answer, no mail.
  for (const char* addr : {"nobody@puskesmas.test", "reset.inactive@puskesmas.test"}) {
    auto other = srv.Post("/api/v1/auth/forgot-password", std::string("{\"email\":\"") + addr + "\"}");
    EXPECT_EQ(other.status, 200) << addr;
  }
  // Still the one message from the first request, although both further requests were answered
  // with 200.
  EXPECT_EQ(smtp.Messages().size(), 1u);

  auto reset = [&](const std::string& pw) {
    // The same password goes in both fields, so the confirmation can never be the reason for a
    // refusal.
    return srv.Post("/api/v1/auth/reset-password", "{\"token\":" + Quote(token) + ",\"password\":" + Quote(pw) +
                                                       ",\"confirm_password\":" + Quote(pw) + "}");
  };
  // A weak password is refused and leaves the token usable.
  EXPECT_EQ(reset("Abcdefg1\\").body,
            AppErrorBody("VALIDATION_ERROR", "password must contain at least one special character"));
  // Uses the same token that came with the weak password. It is spent by a successful reset, not
  // by an attempt.
  auto done = reset(kNewPassword);
  EXPECT_EQ(done.body, "{\"success\":true,\"message\":\"Password has been reset successfully\"}\n");
  // Used up.
  EXPECT_EQ(reset(kNewPassword).body, AppErrorBody("UNAUTHORIZED", "Invalid or expired reset token"));

  EXPECT_EQ(Int(srv, "SELECT failed_login_attempts" + Where(id)), 2);  // the reset leaves the counter
  // The counter was 2, so this failure makes it 3, still below five. The account is not locked and
  // the next login with the new password succeeds.
  EXPECT_EQ(srv.Post("/api/v1/auth/login", LoginBody("reset.user", kPassword)).status, 401);
  EXPECT_EQ(srv.Post("/api/v1/auth/login", LoginBody("reset.user", kNewPassword)).status, 200);
  // Ended early so that the string no longer changes while it is searched. The destructor of
  // Capture ends it once more, which does no harm.
  platform::log::CaptureForTesting(nullptr);  // read from here on
  // Neither the token nor the SMTP password reaches the log.
  EXPECT_EQ(sink.find(token), std::string::npos);
  EXPECT_EQ(sink.find("mail-secret"), std::string::npos);
  // Shows that the capture covered the sending as well; without this line the two searches above
  // could pass merely because nothing had been logged.
  EXPECT_NE(sink.find("Email sent successfully"), std::string::npos);
  email::SetTrustedCertificatesForTesting("");
}

// The first administrator of a fresh installation.
TEST(FirstAdministrator, CreatedOnceFromTheSettings) {
  // Applied before the server starts, since the administrator is made during the start and not by
  // a request.
  auto admin = [](config::Config& c) {
    c.Admin.Username = "kepala.admin";
    c.Admin.Email = "admin@puskesmas.test";
    c.Admin.Password = "Pertama!Admin7";
  };
  TestServer srv(true, admin);
  EXPECT_EQ(Int(srv, "SELECT COUNT(*) FROM users"), 1);
  // The joins give one row per role, so a count of 1 confirms the role, the centre and the active
  // status of the named account together.
  EXPECT_EQ(Int(srv,
                "SELECT COUNT(*) FROM users u JOIN user_roles ur ON ur.user_id = u.id "
                "JOIN roles r ON r.id = ur.role_id WHERE u.username = 'kepala.admin' "
                "AND r.code = 'super_admin' AND u.puskesmas_id = '" +
                    std::string(kCentre) + "' AND u.status = 'active'"),
            1);

  auto login = srv.Post("/api/v1/auth/login", LoginBody("kepala.admin", "Pertama!Admin7"));
  ASSERT_EQ(login.status, 200) << login.body;
  auth::JWTManager m(auth::JWTConfig{srv.Config().JWT.SecretKey, srv.Config().JWT.AccessTokenExpiry,
                                     srv.Config().JWT.RefreshTokenExpiry, srv.Config().JWT.Issuer});
  auto claims = m.ValidateAccessToken(std::string(Data(login).at("access_token").as_string()));
  ASSERT_TRUE(claims.has_value());
  // The single entry "*" stands in place of a list of permission codes.
  EXPECT_EQ(std::vector<std::string>((*claims)->permissions), std::vector<std::string>{"*"});

  // A second start on the same database, with other settings, creates nobody.
  auto cfg = srv.Config();
  cfg.Admin.Username = "another.admin";
  // As strong as the first password, so nothing but the existing user can stop the creation.
  cfg.Admin.Password = "Kedua!Admin77";
  { auto again = server::NewServer(cfg, srv.DB(), nullptr, api::Areas()); }
  EXPECT_EQ(Int(srv, "SELECT COUNT(*) FROM users"), 1);
  // The call is repeated directly because starting a server does not hand back the outcome; it
  // tells "users exist" apart from the other reasons for creating nobody.
  EXPECT_EQ(area::auth::BootstrapFirstAdmin(Ctx(), srv.DB()->Pool, cfg.Admin),
            area::auth::BootstrapOutcome::kUsersExist);
  // A deleted account still counts: the administrator is not made again.
  Exec(srv, "UPDATE users SET deleted_at = NOW()");
  // The deletion only sets a time and leaves the row, so the count below is still 1. Were deleted
  // rows ignored, removing the accounts would bring the configured administrator back at the next
  // start.
  EXPECT_EQ(area::auth::BootstrapFirstAdmin(Ctx(), srv.DB()->Pool, cfg.Admin),
            area::auth::BootstrapOutcome::kUsersExist);
  EXPECT_EQ(Int(srv, "SELECT COUNT(*) FROM users"), 1);
}

TEST(FirstAdministrator, RefusedOrSkipped) {
  // One setting that creates no administrator, with the line expected in the log and the outcome
  // of a direct call.
  struct Case {
    const char* name;
    std::string password;
    const char* log_text;
    area::auth::BootstrapOutcome outcome;
  };
  std::vector<Case> cases = {
      {"weak password", "lemahsekali", "ADMIN_PASSWORD is too weak; first administrator not created",
       area::auth::BootstrapOutcome::kInvalid},
      {"no password", "", "No user exists and ADMIN_PASSWORD is not set: no one can sign in yet",
       area::auth::BootstrapOutcome::kNoPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sink;
    // Starts before the server is built, because the line looked for is written while it starts.
    platform::log::CaptureForTesting(&sink);
    TestServer srv(false, [&](config::Config& cfg) {
      cfg.Admin.Username = "kepala.admin";
      cfg.Admin.Email = "admin@puskesmas.test";
      cfg.Admin.Password = c.password;
    });
    platform::log::CaptureForTesting(nullptr);
    EXPECT_EQ(Int(srv, "SELECT COUNT(*) FROM users"), 0);
    // The server starts all the same and only logs the reason, so a missing or weak password does
    // not keep the rest from running.
    EXPECT_NE(sink.find(c.log_text), std::string::npos) << sink;
    // Searching for an empty string always succeeds at position 0, so the case without a password
    // has to be left out of this check.
    if (!c.password.empty()) {
      EXPECT_EQ(sink.find(c.password), std::string::npos);
    }
    // The first attempt created nobody, so the table is still empty and a second call reaches the
    // same decision instead of kUsersExist.
    EXPECT_EQ(area::auth::BootstrapFirstAdmin(Ctx(), srv.DB()->Pool, srv.Config().Admin), c.outcome);
    EXPECT_EQ(srv.Post("/api/v1/auth/login", LoginBody("kepala.admin", "lemahsekali")).status, 401);
  }
}

}  // namespace
