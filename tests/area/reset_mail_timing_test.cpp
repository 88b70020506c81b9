// The forgotten-password answers do not wait for the mail, over real HTTP
// against the whole server, PostgreSQL, Redis and a local mail server that
// takes 300 ms per message: an identifier with an account answers as fast as
// one without, on the staff side and on the patient portal, and the mails
// still arrive. A flood of requests for one account sends it one mail and
// leaves it one live token, and another account's mail still goes out.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/mail/sender.hpp"
#include "support/api.hpp"
#include "support/db_support.hpp"
#include "support/smtp_server.hpp"
#include "support/test_server.hpp"

using testsupport::HttpResponse;
using testsupport::Quote;
using testsupport::TestServer;

namespace {

namespace json = boost::json;
using Ms = std::chrono::duration<double, std::milli>;

constexpr const char* kCentre = "00000000-0000-4000-8000-000000000001";  // seeded
// The one figure behind both time limits: the speed checks allow half of it, 150 ms, and the flood
// tests watch for stray mail for three times it, 900 ms.
constexpr std::chrono::milliseconds kMailDelay{300};

// Declared ahead of the TestServer in each test, so it is built first and destroyed last: the mail
// server's port is known when the configuration is filled in, and it still listens while the
// application server shuts down. The smtp member is initialised before the constructor body runs,
// which is what lets that body ask it for its certificate file.
struct SlowMail {
  testsupport::SmtpTestServer smtp{[] {
    testsupport::SmtpServerOptions o;
    o.delay = kMailDelay;
    return o;
  }()};
  SlowMail() { email::SetTrustedCertificatesForTesting(smtp.CertFile()); }
  ~SlowMail() { email::SetTrustedCertificatesForTesting(""); }

  void Configure(config::Config& c) const {
    c.Email.Enabled = true;
    c.Email.Host = "127.0.0.1";
    c.Email.Port = smtp.Port();
    c.Email.Username = "mailer";
    c.Email.Password = "mail-secret";
    c.Email.From = "noreply@puskesmas.test";
    c.Email.FromName = "Puskesmas";
    c.Email.AppURL = "https://app.puskesmas.test/";
  }
};

// Takes its own copy because it sorts. The list must not be empty; an even count gives the upper
// of the two middle values. The staff test passes 5 times and reads index 2, the portal test
// passes 9 and reads index 4, so one slow outlier does not move the result much.
Ms Median(std::vector<Ms> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times each body posted in turn, the known and the unknown ones alternating,
// every answer 200; gives the median of each. Round r posts known[r]: an
// account is mailed once a minute, so each round asks for accounts of its own.
std::pair<Ms, Ms> Medians(const TestServer& srv, const std::string& path,
                          const std::vector<std::vector<std::string>>& known, const std::vector<std::string>& unknown) {
  // Known and unknown bodies are posted within the same round, so a machine that slows down or
  // warms up during the test shifts both medians alike and their difference stays meaningful.
  std::vector<Ms> k, u;
  auto timed = [&](const std::string& body, std::vector<Ms>& into) {
    auto start = std::chrono::steady_clock::now();
    HttpResponse res = srv.Post(path, body);
    // The clock is read before the status check, so building a failure message is not counted in
    // the time.
    into.push_back(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(res.status, 200) << body << ": " << res.body;
  };
  for (const auto& round : known) {
    for (const auto& b : round) timed(b, k);
    for (const auto& b : unknown) timed(b, u);
  }
  return {Median(k), Median(u)};
}

TEST(ResetMailTiming, StaffAnswerDoesNotWaitForTheMail) {
  SlowMail mail;
  TestServer srv(true, [&](config::Config& c) { mail.Configure(c); });
  constexpr int kRounds = 5;
  std::vector<std::vector<std::string>> rounds;
  for (int r = 0; r < kRounds; ++r) {
    const std::string name = "lupa.sandi" + std::to_string(r);
    // The accounts are written straight to the table. The password hash is a mere placeholder,
    // since nobody signs in here.
    ASSERT_TRUE(srv.DB()->Pool->Exec(*platform::Context::Background(),
                                     "INSERT INTO users (puskesmas_id, username, email, password_hash, full_name) "
                                     "VALUES ($1, $2, $3, 'x', 'Pengguna Lupa')",
                                     std::string(kCentre), name, name + "@puskesmas.test"));
    rounds.push_back({"{\"email\":\"" + name + "@puskesmas.test\"}"});
  }
  // One unknown address serves all five rounds, as it has no account that a mail limit could apply
  // to.
  auto [known, unknown] =
      Medians(srv, "/api/v1/auth/forgot-password", rounds, {"{\"email\":\"tidak.ada@puskesmas.test\"}"});
  // Sent inside the request, every known answer would take the mail server's
  // 300 ms longer.
  EXPECT_LT((known - unknown).count(), Ms(kMailDelay).count() / 2)
      << "known " << known.count() << " ms, unknown " << unknown.count() << " ms";

  // The answers came back before the mails were delivered, so the test has to wait here before it
  // looks at what arrived.
  ASSERT_TRUE(mail.smtp.WaitForMessages(kRounds));
  auto mails = mail.smtp.Messages();
  EXPECT_EQ(mails.size(), static_cast<size_t>(kRounds));
  std::vector<std::string> to;
  for (const auto& m : mails) {
    ASSERT_EQ(m.rcpt_tos.size(), 1u);
    to.push_back(m.rcpt_tos[0]);
    EXPECT_NE(m.content.find("https://app.puskesmas.test/auth/reset-password?token="), std::string::npos);
  }
  // Arrival order is not assumed, so the recipients are sorted first. Comparing with to[r] relies
  // on one-digit suffixes: with more than ten rounds "lupa.sandi10" would sort before
  // "lupa.sandi2" and the indexes would no longer match.
  std::sort(to.begin(), to.end());
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(to[r], "lupa.sandi" + std::to_string(r) + "@puskesmas.test");
}

TEST(ResetMailTiming, PortalAnswerDoesNotWaitForTheMail) {
  SlowMail mail;
  TestServer srv(true, [&](config::Config& c) { mail.Configure(c); });
  auto body = [](const std::string& identifier) { return "{\"identifier\":" + Quote(identifier) + "}"; };
  constexpr int kRounds = 3;
  // Found by username, NIK and phone, each of a patient of its own; the
  // unknown ones of each kind.
  std::vector<std::vector<std::string>> rounds(kRounds);
  std::vector<std::string> addresses;
  // Nine patients, numbered 0 to 8. The number is appended as a single digit, which makes the NIK
  // 16 digits long and the phone number 12, the same lengths as the unknown ones posted below.
  for (int i = 0; i < 3 * kRounds; ++i) {
    const std::string n = std::to_string(i);
    const std::string nik = "327300000000088" + n, phone = "08123456888" + n;
    const std::string address = "pasien.lupa" + n + "@mail.test", username = "pasienlupa" + n;
    auto reg = srv.Post("/api/v1/patient-portal/register",
                        "{\"nik\":\"" + nik + "\",\"full_name\":\"Pasien Lupa\",\"birth_date\":\"1990-05-17\"," +
                            "\"phone\":\"" + phone + "\",\"email\":\"" + address + "\",\"username\":\"" + username +
                            "\",\"password\":\"rahasia-pasien-1\"}");
    ASSERT_EQ(reg.status, 201) << reg.body;
    const std::string identifiers[] = {username, nik, phone};
    // Division picks the round and the remainder the kind of identifier: patient 4 goes to round 1
    // and is looked up by NIK. Every round thus holds one username, one NIK and one phone number.
    rounds[i / 3].push_back(body(identifiers[i % 3]));
    addresses.push_back(address);
  }
  auto [known, unknown] = Medians(srv, "/api/v1/patient-portal/forgot-password", rounds,
                                  {body("tidakada"), body("3273000000000999"), body("081299999999")});
  EXPECT_LT((known - unknown).count(), Ms(kMailDelay).count() / 2)
      << "known " << known.count() << " ms, unknown " << unknown.count() << " ms";

  ASSERT_TRUE(mail.smtp.WaitForMessages(3 * kRounds));
  auto mails = mail.smtp.Messages();
  EXPECT_EQ(mails.size(), static_cast<size_t>(3 * kRounds));
  std::vector<std::string> to;
  for (const auto& m : mails) {
    ASSERT_EQ(m.rcpt_tos.size(), 1u);
    to.push_back(m.rcpt_tos[0]);
  }
  std::sort(to.begin(), to.end());
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(to, addresses);
}

// Posts body n times from `clients` clients at once; every answer must be
// the one given.
void Flood(const TestServer& srv, const std::string& path, const std::string& body, int n, int clients,
           const std::string& answer) {
  // Shared by all clients: next hands out the request numbers and wrong collects the bad answers,
  // so that the expectation is checked once, on the calling thread.
  std::atomic<int> next{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      // fetch_add returns the value before the increment, so the numbers 0 to n-1 are each drawn
      // once and exactly n posts are made however the clients interleave. Each client stops at its
      // first number of n or more; with 100 posts and 8 clients the counter ends at 108.
      while (next.fetch_add(1) < n) {
        HttpResponse res = srv.Post(path, body);
        if (res.status != 200 || res.body != answer) wrong.fetch_add(1);
      }
    });
  }
  // The threads hold references to this function's locals and parameters, so they must finish
  // before wrong is read and before the function returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << "answers that differ from " << answer;
}

// The live reset tokens in Redis that name the user (their keys hold the
// token's digest, their values the user's id).
int LiveStaffTokens(const std::string& user_id) {
  // Uses a connection of its own to look at Redis directly. If that fails, the test is marked
  // failed and -1 is returned, a value no real count can have.
  auto cfg = testsupport::RedisConfig();
  redisContext* c = redisConnect(cfg.Host.c_str(), cfg.Port);
  if (!c || c->err) {
    ADD_FAILURE() << "redis";
    if (c) redisFree(c);
    return -1;
  }
  int found = 0;
  std::string cursor = "0";
  // SCAN starts at cursor 0 and is complete when the server hands back 0. A step may return no
  // keys and still not be the last, so the cursor decides, not the number of keys. The bound on
  // the rounds keeps a cursor that does not come back to 0 from hanging the test.
  for (int round = 0; round < 100000; ++round) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "SCAN %s MATCH password_reset:* COUNT 1000", cursor.c_str()));
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
      ADD_FAILURE() << "scan";
      if (r) freeReplyObject(r);
      break;
    }
    // A SCAN reply is a pair: the next cursor, then the array of keys. The cursor is copied out
    // because the reply is freed before the next step uses it.
    cursor.assign(r->element[0]->str, r->element[0]->len);
    for (size_t i = 0; i < r->element[1]->elements; ++i) {
      // The key goes as pointer and length, so its bytes are passed unchanged. A token that
      // expires between SCAN and GET gives a nil reply, which is not a string and is not counted.
      auto* v = static_cast<redisReply*>(
          redisCommand(c, "GET %b", r->element[1]->element[i]->str, r->element[1]->element[i]->len));
      if (v && v->type == REDIS_REPLY_STRING && std::string(v->str, v->len) == user_id) ++found;
      if (v) freeReplyObject(v);
    }
    freeReplyObject(r);
    if (cursor == "0") break;
  }
  redisFree(c);
  return found;
}

// Matches only mails whose single recipient is this address; one sent to several recipients would
// not count.
std::vector<std::string> MailsTo(const testsupport::SmtpTestServer& smtp, const std::string& address) {
  std::vector<std::string> out;
  for (const auto& m : smtp.Messages())
    if (m.rcpt_tos == std::vector<std::string>{address}) out.push_back(m.content);
  return out;
}

// Cuts the 32 characters after the marker, or gives an empty string if the mail has no link. The
// marker is 21 characters long, so a match at position 100 gives the text from 121 to 152.
std::string Token(const std::string& mail) {
  const std::string marker = "reset-password?token=";
  size_t at = mail.find(marker);
  return at == std::string::npos ? std::string() : mail.substr(at + marker.size(), 32);
}

constexpr int kFlood = 100;

TEST(ResetMailFlood, StaffAccountIsMailedOnceAndOthersStillAre) {
  SlowMail mail;
  TestServer srv(true, [&](config::Config& c) { mail.Configure(c); });
  auto ctx = platform::Context::Background();
  // Returns the new id as text, the form in which LiveStaffTokens compares it with the values in
  // Redis. The result has two layers, the query's success and the presence of a row, and both are
  // checked before it is read.
  auto add = [&](const std::string& name) {
    auto id = srv.DB()->Pool->SelectOne<std::string>(
        *ctx,
        "INSERT INTO users (puskesmas_id, username, email, password_hash, full_name) "
        "VALUES ($1, $2, $3, 'x', 'Pengguna Banjir') RETURNING id::text",
        std::string(kCentre), name, name + "@puskesmas.test");
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : std::string();
  };
  const std::string flooded = add("banjir.sandi"), other = add("lain.sandi");
  const std::string ok =
      "{\"success\":true,\"message\":\"If the email exists, a password reset link has been sent\"}\n";
  const std::string path = "/api/v1/auth/forgot-password";

  Flood(srv, path, "{\"email\":\"banjir.sandi@puskesmas.test\"}", kFlood, 8, ok);
  // Mail may still be under way at this point, so this is only an upper limit; the exact count of
  // one is checked after the mails have settled.
  EXPECT_LE(LiveStaffTokens(flooded), 3);
  EXPECT_EQ(srv.Post(path, "{\"email\":\"lain.sandi@puskesmas.test\"}").body, ok);
  ASSERT_TRUE(mail.smtp.WaitForMessages(2));
  // Nothing more is on its way.
  EXPECT_FALSE(mail.smtp.WaitForMessages(3, std::chrono::milliseconds(3 * kMailDelay)));
  // A total of two could also be two mails to the flooded account and none to the other, so they
  // are counted by address. The size is asserted because the first mail is read further down.
  auto to_flooded = MailsTo(mail.smtp, "banjir.sandi@puskesmas.test");
  ASSERT_EQ(to_flooded.size(), 1u);
  EXPECT_EQ(MailsTo(mail.smtp, "lain.sandi@puskesmas.test").size(), 1u);
  EXPECT_EQ(LiveStaffTokens(flooded), 1);
  EXPECT_EQ(LiveStaffTokens(other), 1);

  // The mailed token works; once used, the account's next request is mailed
  // at once and leaves no other token.
  const std::string pw = "Sandi!Baru2024";
  auto reset = srv.Post("/api/v1/auth/reset-password", "{\"token\":" + Quote(Token(to_flooded[0])) + ",\"password\":" +
                                                           Quote(pw) + ",\"confirm_password\":" + Quote(pw) + "}");
  EXPECT_EQ(reset.status, 200) << reset.body;
  // Using the token removes it from Redis, so the single token found after the next request must
  // be a new one.
  EXPECT_EQ(LiveStaffTokens(flooded), 0);
  EXPECT_EQ(srv.Post(path, "{\"email\":\"banjir.sandi@puskesmas.test\"}").body, ok);
  ASSERT_TRUE(mail.smtp.WaitForMessages(3));
  EXPECT_EQ(MailsTo(mail.smtp, "banjir.sandi@puskesmas.test").size(), 2u);
  EXPECT_EQ(LiveStaffTokens(flooded), 1);
}

TEST(ResetMailFlood, PortalAccountIsMailedOnceAndOthersStillAre) {
  SlowMail mail;
  TestServer srv(true, [&](config::Config& c) { mail.Configure(c); });
  auto reg = [&](const std::string& n) {
    auto res = srv.Post("/api/v1/patient-portal/register",
                        "{\"nik\":\"327300000000077" + n +
                            "\",\"full_name\":\"Pasien Banjir\",\"birth_date\":\"1990-05-17\",\"phone\":\"08123456777" +
                            n + "\",\"email\":\"pasien.banjir" + n + "@mail.test\",\"username\":\"pasienbanjir" + n +
                            "\",\"password\":\"rahasia-pasien-1\"}");
    EXPECT_EQ(res.status, 201) << res.body;
  };
  reg("1");
  reg("2");
  // Portal tokens are rows in PostgreSQL rather than keys in Redis. Live means neither used nor
  // expired; -1 stands for a failed query.
  auto live = [&](const std::string& username) {
    auto n = srv.DB()->Pool->SelectOne<int64_t>(
        *platform::Context::Background(),
        "SELECT COUNT(*) FROM patient_password_resets r JOIN patients p ON p.id = r.patient_id "
        "WHERE p.username = $1 AND r.used_at IS NULL AND r.expires_at > NOW()",
        username);
    return n && *n ? **n : -1;
  };
  const std::string ok = "{\"success\":true,\"message\":\"If account exists, reset instructions have been sent\"}\n";
  const std::string path = "/api/v1/patient-portal/forgot-password";

  Flood(srv, path, "{\"identifier\":\"pasienbanjir1\"}", kFlood, 8, ok);
  EXPECT_LE(live("pasienbanjir1"), 3);
  EXPECT_EQ(srv.Post(path, "{\"identifier\":\"pasienbanjir2\"}").body, ok);
  ASSERT_TRUE(mail.smtp.WaitForMessages(2));
  // Two mails are expected in total, one per patient. The wait for a third has to run out, which
  // shows that the other 99 requests of the flood left no mail queued behind.
  EXPECT_FALSE(mail.smtp.WaitForMessages(3, std::chrono::milliseconds(3 * kMailDelay)));
  EXPECT_EQ(MailsTo(mail.smtp, "pasien.banjir1@mail.test").size(), 1u);
  EXPECT_EQ(MailsTo(mail.smtp, "pasien.banjir2@mail.test").size(), 1u);
  EXPECT_EQ(live("pasienbanjir1"), 1);
  EXPECT_EQ(live("pasienbanjir2"), 1);
}

}  // namespace
