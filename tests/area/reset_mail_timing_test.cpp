// The forgotten-password answers do not wait for the mail, over real HTTP
// against the whole server, PostgreSQL, Redis and a local mail server that
// takes 300 ms per message: an identifier with an account answers as fast as
// one without, on the staff side and on the patient portal, and the mails
// still arrive.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/mail/sender.hpp"
#include "support/api.hpp"
#include "support/smtp_server.hpp"
#include "support/test_server.hpp"

using testsupport::HttpResponse;
using testsupport::Quote;
using testsupport::TestServer;

namespace {

namespace json = boost::json;
using Ms = std::chrono::duration<double, std::milli>;

constexpr const char* kCentre = "00000000-0000-4000-8000-000000000001";  // seeded
constexpr std::chrono::milliseconds kMailDelay{300};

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

Ms Median(std::vector<Ms> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times each body posted in turn, the known and the unknown ones alternating,
// every answer 200; gives the median of each.
std::pair<Ms, Ms> Medians(const TestServer& srv, const std::string& path, const std::vector<std::string>& known,
                          const std::vector<std::string>& unknown, int rounds) {
  std::vector<Ms> k, u;
  auto timed = [&](const std::string& body, std::vector<Ms>& into) {
    auto start = std::chrono::steady_clock::now();
    HttpResponse res = srv.Post(path, body);
    into.push_back(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(res.status, 200) << body << ": " << res.body;
  };
  for (int r = 0; r < rounds; ++r) {
    for (const auto& b : known) timed(b, k);
    for (const auto& b : unknown) timed(b, u);
  }
  return {Median(k), Median(u)};
}

TEST(ResetMailTiming, StaffAnswerDoesNotWaitForTheMail) {
  SlowMail mail;
  TestServer srv(true, [&](config::Config& c) { mail.Configure(c); });
  ASSERT_TRUE(srv.DB()->Pool->Exec(*platform::Context::Background(),
                                   "INSERT INTO users (puskesmas_id, username, email, password_hash, full_name) "
                                   "VALUES ($1, 'lupa.sandi', 'lupa.sandi@puskesmas.test', 'x', 'Pengguna Lupa')",
                                   std::string(kCentre)));
  constexpr int kRounds = 5;
  auto [known, unknown] = Medians(srv, "/api/v1/auth/forgot-password", {"{\"email\":\"lupa.sandi@puskesmas.test\"}"},
                                  {"{\"email\":\"tidak.ada@puskesmas.test\"}"}, kRounds);
  // Sent inside the request, every known answer would take the mail server's
  // 300 ms longer.
  EXPECT_LT((known - unknown).count(), Ms(kMailDelay).count() / 2)
      << "known " << known.count() << " ms, unknown " << unknown.count() << " ms";

  ASSERT_TRUE(mail.smtp.WaitForMessages(kRounds));
  auto mails = mail.smtp.Messages();
  EXPECT_EQ(mails.size(), static_cast<size_t>(kRounds));
  for (const auto& m : mails) {
    EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"lupa.sandi@puskesmas.test"});
    EXPECT_NE(m.content.find("https://app.puskesmas.test/auth/reset-password?token="), std::string::npos);
  }
}

TEST(ResetMailTiming, PortalAnswerDoesNotWaitForTheMail) {
  SlowMail mail;
  TestServer srv(true, [&](config::Config& c) { mail.Configure(c); });
  auto reg = srv.Post("/api/v1/patient-portal/register",
                      "{\"nik\":\"3273000000000888\",\"full_name\":\"Pasien Lupa\",\"birth_date\":\"1990-05-17\","
                      "\"phone\":\"081234568888\",\"email\":\"pasien.lupa@mail.test\",\"username\":\"pasienlupa\","
                      "\"password\":\"rahasia-pasien-1\"}");
  ASSERT_EQ(reg.status, 201) << reg.body;
  auto body = [](const std::string& identifier) { return "{\"identifier\":" + Quote(identifier) + "}"; };
  constexpr int kRounds = 3;
  // Found by username, NIK and phone; the unknown ones of each kind.
  auto [known, unknown] = Medians(srv, "/api/v1/patient-portal/forgot-password",
                                  {body("pasienlupa"), body("3273000000000888"), body("081234568888")},
                                  {body("tidakada"), body("3273000000000999"), body("081299999999")}, kRounds);
  EXPECT_LT((known - unknown).count(), Ms(kMailDelay).count() / 2)
      << "known " << known.count() << " ms, unknown " << unknown.count() << " ms";

  ASSERT_TRUE(mail.smtp.WaitForMessages(3 * kRounds));
  auto mails = mail.smtp.Messages();
  EXPECT_EQ(mails.size(), static_cast<size_t>(3 * kRounds));
  for (const auto& m : mails) EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"pasien.lupa@mail.test"});
}

}  // namespace
