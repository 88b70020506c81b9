#pragma once
// A local SMTP server for tests (tests/support/smtp_server.py run by Debian's
// python3 with aiosmtpd): optional STARTTLS with a throw-away self-signed
// certificate made by openssl at start, AUTH PLAIN against one user, and a
// record of every login attempt and every message it received.
#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct SmtpServerOptions {
  std::string host = "127.0.0.1";  // address to listen on
  bool starttls = true;            // offer STARTTLS
  bool auth_require_tls = true;    // offer AUTH only after STARTTLS
  std::string user = "mailer";
  std::string password = "mail-secret";
  std::vector<std::string> extra_cert_ips;  // more subjectAltName IP entries
  std::chrono::milliseconds delay{0};       // taken before each message is accepted
};

struct SmtpEvent {
  std::string event;  // "auth" or "message"
  // auth
  std::string mechanism;
  std::string login;
  bool password_matches = false;
  // message
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string content;  // as received, CRLF line ends, without the final dot
  bool authenticated = false;
  // both: whether the connection had moved to TLS
  bool tls = false;
};

class SmtpTestServer {
 public:
  // Throws when the server does not start.
  explicit SmtpTestServer(SmtpServerOptions options = {});
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  int Port() const { return port_; }
  // The server's certificate (PEM), to be trusted by the client.
  std::string CertFile() const { return dir_ + "/cert.pem"; }
  const SmtpServerOptions& Options() const { return options_; }

  // Everything recorded so far, in order.
  std::vector<SmtpEvent> Events() const;
  std::vector<SmtpEvent> Messages() const;
  // Waits until at least n messages arrived (false on time-out).
  bool WaitForMessages(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  SmtpServerOptions options_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A non-loopback IPv4 address of this machine, or empty when it has none.
std::string NonLoopbackIPv4();

}  // namespace testsupport
