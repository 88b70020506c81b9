// The patient portal over real HTTP against the whole server, PostgreSQL,
// Redis and a local SMTP server: registration, login and its lock, refresh,
// logout, password recovery by mail and change, the portal's gate, the
// profile and the patient's own views with their caps and ownership checks.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "frame/db/redis.hpp"
#include "platform/auth/jwt.hpp"
#include "platform/auth/password.hpp"
#include "platform/db/db.hpp"
#include "platform/mail/sender.hpp"
#include "support/api.hpp"
#include "support/not_utf8.hpp"
#include "support/smtp_server.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::Body;
using testsupport::Data;
using testsupport::HttpResponse;
using testsupport::Int;
using testsupport::Quote;
using testsupport::Str;

namespace {

namespace json = boost::json;

// The centre that the first registration creates, so this id has to equal the one the server
// itself uses. Suite setup checks that it is absent before and present after.
constexpr const char* kReception = "00000000-0000-0000-0000-000000000001";
// Inserted once by the suite setup under a fixed id, so that Visit can refer to it without a
// lookup.
constexpr const char* kPoli = "0c0c0c0c-0000-4000-8000-0000000000c1";
// Doctor of the visits and verifier of the lab result. As a well-formed UUID that belongs to no
// poli, it also serves as the poli filter that must match nothing.
constexpr const char* kDoctor = "0d0d0d0d-0000-4000-8000-0000000000d1";
// RegBody pastes this into its JSON without Quote, so it must not contain a quote or a backslash.
constexpr const char* kPassword = "rahasia-pasien-1";
// A plain C string: kBase + path works because path is a std::string, while joining it to a
// literal needs the std::string(kBase) seen in the tests.
constexpr const char* kBase = "/api/v1/patient-portal";

std::string Message(const HttpResponse& res) { return Str(Body(res), "message"); }

// One server and one SMTP server serve the whole suite, and the tests build on the centre, poli
// and doctor made in the setup. Each test registers its patients under its own numbers (1, 20 to
// 28, 30, 40 to 43 and so on), because the number decides NIK, username and phone. A new test
// needs numbers that are still free, or its registrations answer 409.
class PortalTest : public testsupport::ServerTest {
 protected:
  // The order matters: the SMTP server must be listening before the configuration reads its port,
  // the absence of the centre can be checked just before the first registration, and the poli and
  // the doctor can join the centre once that registration has made it.
  static void SetUpTestSuite() {
    smtp = new testsupport::SmtpTestServer();
    email::SetTrustedCertificatesForTesting(smtp->CertFile());
    // The lambda captures nothing, since smtp is a static member. It needs smtp to be set already.
    StartServer([](config::Config& c) {
      c.Email.Enabled = true;
      c.Email.Host = "127.0.0.1";
      c.Email.Port = smtp->Port();
      c.Email.Username = "mailer";
      c.Email.Password = "mail-secret";
      c.Email.From = "noreply@puskesmas.test";
      c.Email.FromName = "Puskesmas Portal";
      // Ends in a slash on purpose: the reset tests expect a link with a single slash before
      // "auth", so the server has to join the two without doubling it.
      c.Email.AppURL = "https://app.puskesmas.test/";
    });
    // No reception centre until the first patient registers.
    EXPECT_EQ(One("SELECT count(*) FROM puskesmas WHERE id = $1", {kReception}), "0");
    // Number 0 is spent here; the patient is not used again, the call is made for the centre that
    // comes with it.
    Register(0);
    EXPECT_EQ(One("SELECT name FROM puskesmas WHERE id = $1", {kReception}), "Pendaftaran Mandiri Portal Pasien");
    Exec("INSERT INTO polis (id, puskesmas_id, code, name) VALUES ($1, $2, 'UMUM', 'Poli Umum Portal')",
         {kPoli, kReception});
    // The row supplies a name for visits and lab results. No test logs in as this user, so the
    // password hash need not be a real one.
    Exec(
        "INSERT INTO users (id, puskesmas_id, username, email, password_hash, full_name) "
        "VALUES ($1, $2, 'dr.portal', 'dr.portal@puskesmas.test', 'x', 'dr. Portal Sehat')",
        {kDoctor, kReception});
  }
  // The base class is torn down first, so that the SMTP server still exists while the server that
  // mails through it goes away.
  static void TearDownTestSuite() {
    ServerTest::TearDownTestSuite();
    delete smtp;
    smtp = nullptr;
  }

  // Arguments travel as text, so a statement that needs another type casts it itself, as Visit
  // does with $5::date.
  static void Exec(const std::string& sql, const std::vector<std::string>& args = {}) {
    testsupport::DbExec(*srv, sql, args);
  }
  static std::string One(const std::string& sql, const std::vector<std::string>& args = {}) {
    platform::db::Args a;
    for (const auto& s : args) a.Append(s);
    auto row = srv->DB()->Pool->QueryRow(*platform::Context::Background(), sql, a);
    // Two levels are tested: row is false when the query failed, *row is false when it succeeded
    // but found nothing. The message tells the two apart.
    EXPECT_TRUE(row && *row) << sql << ": " << (row ? "no row" : row.error().Text());
    if (!row || !*row || (*row)->IsNull(0)) return "<none>";
    return std::string((*row)->Text(0));
  }

  // A registration body; n makes the NIK, username and phone unique.
  static std::string RegBody(int n, const std::string& email = "", const std::string& extra = "") {
    // Sixteen digits and the terminating zero.
    char nik[17];
    // The fixed prefix and the number padded to twelve digits: n = 1 gives 3273000000000001.
    std::snprintf(nik, sizeof nik, "3273%012d", n);
    // The phone is 0812 followed by 10000000 + n, so n = 1 gives 081210000001, twelve characters
    // that the tests later replace by length. The address goes in even when empty, which the
    // server accepts as having none. The text in extra lands just before the closing brace and
    // must bring its own leading comma.
    return "{\"nik\":\"" + std::string(nik) + "\",\"full_name\":\"Pasien Portal " + std::to_string(n) +
           "\",\"birth_date\":\"1990-05-17\",\"phone\":\"0812" + std::to_string(10000000 + n) +
           "\",\"email\":" + Quote(email) + ",\"username\":\"pasien" + std::to_string(n) + "\",\"password\":\"" +
           kPassword + "\"" + extra + "}";
  }
  // For routes under the portal's base path. Staff routes and requests without a token go to srv
  // directly.
  static HttpResponse Post(const std::string& path, const std::string& body,
                           const std::vector<std::string>& headers = {}) {
    return srv->Post(kBase + path, body, headers);
  }
  static HttpResponse Get(const std::string& path, const std::string& token) {
    return srv->Get(kBase + path, {Bearer(token)});
  }
  // Takes a username, NIK or phone as identifier. The fixed User-Agent is what the activity log is
  // later compared with.
  static HttpResponse Login(const std::string& identifier, const std::string& password = kPassword) {
    return Post("/login", "{\"identifier\":" + Quote(identifier) + ",\"password\":" + Quote(password) + "}",
                {"User-Agent: portal-test/1.0"});
  }

  // A registered patient: its id and the tokens of the registration.
  struct Account {
    // The tokens and the id come from the server's answer; username, nik and phone are rebuilt
    // from the number and must follow the same formulas as RegBody.
    std::string id, access, refresh, username, nik, phone;
  };
  static Account Register(int n, const std::string& email = "") {
    auto res = Post("/register", RegBody(n, email), {"User-Agent: portal-test/1.0"});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns an Account.
    EXPECT_EQ(res.status, 201) << res.body;
    auto d = Data(Body(res));
    Account a;
    a.id = Str(d.at("patient").as_object(), "id");
    a.access = Str(d, "access_token");
    a.refresh = Str(d, "refresh_token");
    a.username = "pasien" + std::to_string(n);
    char nik[17];
    std::snprintf(nik, sizeof nik, "3273%012d", n);
    a.nik = nik;
    a.phone = "0812" + std::to_string(10000000 + n);
    return a;
  }

  // A visit of the patient in the reception centre; the date as YYYY-MM-DD.
  static std::string Visit(const std::string& patient, const std::string& date, const std::string& status, int number) {
    // Written straight to the database, so a test can choose any date and status, such as a
    // completed visit in the past or one in the year 2999. The tests take visit numbers from
    // separate ranges, 7001 upwards and 8001 upwards.
    return One(
        "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_status, doctor_id, "
        "chief_complaint) VALUES ($1, $2, $3, $4, $5::date, $6, $7, 'Demam') RETURNING id",
        {kReception, patient, kPoli, "PV-" + std::to_string(number), date, status, kDoctor});
  }

  // Static because the suite's setup and teardown are static and the server is configured from it
  // before any test object exists.
  static testsupport::SmtpTestServer* smtp;
};
testsupport::SmtpTestServer* PortalTest::smtp = nullptr;

// The steps build on each other: the stored token is read while the registration's is the sole
// one, and the log at the end expects exactly the successful logins made on the way. Adding a
// login in the middle changes that count.
TEST_F(PortalTest, RegisterLoginRefreshLogout) {
  auto reg = Post("/register", RegBody(1, "pasien1@mail.test"), {"User-Agent: portal-test/1.0"});
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(Message(reg), "Registration successful");
  auto d = Data(Body(reg));
  EXPECT_EQ(Str(d, "token_type"), "Bearer");
  EXPECT_EQ(Int(d, "expires_in"), 900);
  auto profile = d.at("patient").as_object();
  const std::string id = Str(profile, "id");
  EXPECT_EQ(Str(profile, "nik"), "3273000000000001");
  EXPECT_EQ(Str(profile, "full_name"), "Pasien Portal 1");
  EXPECT_EQ(Str(profile, "insurance_type"), "none");
  EXPECT_TRUE(profile.contains("age"));
  // A registration hands out tokens but does not count as a login, so there is no login time to
  // show yet.
  EXPECT_FALSE(profile.contains("last_login_at"));
  EXPECT_EQ(Str(profile, "medical_record_number").substr(0, 2), "RM");

  // The account sits in the reception centre, and its staff see the patient.
  EXPECT_EQ(
      One("SELECT puskesmas_id::text || portal_enabled::text || is_active::text FROM patients WHERE id = $1", {id}),
      std::string(kReception) + "truetrue");
  auto staff = srv->Get("/api/v1/patients/" + id,
                        {Bearer(testsupport::StaffToken(srv->Config(), std::vector<std::string>{"patients:read"},
                                                        "11111111-1111-4111-8111-111111111111", kReception))});
  EXPECT_EQ(staff.status, 200) << staff.body;

  // Only the digest of the refresh token is stored.
  const std::string refresh = Str(d, "refresh_token");
  // The query expects a single row, so it has to run before the first login adds a second token
  // for this patient.
  EXPECT_EQ(One("SELECT token FROM patient_refresh_tokens WHERE patient_id = $1", {id}), auth::Sha256Hex(refresh));
  EXPECT_EQ(One("SELECT count(*) FROM patient_refresh_tokens WHERE token = $1", {refresh}), "0");

  // Login by username, NIK and phone; the second shows the first login time.
  auto by_name = Login("pasien1");
  ASSERT_EQ(by_name.status, 200) << by_name.body;
  EXPECT_EQ(Message(by_name), "Login successful");
  // The answer shows the login before this one, not the one just made: the first login has nothing
  // to show, the second by NIK has the time of the first.
  EXPECT_FALSE(Data(Body(by_name)).at("patient").as_object().contains("last_login_at"));
  auto by_nik = Login("3273000000000001");
  ASSERT_EQ(by_nik.status, 200) << by_nik.body;
  EXPECT_TRUE(Data(Body(by_nik)).at("patient").as_object().contains("last_login_at"));
  auto by_phone = Login("081210000001");
  ASSERT_EQ(by_phone.status, 200) << by_phone.body;
  // A refused login leaves no entry in the activity log, as the count of six further down shows.
  // It is a single failure, far from the five that lock.
  EXPECT_EQ(Login("pasien1", "salah-sandi-1").status, 401);
  // An unknown identifier gets the same words as a wrong password, so the answer does not tell
  // whether an account exists.
  EXPECT_EQ(Message(Login("nobody-at-all")), "Invalid credentials");

  // Refresh: the old token is used up, the new one works.
  const std::string login_refresh = Str(Data(Body(by_phone)), "refresh_token");
  auto refreshed = Post("/refresh", "{\"refresh_token\":" + Quote(login_refresh) + "}");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(Message(refreshed), "Token refreshed");
  const std::string next_refresh = Str(Data(Body(refreshed)), "refresh_token");
  const std::string access = Str(Data(Body(refreshed)), "access_token");
  // The same token a second time: its first use replaced it, so it is refused although it was
  // issued moments ago.
  auto again = Post("/refresh", "{\"refresh_token\":" + Quote(login_refresh) + "}");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(Message(again), "Invalid token");
  EXPECT_EQ(Message(Post("/refresh", "{\"refresh_token\":\"\"}")), "refresh_token is required");
  EXPECT_EQ(Message(Post("/refresh", "not json")), "Invalid request body");

  // The access token from the refresh still works after the replay of the old refresh token above.
  auto me = Get("/me", access);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Message(me), "Profile retrieved");
  EXPECT_EQ(Str(Data(Body(me)), "id"), id);

  // Logout revokes the access token and every refresh token.
  auto out = srv->Post(std::string(kBase) + "/logout", "", {Bearer(access)});
  EXPECT_EQ(out.status, 204) << out.body;
  EXPECT_TRUE(out.body.empty());
  // The token has not expired, so the refusal has to come from the revocation that logout
  // recorded.
  EXPECT_EQ(Message(Get("/me", access)), "Token has been revoked");
  // This token was never presented before, so nothing but the logout can have ended it.
  EXPECT_EQ(Post("/refresh", "{\"refresh_token\":" + Quote(next_refresh) + "}").status, 401);
  // The registration's token belongs to another session than the one logged out; it goes too,
  // because logout ends all of the patient's sessions.
  EXPECT_EQ(Post("/refresh", "{\"refresh_token\":" + Quote(refresh) + "}").status, 401);

  // The activity log, newest first, in the patient's words.
  auto fresh = Login("pasien1");
  auto acts = Get("/activities", Str(Data(Body(fresh)), "access_token"));
  ASSERT_EQ(acts.status, 200) << acts.body;
  // Copied into a value, so that the list does not point into the temporary that Body returns.
  const json::array list = Body(acts).at("data").as_array();
  ASSERT_EQ(list.size(), 6u);  // register, four logins, logout
  EXPECT_EQ(Str(list[0].as_object(), "action"), "login");
  EXPECT_EQ(Str(list[0].as_object(), "description"), "Melakukan login ke portal");
  EXPECT_EQ(Str(list[0].as_object(), "user_agent"), "portal-test/1.0");
  // An action without a sentence of its own falls back to a general one with the action's name;
  // login and registration have their own.
  EXPECT_EQ(Str(list[1].as_object(), "description"), "Melakukan aksi: logout");
  EXPECT_EQ(Str(list[5].as_object(), "description"), "Melakukan pendaftaran akun");
  EXPECT_EQ(Str(list[5].as_object(), "resource_type"), "patient");
  EXPECT_EQ(Str(list[5].as_object(), "resource_id"), id);
}

// Each JSON case starts from a valid body and spoils one field, so the expected message can be
// traced to that field. Taken values answer 409, values of the wrong form 422 and unreadable JSON
// 400.
TEST_F(PortalTest, RegistrationRefusals) {
  Account a = Register(20);
  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  // RegBody gives the same text for the same number, so an offset found in a second copy fits the
  // first. The lengths are those of the replaced text: 8 for "pasien21", 16 for a NIK, 12 for a
  // phone, 10 for a date. The date 1990-02-31 has the right shape but no such day exists, so a
  // check of the pattern alone would let it pass.
  const Case cases[] = {
      {RegBody(21, "", "").replace(RegBody(21).find("pasien21"), 8, a.username), 409, "username already exists"},
      {RegBody(22).replace(RegBody(22).find("3273000000000022"), 16, a.nik), 409, "NIK already registered"},
      {RegBody(23).replace(RegBody(23).find("081210000023"), 12, a.phone), 409, "phone already registered"},
      {RegBody(24).replace(RegBody(24).find("1990-05-17"), 10, "1990-02-31"), 422, "Validation failed"},
      {RegBody(25).replace(RegBody(25).find("3273000000000025"), 16, "32730000000000AB"), 422, "Validation failed"},
      {RegBody(26).replace(RegBody(26).find("pasien26"), 8, "pas ien"), 422, "Validation failed"},
      {RegBody(27, "not-an-address"), 422, "Validation failed"},
      {"{\"nik\":", 400, "Invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = Post("/register", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  // A NIK already at a desk of some centre counts as taken.
  Exec(
      "INSERT INTO patients (puskesmas_id, medical_record_number, nik, full_name) VALUES ($1, 'DESK-1', "
      "'3273000000000028', 'Pasien Meja')",
      {"00000000-0000-4000-8000-000000000001"});
  // The desk's patient belongs to another centre and has no username, yet the NIK is refused: the
  // check looks beyond portal accounts and beyond the reception centre.
  EXPECT_EQ(Message(Post("/register", RegBody(28))), "NIK already registered");
  // No refused registration left a row behind. The underscore stands for exactly one character, so
  // pasien20 to pasien29 are covered and the pasien200 range of another test is not.
  EXPECT_EQ(One("SELECT count(*) FROM patients WHERE username LIKE 'pasien2_' AND username <> 'pasien20'"), "0");
}

// Ten requests at once that differ in username and phone and share the NIK. A check before the
// insert can be passed by several of them, so the one winner has to be settled where the row is
// written.
TEST_F(PortalTest, ConcurrentRegistrationsWithOneNIKMakeOneAccount) {
  const std::string nik = "3273999999999999";
  // Atomic because the ten threads count into them at the same time. The expectations wait until
  // all have joined.
  std::atomic<int> created{0}, conflicts{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    // i is captured by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      std::string body = RegBody(100 + i);
      char own[17];
      std::snprintf(own, sizeof own, "3273%012d", 100 + i);
      // Swaps the body's own NIK for the shared one; both are 16 characters long.
      body.replace(body.find(own), 16, nik);
      auto res = Post("/register", body);
      if (res.status == 201) {
        ++created;
      } else if (res.status == 409 && Message(res) == "NIK already registered") {
        ++conflicts;
      } else {
        // Catches anything else, for instance a 500 from a database conflict that was not turned
        // into the usual refusal.
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(conflicts.load(), 9);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(One("SELECT count(*) FROM patients WHERE nik = $1", {nik}), "1");
}

// One portal account per phone number in any of its spellings (0..., 62...,
// +62..., with spaces or dashes) and per username in any letter case; the
// login by phone takes any spelling. Stored texts stay as entered.
TEST_F(PortalTest, OneAccountPerPhoneAndUsernameInAnySpelling) {
  // A registration body of its own NIK with this phone and username.
  auto body = [](int n, const std::string& phone, const std::string& username) {
    // Twelve characters is the length of the phone RegBody writes; the username is "pasien" plus
    // the digits of n, so 6 + 3 = 9 for n = 200.
    std::string b = RegBody(n);
    b.replace(b.find("0812" + std::to_string(10000000 + n)), 12, phone);
    b.replace(b.find("pasien" + std::to_string(n)), 6 + std::to_string(n).size(), username);
    return b;
  };
  auto first = Post("/register", body(200, "085230001111", "RaceUser"));
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string id = Str(Data(Body(first)).at("patient").as_object(), "id");
  struct Case {
    std::string phone, username;
    long status;
    std::string message;
  };
  // The first six repeat the first account's phone or username in another spelling. The phones of
  // the username cases are free, so the username alone can be refused. The last phone is the taken
  // number with one more digit and must pass: numbers are compared whole, not by their beginning.
  const Case cases[] = {
      {"+6285230001111", "pasien201", 409, "phone already registered"},
      {"6285230001111", "pasien202", 409, "phone already registered"},
      {"0852-3000-1111", "pasien203", 409, "phone already registered"},
      {"+62 852 3000 1111", "pasien204", 409, "phone already registered"},
      {"081210000205", "raceuser", 409, "username already exists"},
      {"081210000206", "RACEUSER", 409, "username already exists"},
      {"0852300011112", "pasien207", 201, "Registration successful"},
  };
  int n = 201;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone + " " + c.username);
    // n moves on with every case, refused or not, so each body has a NIK of its own and a NIK
    // conflict cannot hide the one being tested.
    auto res = Post("/register", body(n++, c.phone, c.username));
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  // Comparison ignores spelling and case, but the row keeps what the patient typed.
  EXPECT_EQ(One("SELECT phone || '|' || username FROM patients WHERE id = $1", {id}), "085230001111|RaceUser");
  // None of these is the stored text, so each login succeeds through the normalised form of the
  // number.
  for (const char* spelling : {"+6285230001111", "6285230001111", "0852 3000-1111"}) {
    auto in = Login(spelling);
    ASSERT_EQ(in.status, 200) << spelling << ": " << in.body;
    EXPECT_EQ(Str(Data(Body(in)).at("patient").as_object(), "id"), id);
  }
  // The profile update keeps to the rule too.
  auto other = Register(208);
  // Sent by a different account, in a spelling that differs from the stored one.
  auto taken = srv->Put(std::string(kBase) + "/me", "{\"phone\":\"+62 852 3000 1111\"}", {Bearer(other.access)});
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(Message(taken), "phone already registered");
}

// Registrations sent together with one phone number in three spellings, or
// one username in three letter cases, make one account.
TEST_F(PortalTest, ConcurrentRegistrationsOfOneKeyMakeOneAccount) {
  // One contested key for each round of requests, with the refusal its losers must get.
  struct Case {
    const char* name;
    std::vector<std::string> spellings;  // of the phone, or of the username
    // Chooses which part of the body is replaced by the spelling: the phone if true, the username
    // if not.
    bool phone;
    std::string message;
  };
  const Case cases[] = {
      {"phone", {"085230002222", "+6285230002222", "6285230002222"}, true, "phone already registered"},
      {"username", {"RaceUser2", "raceuser2", "RACEUSER2"}, false, "username already exists"},
  };
  int n = 210;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each spelling three times; everything else of its own.
    std::vector<std::string> bodies;
    // Three rounds of three spellings make nine requests per case, so identical and differing
    // spellings compete with each other. The phone case uses numbers 210 to 218, the username case
    // 219 to 227.
    for (int round = 0; round < 3; ++round)
      for (const auto& key : c.spellings) {
        std::string b = RegBody(n);
        if (c.phone) {
          b.replace(b.find("0812" + std::to_string(10000000 + n)), 12, key);
        } else {
          b.replace(b.find("pasien" + std::to_string(n)), 6 + std::to_string(n).size(), key);
        }
        bodies.push_back(b);
        ++n;
      }
    // Sized before the threads start, so each writes its own element and the vector never moves
    // under them; no lock is needed.
    std::vector<HttpResponse> got(bodies.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < bodies.size(); ++i) threads.emplace_back([&, i] { got[i] = Post("/register", bodies[i]); });
    for (auto& t : threads) t.join();
    int created = 0;
    for (const auto& res : got) {
      if (res.status == 201) {
        ++created;
      } else {
        // Each of the eight losers has to get the ordinary refusal, not a server error from the
        // collision.
        EXPECT_EQ(res.status, 409) << res.body;
        EXPECT_EQ(Message(res), c.message);
      }
    }
    EXPECT_EQ(created, 1);
  }
  // portal_phone_key brings a number to its 0... form, so this counts rows in whatever spelling
  // the winner used.
  EXPECT_EQ(One("SELECT count(*) FROM patients WHERE portal_phone_key(phone) = '085230002222'"), "1");
  // Any of the three letter cases may have won, hence the comparison in lower case.
  EXPECT_EQ(One("SELECT count(*) FROM patients WHERE lower(username) = 'raceuser2'"), "1");
}

TEST_F(PortalTest, FiveFailuresLockTheAccount) {
  Account a = Register(30);
  // The first four failures must not hint at a lock that is coming.
  for (int i = 1; i <= 4; ++i) {
    auto res = Login(a.username, "salah-sandi-x");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(Message(res), "Invalid credentials") << "failure " << i;
  }
  // The fifth failure uses the NIK after four by username, which shows that failures are counted
  // for the account and not for the identifier typed. This answer is the one that announces the
  // lock.
  auto fifth = Login(a.nik, "salah-sandi-x");
  EXPECT_EQ(fifth.status, 401);
  EXPECT_EQ(Message(fifth), "Too many failed attempts. Account is locked for 15 minutes.");
  // The right password, by a third identifier: while the lock stands even that is refused, with a
  // different message.
  auto locked = Login(a.phone);
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(Message(locked), "Account is temporarily locked. Please try again later.");

  // Once the lock has run out the right password gets in and the count starts again.
  Exec("UPDATE patients SET locked_until = NOW() - interval '1 minute' WHERE id = $1", {a.id});
  // The lock time lies in the past now, so no one has to wait the fifteen minutes.
  EXPECT_EQ(Login(a.username).status, 200);
  EXPECT_EQ(One("SELECT failed_login_attempts::text FROM patients WHERE id = $1", {a.id}), "0");
  // One more failure gets the plain message. Had the count stayed at five, this attempt would lock
  // the account again.
  EXPECT_EQ(Message(Login(a.username, "salah-sandi-x")), "Invalid credentials");
}

// Goes from mail to code to new password, then changes the password from a logged-in session. The
// account's password moves from kPassword to sandi-baru-123 to sandi-ketiga-1, and each login has
// to use the one valid at that point.
TEST_F(PortalTest, ResetByMailAndPasswordChange) {
  Account a = Register(40, "pasien40@mail.test");
  Account quiet = Register(41);  // no e-mail address
  // The SMTP server is shared by the suite and may already hold mail from another test, so the
  // counts are relative to this one.
  size_t before = smtp->Messages().size();

  // An unknown identifier and an account without an address get the same answer as a real request,
  // so the reply reveals neither.
  for (const std::string& who : {std::string("nobody"), quiet.username}) {
    auto res = Post("/forgot-password", "{\"identifier\":" + Quote(who) + "}");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(Message(res), "If account exists, reset instructions have been sent");
  }
  auto asked = Post("/forgot-password", "{\"identifier\":" + Quote(a.nik) + "}");
  ASSERT_EQ(asked.status, 200) << asked.body;
  // The mail may arrive after the HTTP answer, so the test waits for it instead of reading at
  // once.
  ASSERT_TRUE(smtp->WaitForMessages(before + 1));
  auto mails = smtp->Messages();
  // Exactly one more message: a mail sent for either of the two requests above would show up here.
  ASSERT_EQ(mails.size(), before + 1);
  const auto& mail = mails.back();
  EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{"pasien40@mail.test"});
  const std::string prefix = "https://app.puskesmas.test/auth/reset-password?token=";
  size_t at = mail.content.find(prefix);
  ASSERT_NE(at, std::string::npos) << mail.content;
  // The code is the 32 characters after the link's prefix; the next line checks that they are all
  // capital letters or digits, so nothing of the surrounding text was cut in.
  std::string code = mail.content.substr(at + prefix.size(), 32);
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos) << code;
  // The database holds the digest, the code itself is found in the mail alone.
  EXPECT_EQ(One("SELECT token FROM patient_password_resets WHERE patient_id = $1", {a.id}), auth::Sha256Hex(code));

  auto reset = [&](const std::string& c, const std::string& pw) {
    return Post("/reset-password", "{\"token\":" + Quote(c) + ",\"new_password\":" + Quote(pw) + "}");
  };
  // A password that is too short is refused without using up the code, which still works two steps
  // later.
  EXPECT_EQ(reset(code, "short").status, 422);
  // The stored digest presented as a code is refused: what is sent gets hashed before the lookup,
  // so reading the table does not give a usable code.
  EXPECT_EQ(Message(reset(auth::Sha256Hex(code), "sandi-baru-123")), "Invalid token");
  auto done = reset(code, "sandi-baru-123");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Message(done), "Password has been reset successfully");
  // The same code with another password: a successful reset uses it up.
  EXPECT_EQ(Message(reset(code, "sandi-baru-456")), "Invalid token");
  // The reset revoked the refresh token of the registration.
  EXPECT_EQ(Post("/refresh", "{\"refresh_token\":" + Quote(a.refresh) + "}").status, 401);
  // Login defaults to the password of the registration, which the reset replaced.
  EXPECT_EQ(Login(a.username).status, 401);
  auto in = Login(a.username, "sandi-baru-123");
  ASSERT_EQ(in.status, 200);

  // A code past its hour is refused.
  ASSERT_EQ(Post("/forgot-password", "{\"identifier\":" + Quote(a.username) + "}").status, 200);
  // The second mail of this test, hence before + 2.
  ASSERT_TRUE(smtp->WaitForMessages(before + 2));
  std::string content = smtp->Messages().back().content;
  std::string old_code = content.substr(content.find(prefix) + prefix.size(), 32);
  // Moves the end of validity to now rather than waiting for it. By the time the next request
  // arrives that moment has passed. The row is found by digest, as the code is not stored.
  Exec("UPDATE patient_password_resets SET expires_at = NOW() WHERE token = $1", {auth::Sha256Hex(old_code)});
  EXPECT_EQ(Message(reset(old_code, "sandi-baru-789")), "Invalid token");

  // The change: the current password first; then every refresh token goes.
  const std::string access = Str(Data(Body(in)), "access_token");
  // From the login after the reset, since the reset revoked the older refresh token.
  const std::string refresh = Str(Data(Body(in)), "refresh_token");
  // All attempts use the access token of that same login.
  auto change = [&](const std::string& cur, const std::string& next) {
    return srv->Post(std::string(kBase) + "/change-password",
                     "{\"current_password\":" + Quote(cur) + ",\"new_password\":" + Quote(next) + "}",
                     {Bearer(access)});
  };
  // A wrong current password stops the change even though the access token is valid.
  EXPECT_EQ(Message(change("salah-sandi", "sandi-ketiga-1")), "Invalid credentials");
  EXPECT_EQ(change("sandi-baru-123", "short").status, 422);
  auto changed = change("sandi-baru-123", "sandi-ketiga-1");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Message(changed), "Password changed successfully");
  // Issued before the change, so it is refused although it was never used.
  EXPECT_EQ(Post("/refresh", "{\"refresh_token\":" + Quote(refresh) + "}").status, 401);
  EXPECT_EQ(Login(a.username, "sandi-ketiga-1").status, 200);
}

// A code mailed before the account was deleted or its portal closed changes
// nothing afterwards: it answers as an invalid one, the password and the
// refresh tokens stay.
TEST_F(PortalTest, ResetCodeOfAnAccountGoneSinceChangesNothing) {
  // A patient number and the statement that takes the account away; the id is bound to $1.
  struct Case {
    int n;
    std::string gone;  // what happens to the patient after the code was mailed
  };
  // The two ways of losing the portal, deletion and closing, each on a patient of its own.
  const std::vector<Case> cases = {
      {42, "UPDATE patients SET deleted_at = NOW() WHERE id = $1"},
      {43, "UPDATE patients SET portal_enabled = FALSE WHERE id = $1"},
  };
  const std::string prefix = "https://app.puskesmas.test/auth/reset-password?token=";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gone);
    Account a = Register(c.n, "pasien" + std::to_string(c.n) + "@mail.test");
    const size_t before = smtp->Messages().size();
    ASSERT_EQ(Post("/forgot-password", "{\"identifier\":" + Quote(a.username) + "}").status, 200);
    ASSERT_TRUE(smtp->WaitForMessages(before + 1));
    const std::string content = smtp->Messages().back().content;
    const size_t at = content.find(prefix);
    ASSERT_NE(at, std::string::npos) << content;
    const std::string code = content.substr(at + prefix.size(), 32);
    // Taken before the account goes, to compare with afterwards.
    const std::string hash = One("SELECT password_hash FROM patients WHERE id = $1", {a.id});

    // Must come after the mail has arrived, since the test is about a code that was valid when it
    // was issued.
    Exec(c.gone, {a.id});
    auto res = Post("/reset-password", "{\"token\":" + Quote(code) + ",\"new_password\":\"sandi-baru-123\"}");
    EXPECT_EQ(Message(res), "Invalid token") << res.body;
    EXPECT_EQ(One("SELECT password_hash FROM patients WHERE id = $1", {a.id}), hash);
    // The one live token is the registration's. A reset that goes through revokes it, so finding
    // it untouched shows that the refused reset stopped before that step.
    EXPECT_EQ(One("SELECT count(*) FROM patient_refresh_tokens WHERE patient_id = $1 AND revoked_at IS NULL", {a.id}),
              "1");
  }
}

// Portal and staff tokens are made by the same server but must not open each other's doors, in
// either direction and for access and refresh tokens alike.
TEST_F(PortalTest, TheGateAndIssuerSeparation) {
  Account a = Register(50);
  const std::string me = std::string(kBase) + "/me";
  // Carries every permission, so its refusal is due to the kind of token and not to missing
  // rights.
  auto staff = testsupport::StaffToken(srv->Config(), std::vector<std::string>{"*"},
                                       "11111111-1111-4111-8111-111111111111", kReception);
  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string message;
  };
  // Two spaces after the scheme are a format error, not an empty token. A refresh token does not
  // pass as an access token, even from the right patient. The scheme's name is accepted in any
  // letter case.
  const Case cases[] = {
      {{}, 401, "Missing authorization header"},
      {{"Authorization: Basic abc"}, 401, "Invalid authorization header format"},
      {{"Authorization: Bearer  " + a.access}, 401, "Invalid authorization header format"},
      {{Bearer(staff)}, 401, "Invalid or expired token"},
      {{Bearer(a.refresh)}, 401, "Invalid or expired token"},
      {{"Authorization: BEARER " + a.access}, 200, "Profile retrieved"},
      {{"Authorization: bearer " + a.access}, 200, "Profile retrieved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto res = srv->Get(me, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  // A portal token on the staff side, access and refresh alike.
  auto on_staff = srv->Get("/api/v1/auth/me", {Bearer(a.access)});
  EXPECT_EQ(on_staff.status, 401);
  EXPECT_EQ(Message(on_staff), "Invalid or expired token");
  // The portal's refresh token at the staff refresh, the counterpart of the check at the end of
  // this test.
  auto staff_refresh = srv->Post("/api/v1/auth/refresh", "{\"refresh_token\":" + Quote(a.refresh) + "}");
  EXPECT_EQ(staff_refresh.status, 401);
  EXPECT_EQ(Message(staff_refresh), "Invalid token");
  // A staff refresh token on the portal's refresh.
  auth::JWTManager staff_jwt(auth::JWTConfig{srv->Config().JWT.SecretKey, srv->Config().JWT.AccessTokenExpiry,
                                             srv->Config().JWT.RefreshTokenExpiry, srv->Config().JWT.Issuer});
  // A properly signed staff pair whose user id is the portal patient's own id, so matching the id
  // is not enough to get through.
  auto pair =
      staff_jwt.GenerateTokenPair(a.id, kReception, "x", "", std::vector<std::string>{}, std::vector<std::string>{"*"});
  ASSERT_TRUE(pair);
  EXPECT_EQ(Message(Post("/refresh", "{\"refresh_token\":" + Quote((*pair)->refresh_token) + "}")), "Invalid token");

  // Unknown paths and wrong methods answer as anywhere else.
  EXPECT_EQ(srv->Get(std::string(kBase) + "/does-not-exist").status, 404);
  // The path exists for POST, so GET answers 405 and not 404.
  EXPECT_EQ(srv->Get(std::string(kBase) + "/login").status, 405);
}

TEST_F(PortalTest, ProfileUpdate) {
  Account a = Register(60);
  auto put = [&](const std::string& body) { return srv->Put(std::string(kBase) + "/me", body, {Bearer(a.access)}); };
  // Counts this patient's logged updates, to show which requests leave an entry.
  auto logs = [&] {
    return One("SELECT count(*) FROM patient_portal_logs WHERE patient_id = $1 AND action = 'update_profile'", {a.id});
  };
  // An update of one field. The leading zeros must survive, so the value is handled as text.
  auto res = put("{\"rt\":\"007\"}");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Message(res), "Profile updated");
  EXPECT_EQ(Str(Data(Body(res)), "rt"), "007");
  // A field missing from the body keeps its value.
  EXPECT_EQ(Str(Data(Body(res)), "full_name"), "Pasien Portal 60");
  EXPECT_EQ(logs(), "1");
  // An empty object is accepted but changes nothing, so it writes no entry and the count stays at
  // one.
  EXPECT_EQ(put("{}").status, 200);
  EXPECT_EQ(logs(), "1");
  // Leaving the name out is allowed, sending it empty is not.
  EXPECT_EQ(put("{\"full_name\":\"\"}").status, 422);
  EXPECT_EQ(put("{\"email\":\"nope\"}").status, 422);
  auto address = put("{\"address\":\"Jl. Mawar 2\",\"email\":\"baru@mail.test\",\"province_code\":\"99\"}");
  EXPECT_EQ(Str(Data(Body(address)), "address"), "Jl. Mawar 2");
  EXPECT_EQ(Str(Data(Body(address)), "email"), "baru@mail.test");
  EXPECT_EQ(One("SELECT COALESCE(province_code, '-') FROM patients WHERE id = $1", {a.id}), "-");
  // Another portal account's phone stays its own.
  Account b = Register(61);
  auto taken = put("{\"phone\":" + Quote(b.phone) + "}");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(Message(taken), "phone already registered");
}

TEST_F(PortalTest, VisitsDashboardAndTheirCaps) {
  Account a = Register(70);
  Account other = Register(71);
  // No visits yet.
  auto none = Get("/visits", a.access);
  // A patient without visits gets empty lists and a zero, not an error or missing keys.
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(Body(none).at("data").as_array().size(), 0u);
  auto empty = Data(Body(Get("/dashboard", a.access)));
  EXPECT_EQ(empty.at("upcoming_visits").as_array().size(), 0u);
  EXPECT_EQ(Int(empty, "total_visits"), 0);

  // 48 completed past visits, 4 future ones, one today, 2 cancelled past ones.
  int n = 7000;
  // The day is i % 28 + 1, so it runs from 1 to 28 and exists in every month: i = 1 gives
  // 2024-01-02, i = 28 gives 2024-01-01. A zero is put in front when i % 28 is below 9, that is
  // for days 1 to 9.
  for (int i = 1; i <= 48; ++i)
    Visit(a.id, "2024-01-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1), "completed", ++n);
  for (int i = 1; i <= 4; ++i) Visit(a.id, "2999-03-0" + std::to_string(i), "registered", ++n);
  // The date comes from the database's own function, so the test does not depend on the clock or
  // time zone of the machine it runs on.
  Visit(a.id, One("SELECT local_today()::text"), "registered", ++n);
  for (int i = 1; i <= 2; ++i) Visit(a.id, "2023-06-1" + std::to_string(i), "cancelled", ++n);
  // Must appear in none of the lists and totals below.
  Visit(other.id, "2024-02-02", "completed", ++n);

  auto list = Get("/visits", a.access);
  ASSERT_EQ(list.status, 200) << list.body;
  const json::array visits = Body(list).at("data").as_array();
  // The patient has 48 + 4 + 1 + 2 = 55 visits, of which the list returns 50.
  ASSERT_EQ(visits.size(), 50u);
  const json::object first = visits[0].as_object();
  // Without a sort order the latest date comes first.
  EXPECT_EQ(Str(first, "visit_date").substr(0, 10), "2999-03-04");
  EXPECT_EQ(Str(first.at("poli").as_object(), "name"), "Poli Umum Portal");
  EXPECT_EQ(Str(first.at("doctor").as_object(), "full_name"), "dr. Portal Sehat");
  EXPECT_FALSE(first.contains("medical_record"));

  struct Case {
    std::string query;
    size_t count;
  };
  // A filter that cannot be parsed is ignored, not refused. Month 13 is such a case: the cancelled
  // visits are from 2023, so a working limit in 2024 would have left none, and 2 shows it had no
  // effect. A valid UUID that matches no poli does filter, down to nothing.
  const Case cases[] = {
      {"?status=cancelled", 2},
      {"?date_from=2999-01-01", 4},
      {"?date_from=2024-13-01&status=cancelled", 2},
      {"?date_to=2023-12-31", 2},
      {"?poli_id=" + std::string(kDoctor), 0},
      {"?poli_id=not-a-uuid&status=cancelled", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Get("/visits" + c.query, a.access);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Body(res).at("data").as_array().size(), c.count);
  }
  // Capital letters are accepted for the order. The default order would have put 2023-06-12 first.
  auto asc = Body(Get("/visits?sort_order=ASC&status=cancelled", a.access)).at("data").as_array();
  ASSERT_EQ(asc.size(), 2u);
  EXPECT_EQ(Str(asc[0].as_object(), "visit_date").substr(0, 10), "2023-06-11");

  auto dash = Get("/dashboard", a.access);
  ASSERT_EQ(dash.status, 200) << dash.body;
  EXPECT_EQ(Message(dash), "Dashboard retrieved");
  auto d = Data(Body(dash));
  const auto& upcoming = d.at("upcoming_visits").as_array();
  ASSERT_EQ(upcoming.size(), 5u);  // today's and the four later ones
  // Upcoming visits run the other way from the list, nearest first, so the farthest one is last.
  EXPECT_EQ(Str(upcoming[4].as_object(), "visit_date").substr(0, 10), "2999-03-04");
  // Five of the 48 completed visits. The cancelled ones are past as well but do not count as
  // recent.
  ASSERT_EQ(d.at("recent_visits").as_array().size(), 5u);
  for (const auto& v : d.at("recent_visits").as_array()) EXPECT_EQ(Str(v.as_object(), "visit_status"), "completed");
  // All 55 visits whatever their status, not held to the list's limit of 50 and without the other
  // patient's.
  EXPECT_EQ(Int(d, "total_visits"), 55);
  EXPECT_EQ(Int(d, "pending_lab_results"), 0);
  EXPECT_EQ(Str(d.at("patient").as_object(), "id"), a.id);
}

// Builds one visit with a record, vital signs, a prescription and lab results, one with nothing
// attached and one of another patient, then reads them through the portal.
TEST_F(PortalTest, VisitDetailLabResultAndOwnership) {
  Account a = Register(80);
  Account other = Register(81);
  const std::string visit = Visit(a.id, "2024-04-01", "completed", 8001);
  const std::string bare = Visit(a.id, "2024-04-02", "completed", 8002);
  const std::string foreign = Visit(other.id, "2024-04-03", "completed", 8003);
  const std::string record =
      One("INSERT INTO medical_records (visit_id, subjective, assessment, status) VALUES ($1, 'Pusing', 'Flu', "
          "'completed') RETURNING id",
          {visit});
  // Two readings an hour apart; the detail must show the later one, 38.2.
  Exec(
      "INSERT INTO vital_signs (visit_id, temperature, pulse, recorded_at) VALUES ($1, 37.5, 80, NOW() - interval "
      "'1 hour'), ($1, 38.2, 90, NOW())",
      {visit});
  Exec(
      "INSERT INTO diagnoses (medical_record_id, icd10_code, diagnosis_type, description) VALUES ($1, 'J00', "
      "'primary', 'Common cold')",
      {record});
  const std::string rx = One(
      "INSERT INTO prescriptions (visit_id, prescription_number, status) VALUES ($1, 'RX-1', 'pending') RETURNING id",
      {visit});
  Exec(
      "INSERT INTO prescription_items (prescription_id, medicine_name, dosage, quantity, sort_order, "
      "frequency_text) VALUES ($1, 'Parasetamol', '500 mg', 10, 1, '3x1')",
      {rx});
  const std::string order = One(
      "INSERT INTO lab_orders (id, visit_id, puskesmas_id, order_number, status, notes) VALUES (uuid_generate_v4(), "
      "$1, $2, 'LAB-1', 'completed', 'Puasa') RETURNING id",
      {visit, kReception});
  // Adds the test with this code from lab_tests to the order. If the code is missing there, the
  // SELECT gives no row and One fails the test.
  auto item = [&](const char* code) {
    return One(
        "INSERT INTO lab_order_items (id, lab_order_id, lab_test_id, priority) SELECT uuid_generate_v4(), $1, id, 1 "
        "FROM lab_tests "
        "WHERE code = $2 RETURNING id",
        {order, code});
  };
  const std::string hb = item("HB"), gds = item("GDS");
  item("HCT");  // no result: not listed
  // Verified, so the patient may see its value.
  Exec(
      "INSERT INTO lab_results (id, lab_order_item_id, result_value_numeric, abnormal_flag, reference_range, "
      "status, verified_at, verified_by) VALUES (uuid_generate_v4(), $1, 5, 'L', '12-16', 'verified', NOW(), $2)",
      {hb, kDoctor});
  // Entered but not verified. It has a value and is flagged high, and neither may reach the
  // patient.
  Exec(
      "INSERT INTO lab_results (id, lab_order_item_id, result_value_numeric, abnormal_flag, status) "
      "VALUES (uuid_generate_v4(), $1, 250, 'H', 'entered')",
      {gds});
  const std::string foreign_order = One(
      "INSERT INTO lab_orders (id, visit_id, puskesmas_id, order_number, status) VALUES (uuid_generate_v4(), $1, $2, "
      "'LAB-2', 'pending') RETURNING id",
      {foreign, kReception});

  auto detail = Get("/visits/" + visit, a.access);
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(Message(detail), "Visit detail retrieved");
  auto mr = Data(Body(detail)).at("medical_record").as_object();
  EXPECT_EQ(Str(mr, "id"), record);
  EXPECT_EQ(Str(mr, "subjective"), "Pusing");
  // The record was inserted without this field, and a field without a value is left out of the
  // answer.
  EXPECT_FALSE(mr.contains("objective"));
  EXPECT_EQ(mr.at("vital_signs").as_object().at("temperature").as_double(), 38.2);
  EXPECT_EQ(Str(mr.at("diagnoses").as_array()[0].as_object(), "icd10_code"), "J00");
  auto p0 = mr.at("prescriptions").as_array()[0].as_object();
  EXPECT_EQ(Str(p0, "prescription_number"), "RX-1");
  EXPECT_EQ(Str(p0.at("items").as_array()[0].as_object(), "medicine_name"), "Parasetamol");
  auto lab0 = mr.at("lab_orders").as_array()[0].as_object();
  EXPECT_EQ(Str(lab0, "order_number"), "LAB-1");
  // Counts all three ordered tests, also the one without a result, whereas the lab result below
  // lists two.
  EXPECT_EQ(Int(lab0, "test_count"), 3);
  auto plain = Data(Body(Get("/visits/" + bare, a.access)));
  // No record exists for this visit, so the key is absent rather than null.
  EXPECT_FALSE(plain.contains("medical_record"));

  auto lab = Get("/lab-results/" + order, a.access);
  ASSERT_EQ(lab.status, 200) << lab.body;
  EXPECT_EQ(Message(lab), "Lab result retrieved");
  auto l = Data(Body(lab));
  EXPECT_EQ(Str(l, "poli_name"), "Poli Umum Portal");
  EXPECT_EQ(Str(l, "doctor_name"), "dr. Portal Sehat");
  EXPECT_EQ(Str(l, "notes"), "Puasa");
  // The name of the user in verified_by, which the test set to the doctor.
  EXPECT_EQ(Str(l, "validated_by"), "dr. Portal Sehat");
  EXPECT_TRUE(l.contains("validated_at"));
  const auto& results = l.at("results").as_array();
  ASSERT_EQ(results.size(), 2u);
  // The branches go by status, so the test does not depend on the order of the results.
  for (const auto& rv : results) {
    const auto& r = rv.as_object();
    if (Str(r, "status") == "verified") {
      // The stored 5 is shown with two decimals.
      EXPECT_EQ(Str(r, "result_value"), "5.00");
      EXPECT_EQ(Str(r, "reference_line"), "12-16");
      EXPECT_TRUE(r.at("is_abnormal").as_bool());
    } else {
      // Not verified yet: its status, no value.
      EXPECT_EQ(Str(r, "status"), "entered");
      EXPECT_EQ(Str(r, "result_value"), "");
      // The row is flagged H, but reporting it would give away something about the unverified
      // value.
      EXPECT_FALSE(r.at("is_abnormal").as_bool());
    }
  }

  // Another patient's records, missing ones and malformed ids.
  auto log_count = [&](const char* action) {
    return One("SELECT count(*) FROM patient_portal_logs WHERE patient_id = $1 AND action = $2", {a.id, action});
  };
  // Taken after the two permitted views above, so that refused ones can be shown to add nothing.
  const std::string views = log_count("view_visit");
  struct Case {
    std::string path;
    long status;
    std::string message;
  };
  // Someone else's record answers 403, one that does not exist 404, and an id that is not a UUID
  // 400 before anything is looked up.
  const Case cases[] = {
      {"/visits/" + foreign, 403, "Access denied"},
      {"/lab-results/" + foreign_order, 403, "Access denied"},
      {"/visits/9d9d9d9d-1111-4222-8333-444455556666", 404, "Resource not found"},
      {"/lab-results/9d9d9d9d-1111-4222-8333-444455556666", 404, "Resource not found"},
      {"/visits/nope", 400, "Invalid visit ID"},
      {"/lab-results/nope", 400, "Invalid lab order ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = Get(c.path, a.access);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  EXPECT_EQ(log_count("view_visit"), views);
  // The one successful view of the lab result; the three refused ones left no entry.
  EXPECT_EQ(log_count("view_lab_result"), "1");
}

// A User-Agent that is not UTF-8 is stored with each bad byte replaced by
// U+FFFD: the refresh tokens of a registration and a login, and the activity
// entries of those, of a profile update and of a reset request, none lost.
TEST_F(PortalTest, AUserAgentThatIsNotUtf8IsStoredReplaced) {
  // Each value pairs the raw bytes with the text expected in the database.
  const auto& cases = testsupport::NotUtf8Values();
  int n = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // The bad bytes sit between two letters, so a value cut off at the first bad byte would show.
    const std::string agent = "User-Agent: a" + c.bytes + "b", stored = "a" + c.stored + "b";
    const std::string name = "pasien" + std::to_string(++n);
    auto reg = Post("/register", RegBody(n, name + "@mail.test"), {agent});
    ASSERT_EQ(reg.status, 201) << reg.body;
    const std::string id = Str(Data(Body(reg)).at("patient").as_object(), "id");
    auto login = Post("/login", "{\"identifier\":" + Quote(name) + ",\"password\":" + Quote(kPassword) + "}", {agent});
    ASSERT_EQ(login.status, 200) << login.body;
    // The update needs the registration's access token; the login's would do as well, but no
    // further session is needed.
    auto put =
        srv->Put(std::string(kBase) + "/me", "{\"rt\":\"009\"}", {Bearer(Str(Data(Body(reg)), "access_token")), agent});
    EXPECT_EQ(put.status, 200) << put.body;
    auto forgot = Post("/forgot-password", "{\"identifier\":" + Quote(name) + "}", {agent});
    EXPECT_EQ(forgot.status, 200) << forgot.body;

    // The agent is kept in device_info, and user_agent is empty but not NULL: joining a NULL would
    // make the whole entry NULL and string_agg would skip it. Both entries are equal, so their
    // order does not matter.
    EXPECT_EQ(One("SELECT string_agg(device_info || '|' || user_agent, ',') FROM patient_refresh_tokens "
                  "WHERE patient_id = $1",
                  {id}),
              stored + "|," + stored + "|");
    // Sorted by action, so the expected text is alphabetical and does not depend on when the
    // entries were written.
    EXPECT_EQ(One("SELECT string_agg(action || ' ' || user_agent, ',' ORDER BY action) FROM patient_portal_logs "
                  "WHERE patient_id = $1",
                  {id}),
              "forgot_password " + stored + ",login " + stored + ",register " + stored + ",update_profile " + stored);
  }
}

TEST_F(PortalTest, ActivitiesAreCappedAtFifty) {
  Account a = Register(90);
  // Sixty entries, from one to sixty minutes old, all older than the registration's own. That
  // makes 61 in all, of which the newest 50 are expected.
  Exec(
      "INSERT INTO patient_portal_logs (patient_id, action, created_at) SELECT $1, 'old_action', NOW() - "
      "g * interval '1 minute' FROM generate_series(1, 60) g",
      {a.id});
  auto res = Get("/activities", a.access);
  ASSERT_EQ(res.status, 200) << res.body;
  const json::array list = Body(res).at("data").as_array();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(Str(list[0].as_object(), "action"), "register");
  // The second place goes to the youngest inserted entry, described by the general sentence since
  // the action is unknown.
  EXPECT_EQ(Str(list[1].as_object(), "description"), "Melakukan aksi: old_action");
  EXPECT_EQ(Str(list[1].as_object(), "resource_type"), "");
  // The inserted rows have no resource, and the id is left out instead of being sent as null.
  EXPECT_FALSE(list[1].as_object().contains("resource_id"));
}

}  // namespace

namespace {

// A revocation lookup that fails refuses the portal token (500), as the
// staff gate does, and never lets it in.
TEST(PortalRedisFailure, TheGateFailsClosed) {
  // A server of its own: closing Redis on the suite's shared one would break the tests after it.
  testsupport::TestServer srv;
  // The token comes from the helper without a registration. That is enough, as the gate must
  // refuse before any patient is read.
  auto tokens = testsupport::PortalToken(srv.Config());
  // Closed after the server is up, so the failure arises in the lookup and not at the start.
  ASSERT_TRUE(srv.Redis()->Close());
  auto res = srv.Get("/api/v1/patient-portal/me", {Bearer(tokens.access)});
  // A 500 and not a 401: the token was not found bad, its state could not be determined.
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(Str(Body(res), "message"), "Failed to validate token");
}

}  // namespace
