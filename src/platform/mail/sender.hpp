#pragma once
// Outgoing mail over SMTP: one sender, built at start-up from the mail
// settings and shared by the staff account flows and the patient portal.
//
// Delivery moves to TLS with STARTTLS when the server offers it and logs in
// with AUTH PLAIN. Credentials never travel in the clear: to any host other
// than the local machine (localhost, 127.0.0.0/8, ::1) STARTTLS is required,
// and a server that does not offer it is refused before anything is sent.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/mail/settings.hpp"

namespace email {

class Outbox;

// Transport settings that the configuration does not carry.
struct SenderOptions {
  // Certificates (PEM) to trust for the server's TLS certificate instead of
  // the system's store; empty uses the system's store.
  std::string ca_file;
};

class Sender {
 public:
  // Told why a mail sent later was not sent.
  using OnFailure = std::function<void(const platform::Error&)>;

  explicit Sender(Settings cfg, SenderOptions options = {});
  // Sends what is queued still (see Outbox::Drain).
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Enabled, with a host and a user name.
  [[nodiscard]] bool IsEnabled() const;

  // The reset mail with its link to the staff front end. Sends nothing and
  // succeeds when the sender is not enabled.
  platform::Expected<void> SendPasswordReset(const std::string& to, const std::string& token) const;
  // The same under a request's context: the delivery ends when the context
  // does (its deadline, or its cancellation when the client went away).
  platform::Expected<void> SendPasswordReset(const platform::Context& ctx, const std::string& to,
                                             const std::string& token) const;
  // The same mail sent apart from the caller, which goes on at once: it is
  // queued for the sender's own threads (a bounded queue, see Outbox), and a
  // failure to send, or a full queue, is told to on_failure. False when the
  // queue did not take the mail (on_failure has been told already); nothing
  // happens, and true is given, when the sender is not enabled.
  bool SendPasswordResetLater(const std::string& to, const std::string& token, OnFailure on_failure) const;

  // One plain-text mail to one recipient. Sends nothing and succeeds when the
  // sender is not enabled. A failure is logged ("Failed to send email") and
  // given as "failed to send email: <cause>". The delivery takes at most 30
  // s, and ends earlier with the context when one is given.
  platform::Expected<void> Send(const std::string& to, const std::string& subject, const std::string& body) const;
  platform::Expected<void> Send(const platform::Context& ctx, const std::string& to, const std::string& subject,
                                const std::string& body) const;

  [[nodiscard]] const Settings& Config() const { return cfg_; }

 private:
  platform::Expected<void> deliver(const platform::Context& ctx, const std::string& to,
                                   const std::string& message) const;

  Settings cfg_;
  SenderOptions options_;
  std::unique_ptr<Outbox> outbox_;  // made when enabled; last, so it drains first
};

std::shared_ptr<Sender> NewSender(const Settings& cfg, SenderOptions options = {});

// Tests: certificates (PEM) that every sender without a ca_file of its own
// trusts instead of the system's store; empty restores the system's store.
void SetTrustedCertificatesForTesting(const std::string& ca_file);

// The pieces of a mail, exposed for tests.
inline constexpr std::string_view kPasswordResetSubject = "Reset Password - TEVRAK";
// app_url, a "/" unless it already ends in one, then
// "auth/reset-password?token=" and the token unchanged.
std::string PasswordResetLink(const std::string& app_url, const std::string& token);
// The eleven lines of the reset mail joined by "\n", no final line feed.
std::string PasswordResetBody(const std::string& link, const std::string& from_name);
// "Name <address>", or the bare address when the name is empty.
std::string FromHeader(const std::string& from_name, const std::string& from);
// The five header lines, each ended by CRLF, an empty line, the body.
std::string BuildMessage(const std::string& from_header, const std::string& to, const std::string& subject,
                         const std::string& body);

}  // namespace email
