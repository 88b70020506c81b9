// The mail sender: the exact message, delivery to a local SMTP server that
// offers STARTTLS and AUTH PLAIN, and the outbox that sends apart from the
// caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/loopback.hpp"
#include "platform/mail/outbox.hpp"
#include "platform/mail/sender.hpp"
#include "support/fake_http.hpp"
#include "support/smtp_server.hpp"

namespace {

using testsupport::SmtpServerOptions;
using testsupport::SmtpTestServer;

// Checks the mail code from the text builders up to queued sending. The delivery tests start from
// the settings built here, change a field where a case needs it, and let a Sender talk to a server
// inside the test process. They then compare what the server recorded with the result the caller
// got and, in several tests, with the captured log. Capture writes into a local string, so it is
// switched off with nullptr before that string goes away. The outbox tests need no server: they
// queue closures and use futures, a thread and a shared failure list to fix the order of events.
email::Settings MailConfig(const std::string& host, int port) {
  email::Settings c;
  c.Enabled = true;
  c.Host = host;
  c.Port = port;
  c.Username = "mailer";
  c.Password = "mail-secret";
  c.From = "noreply@puskesmas.test";
  c.FromName = "TEVRAK";
  c.AppURL = "https://staff.puskesmas.test";
  return c;
}

// The text on the wire: every line feed of the message as CRLF.
std::string Crlf(const std::string& s) {
  std::string out;
  char prev = 0;
  for (char c : s) {
    // Looking at the previous character keeps an existing CRLF from being doubled: "a\nb\r\nc"
    // becomes "a\r\nb\r\nc". Since prev starts at 0, a line feed at the very start gets its
    // carriage return too.
    if (c == '\n' && prev != '\r') out.push_back('\r');
    out.push_back(c);
    prev = c;
  }
  return out;
}

// The received content without the line end that closes the data.
std::string Received(const std::string& content) {
  // The size check comes first because size() - 2 would wrap around on shorter content. One line
  // end is removed at most, so "hi\r\n\r\n" gives "hi\r\n" and blank lines belonging to the body
  // still count in the comparison.
  if (content.size() >= 2 && content.compare(content.size() - 2, 2, "\r\n") == 0)
    return content.substr(0, content.size() - 2);
  return content;
}

TEST(EmailMessage, ResetLink) {
  struct Case {
    const char* app_url;
    const char* want;
  };
  // The list type is spelled out because a range-for cannot deduce one from nested braces. Between
  // them the rows require that a trailing slash is not doubled, that a path in the base URL is
  // kept, and that an empty base leaves just the path and query.
  for (const Case& c : std::initializer_list<Case>{
           {"https://staff.test", "https://staff.test/auth/reset-password?token=a-b_C"},
           {"https://staff.test/", "https://staff.test/auth/reset-password?token=a-b_C"},
           {"https://staff.test/app", "https://staff.test/app/auth/reset-password?token=a-b_C"},
           {"", "/auth/reset-password?token=a-b_C"},
       }) {
    EXPECT_EQ(email::PasswordResetLink(c.app_url, "a-b_C"), c.want) << c.app_url;
  }
  // The token goes in unchanged.
  EXPECT_EQ(email::PasswordResetLink("x", "a&b=c"), "x/auth/reset-password?token=a&b=c");
}

TEST(EmailMessage, ResetBodyAndHeaders) {
  EXPECT_EQ(email::PasswordResetBody("https://x/auth/reset-password?token=T", "Puskesmas Dago"),
            "Halo,\n"
            "\n"
            "Anda meminta reset password untuk akun TEVRAK Anda.\n"
            "\n"
            "Klik link berikut untuk mengatur ulang password (link berlaku 1 jam):\n"
            "https://x/auth/reset-password?token=T\n"
            "\n"
            "Jika Anda tidak meminta reset password, abaikan email ini.\n"
            "\n"
            "--\n"
            "Puskesmas Dago");
  EXPECT_EQ(email::kPasswordResetSubject, "Reset Password - TEVRAK");
  EXPECT_EQ(email::FromHeader("TEVRAK", "a@b.c"), "TEVRAK <a@b.c>");
  // Without a name the address stands bare, with no angle brackets around it.
  EXPECT_EQ(email::FromHeader("", "a@b.c"), "a@b.c");
  // Header lines end in CRLF here, yet the body keeps its bare line feed. Turning those into CRLF
  // is part of sending, which is why the delivery test passes the built message through Crlf
  // before comparing.
  EXPECT_EQ(email::BuildMessage("TEVRAK <a@b.c>", "u@x.y", "Hi", "line 1\nline 2"),
            "From: TEVRAK <a@b.c>\r\n"
            "To: u@x.y\r\n"
            "Subject: Hi\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "line 1\nline 2");
}

TEST(EmailMessage, LoopbackHosts) {
  // Any address in 127.x.x.x counts, letter case does not matter, and the IPv6 form is accepted
  // with or without brackets.
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1", "[::1]"})
    EXPECT_TRUE(platform::IsLoopbackHost(h)) << h;
  // These are near misses. "localhost.example.com" and "127.0.0" would pass a check that merely
  // compared the start of the text, and "::2" differs from the IPv6 loopback in its last digit.
  for (const char* h : {"smtp.gmail.com", "10.0.0.1", "128.0.0.1", "::2", "localhost.example.com", "", "127.0.0"})
    EXPECT_FALSE(platform::IsLoopbackHost(h)) << h;
}

TEST(EmailSender, EnabledNeedsFlagHostAndUser) {
  auto base = MailConfig("127.0.0.1", 1);
  EXPECT_TRUE(email::Sender(base).IsEnabled());
  // Each copy breaks exactly one condition of a configuration just shown to be enabled, so a
  // failure points at that condition.
  auto off = base;
  off.Enabled = false;
  auto no_host = base;
  no_host.Host.clear();
  auto no_user = base;
  no_user.Username.clear();
  for (const auto& c : {off, no_host, no_user}) {
    email::Sender s(c);
    EXPECT_FALSE(s.IsEnabled());
    // Nothing is sent (port 1 has no server) and the call succeeds.
    EXPECT_TRUE(s.Send("u@x.y", "s", "b").has_value());
    EXPECT_TRUE(s.SendPasswordReset("u@x.y", "tok").has_value());
  }
}

TEST(EmailSender, ResetMailOverStartTLSWithAuthPlain) {
  SmtpTestServer smtp;
  // The second argument names the certificate file the sender is to trust. Without it the
  // self-signed certificate of the test server would be refused, as the untrusted case further
  // down shows.
  email::Sender sender(MailConfig("127.0.0.1", smtp.Port()), {smtp.CertFile()});
  std::string log_sink;
  // Capture surrounds just the send and ends before the first ASSERT, which may return from the
  // test and would otherwise leave the logger pointing at a destroyed string.
  platform::log::CaptureForTesting(&log_sink);
  auto sent = sender.SendPasswordReset("siti@puskesmas.test", "tok-123_ABC");
  platform::log::CaptureForTesting(nullptr);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  ASSERT_TRUE(smtp.WaitForMessages(1));

  auto events = smtp.Events();
  // One login and one message, in that order. This is an ASSERT because both elements are indexed
  // below.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "auth");
  EXPECT_EQ(events[0].mechanism, "PLAIN");
  EXPECT_EQ(events[0].login, "mailer");
  EXPECT_TRUE(events[0].password_matches);
  EXPECT_TRUE(events[0].tls);

  const auto& m = events[1];
  EXPECT_TRUE(m.tls);
  EXPECT_TRUE(m.authenticated);
  // The envelope sender is the bare address, although the From header compared below carries the
  // display name as well.
  EXPECT_EQ(m.mail_from, "noreply@puskesmas.test");
  EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"siti@puskesmas.test"});
  // The expected text comes from the same builders that the EmailMessage tests pin to literals, so
  // this comparison is about what sending does to the message. FromName serves as the signature
  // here.
  std::string body =
      email::PasswordResetBody("https://staff.puskesmas.test/auth/reset-password?token=tok-123_ABC", "TEVRAK");
  EXPECT_EQ(Received(m.content), Crlf(email::BuildMessage("TEVRAK <noreply@puskesmas.test>", "siti@puskesmas.test",
                                                          "Reset Password - TEVRAK", body)));

  // The subject, never the address (a patient's is personal).
  EXPECT_NE(log_sink.find("\"subject\":\"Reset Password - TEVRAK\""), std::string::npos) << log_sink;
  EXPECT_EQ(log_sink.find("siti@puskesmas.test"), std::string::npos) << log_sink;
  EXPECT_NE(log_sink.find("\"message\":\"Email sent successfully\""), std::string::npos);
  // Whoever holds the token can set a new password, so neither it nor the SMTP password may show
  // up in a log line.
  EXPECT_EQ(log_sink.find("tok-123_ABC"), std::string::npos);
  EXPECT_EQ(log_sink.find("mail-secret"), std::string::npos);
}

TEST(EmailSender, BareFromAddressAndPlainSend) {
  SmtpTestServer smtp;
  auto cfg = MailConfig("localhost", smtp.Port());
  cfg.FromName.clear();
  email::Sender sender(cfg, {smtp.CertFile()});
  // The body mixes both kinds of line end on purpose: the bare feed after "satu" must gain a
  // carriage return, while the CRLF after "dua" must arrive as it is.
  ASSERT_TRUE(sender.Send("u@x.y", "Halo", "satu\ndua\r\ntiga").has_value());
  ASSERT_TRUE(smtp.WaitForMessages(1));
  auto m = smtp.Messages()[0];
  EXPECT_EQ(Received(m.content),
            "From: noreply@puskesmas.test\r\nTo: u@x.y\r\nSubject: Halo\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n\r\nsatu\r\ndua\r\ntiga");
}

TEST(EmailSender, FailuresAreLoggedAndWrapped) {
  // One server serves all the cases, so the single check after the loop proves that none of them
  // got a message through.
  SmtpTestServer smtp;
  struct Case {
    const char* name;
    email::Settings cfg;
    std::string ca_file;
    std::string to;
  };
  auto wrong_password = MailConfig("127.0.0.1", smtp.Port());
  wrong_password.Password = "not-the-password";
  std::vector<Case> cases = {
      {"wrong password", wrong_password, smtp.CertFile(), "u@x.y"},
      // The certificate is checked: a self-signed one the client does not trust fails.
      {"untrusted certificate", MailConfig("127.0.0.1", smtp.Port()), "/dev/null", "u@x.y"},
      // A line break in the recipient would add headers or commands.
      {"line break in recipient", MailConfig("127.0.0.1", smtp.Port()), smtp.CertFile(), "u@x.y\r\nBcc: z@x.y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    email::Sender sender(c.cfg, {c.ca_file});
    std::string log_sink;
    platform::log::CaptureForTesting(&log_sink);
    auto sent = sender.Send(c.to, "Subject A", "body");
    platform::log::CaptureForTesting(nullptr);
    ASSERT_FALSE(sent.has_value());
    // A result of 0 from rfind with start position 0 means "begins with". The rest of the text
    // depends on the cause and is left open.
    EXPECT_EQ(sent.error().Text().rfind("failed to send email: ", 0), 0u) << sent.error().Text();
    EXPECT_NE(log_sink.find("\"message\":\"Failed to send email\""), std::string::npos) << log_sink;
    EXPECT_NE(log_sink.find("\"subject\":\"Subject A\""), std::string::npos);
    // Both passwords are looked for in each case: the wrong one is used by the first case, the
    // regular one by the others.
    EXPECT_EQ(log_sink.find("not-the-password"), std::string::npos);
    EXPECT_EQ(log_sink.find("mail-secret"), std::string::npos);
  }
  EXPECT_TRUE(smtp.Messages().empty());
}

// A delivery belongs to the request that sends it: it ends when the
// request's context is cancelled or its deadline passes, not after 30 s.
TEST(EmailSender, EndsWithTheRequestContext) {
  // A server that takes the connection and never greets.
  testsupport::FakeHttpServer silent;
  email::Sender sender(MailConfig("127.0.0.1", silent.Port()));
  std::string log_sink;
  platform::log::CaptureForTesting(&log_sink);
  {
    SCOPED_TRACE("cancelled");
    auto ctx = platform::Context::Background();
    // Send blocks this thread, so the cancellation has to come from another one, 300 ms in, when
    // the sender should be waiting for the greeting.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ctx->Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto sent = sender.SendPasswordReset(*ctx, "u@x.y", "tok");
    // The join stands before the ASSERT because returning with a joinable thread would end the
    // whole test process.
    canceller.join();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Text(), "failed to send email: context canceled");
    // The bound leaves a slow machine ample time beyond the 300 ms, yet stays well below the 30 s
    // that a delivery ignoring its context would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  {
    SCOPED_TRACE("deadline");
    platform::Context ctx;
    ctx.SetDeadline(platform::Context::Clock::now() + std::chrono::milliseconds(300));
    auto sent = sender.Send(ctx, "u@x.y", "s", "b");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Text(), "failed to send email: context deadline exceeded");
  }
  platform::log::CaptureForTesting(nullptr);
}

TEST(EmailSender, CredentialsInTheClearOnlyToThisMachine) {
  // A server without STARTTLS that takes AUTH in the clear.
  SmtpServerOptions plain;
  plain.host = "0.0.0.0";
  plain.starttls = false;
  plain.auth_require_tls = false;
  SmtpTestServer smtp(plain);

  // To the local machine: allowed.
  email::Sender local(MailConfig("127.0.0.1", smtp.Port()));
  ASSERT_TRUE(local.Send("u@x.y", "s", "b").has_value());
  ASSERT_TRUE(smtp.WaitForMessages(1));
  auto events = smtp.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "auth");
  EXPECT_FALSE(events[0].tls);

  // To another host: refused before any credential is sent.
  std::string ip = testsupport::NonLoopbackIPv4();
  if (ip.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
  // The server would accept this login, as auth_require_tls is off. The refusal therefore has to
  // be the sender's own decision, based on the host not being loopback.
  email::Sender remote(MailConfig(ip, smtp.Port()));
  auto sent = remote.Send("u@x.y", "s", "b");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text().rfind("failed to send email: ", 0), 0u);
  EXPECT_EQ(smtp.Events().size(), 2u);  // no further login, no further message
}

TEST(EmailSender, RemoteHostWithStartTLS) {
  std::string ip = testsupport::NonLoopbackIPv4();
  if (ip.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
  SmtpServerOptions o;
  o.host = ip;
  // The certificate must also name this address, since the client connects by IP and checks the
  // certificate against it.
  o.extra_cert_ips = {ip};
  SmtpTestServer smtp(o);
  email::Sender sender(MailConfig(ip, smtp.Port()), {smtp.CertFile()});
  auto sent = sender.Send("u@x.y", "s", "b");
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  ASSERT_TRUE(smtp.WaitForMessages(1));
  auto events = smtp.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].tls);
  EXPECT_TRUE(events[1].tls);
}

// What the outbox told its mails' failure reports.
struct Told {
  // Reports can come from an outbox thread or, for a refused Push, from the calling thread, hence
  // the lock.
  std::mutex mu;
  std::vector<std::string> reasons;
  // The callback keeps a pointer to this object, so a Told must outlive the outbox that uses it.
  // Both tests declare it first for that reason.
  email::Outbox::OnFailure Report() {
    return [this](const platform::Error& e) {
      std::lock_guard lock(mu);
      reasons.push_back(e.Text());
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return reasons;
  }
};

TEST(EmailOutbox, SendsApartAndTellsFailures) {
  Told told;
  std::atomic<int> sent{0};
  {
    // Room for 8 mails, 2 threads, and up to 10 s for the drain when the box is destroyed. The
    // inner scope forces that drain before the counts are read.
    email::Outbox box({8, 2, std::chrono::seconds(10)});
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(box.Push(
          [&sent, i]() -> platform::Expected<void> {
            ++sent;
            // The counter went up before this return, so the failed mail is among the 4 while it
            // alone leaves a reason.
            if (i == 2) return platform::Fail("connection refused");
            return {};
          },
          told.Report()));
  }  // drained: every queued mail was sent
  EXPECT_EQ(sent.load(), 4);
  EXPECT_EQ(told.Get(), std::vector<std::string>{"connection refused"});
}

// A full queue refuses at once; a stop sends what it can within its time and
// gives up the rest; a stopped outbox takes nothing.
TEST(EmailOutbox, BoundedAndStopped) {
  Told told;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::promise<void> started;
  std::atomic<int> sent{0};
  // Room for 2 waiting mails, 1 thread, and no time at all for a stop to send what is still
  // queued.
  email::Outbox box({2, 1, std::chrono::milliseconds(0)});
  // The one thread holds the first mail until the gate opens.
  ASSERT_TRUE(box.Push(
      [&]() -> platform::Expected<void> {
        started.set_value();
        open.wait();
        ++sent;
        return {};
      },
      told.Report()));
  // Waits until the thread has taken the first mail out of the queue. Without this it could still
  // hold one of the two places, and the second push below would be refused.
  started.get_future().wait();
  auto counted = [&]() -> platform::Expected<void> {
    ++sent;
    return {};
  };
  EXPECT_TRUE(box.Push(counted, told.Report()));
  EXPECT_TRUE(box.Push(counted, told.Report()));
  EXPECT_FALSE(box.Push(counted, told.Report()));
  EXPECT_EQ(told.Get(), std::vector<std::string>{"mail outbox full"});
  // The mail being sent counts as pending along with the two that wait: 1 + 2 = 3.
  EXPECT_EQ(box.Pending(), 3u);

  // Drain waits for the mail in progress, which itself waits for the gate. Called on this thread
  // it would never return, as the gate is opened further down.
  std::thread stopping([&] { box.Drain(); });
  // Until the stop has begun (the queue refuses as full before).
  std::string sink;
  platform::log::CaptureForTesting(&sink);
  for (std::string why; why != "mail outbox closed";) {
    // These probes use a callback of their own, so their refusals do not land in told and upset
    // the exact list checked below. Reading why right after is fine because a refused Push reports
    // before it returns.
    box.Push(counted, [&why](const platform::Error& e) { why = e.Text(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  platform::log::CaptureForTesting(nullptr);
  // Opened only once the stop is known to have begun. Any earlier, the thread could finish the
  // first mail and go on to a queued one, and sent would exceed 1.
  gate.set_value();
  stopping.join();
  // The mail being sent finished; the two queued were given up, told so.
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(told.Get(), (std::vector<std::string>{"mail outbox full", "mail outbox stopped before sending",
                                                  "mail outbox stopped before sending"}));
  EXPECT_FALSE(box.Push(counted, told.Report()));
  EXPECT_EQ(told.Get().back(), "mail outbox closed");
  EXPECT_EQ(box.Pending(), 0u);
}

}  // namespace
