/*
 * Composes plain-text mail and delivers it over SMTP with libcurl. A send passes the enabled
 * check, then the line-break check, is put together as headers and body, and goes to deliver,
 * which fixes the line ends and runs one blocking transfer on the calling thread under a time
 * limit. Password resets can also go through the outbox, whose queued closure later takes the same
 * blocking path. The settings are fixed at construction; the state shared across senders is the
 * mutex-guarded test certificate path and the one-time curl initialisation.
 */
#include "platform/mail/sender.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/curl_perform.hpp"
#include "platform/fiber.hpp"
#include "platform/log/log.hpp"
#include "platform/loopback.hpp"
#include "platform/mail/outbox.hpp"

namespace email {

namespace log = platform::log;

namespace {

void GlobalInit() {
  // curl's global set-up has to finish before a handle is made. call_once also makes a second
  // constructor running at the same time wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex g_test_ca_mu;
std::string g_test_ca_file;

std::string TestCAFile() {
  // Returns a copy made under the lock, so the caller's string stays whole if a test changes the
  // path meanwhile.
  std::lock_guard lock(g_test_ca_mu);
  return g_test_ca_file;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// SMTP wants CRLF line ends on the wire: a line feed without its carriage
// return gets one (a CRLF stays as it is). Curl adds the dot-stuffing.
std::string WireText(const std::string& message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 2);
  // The previous character of the input, not of the output: "a\nb\r\nc" becomes "a\r\nb\r\nc",
  // with the second line end left alone.
  char prev = 0;
  for (char c : message) {
    if (c == '\n' && prev != '\r') out.push_back('\r');
    out.push_back(c);
    prev = c;
  }
  return out;
}

// The cursor curl reads the mail through. It borrows the string, which must stay alive and
// unchanged until the transfer ends.
struct Upload {
  const std::string* data;
  size_t pos = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t n, void* ud) {
  auto* up = static_cast<Upload*>(ud);
  // Hands out the next piece and moves pos past it. With 40,000 bytes and room for 16,384 the
  // calls give 16,384, 16,384 and 7,232, then 0, which tells curl that the mail is complete.
  size_t room = size * n;
  size_t left = up->data->size() - up->pos;
  size_t take = std::min(room, left);
  if (take > 0) std::memcpy(buffer, up->data->data() + up->pos, take);
  up->pos += take;
  return take;
}

// smtp://host:port with an IPv6 literal in brackets.
std::string SmtpURL(const std::string& host, int port) {
  std::string h = host;
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return platform::Cat("smtp://", h, ":", port);
}

}  // namespace

void SetTrustedCertificatesForTesting(const std::string& ca_file) {
  std::lock_guard lock(g_test_ca_mu);
  g_test_ca_file = ca_file;
}

std::string PasswordResetLink(const std::string& app_url, const std::string& token) {
  std::string link = app_url;
  if (link.empty() || link.back() != '/') link.push_back('/');
  link += "auth/reset-password?token=";
  link += token;
  return link;
}

std::string PasswordResetBody(const std::string& link, const std::string& from_name) {
  const std::string lines[] = {
      "Halo,",
      "",
      "Anda meminta reset password untuk akun TEVRAK Anda.",
      "",
      "Klik link berikut untuk mengatur ulang password (link berlaku 1 jam):",
      link,
      "",
      "Jika Anda tidak meminta reset password, abaikan email ini.",
      "",
      "--",
      from_name,
  };
  std::string body;
  for (size_t i = 0; i < std::size(lines); ++i) {
    // Line feeds go between lines only. They are turned into CRLF later, by WireText.
    if (i > 0) body.push_back('\n');
    body += lines[i];
  }
  return body;
}

std::string FromHeader(const std::string& from_name, const std::string& from) {
  if (from_name.empty()) return from;
  return platform::Cat(from_name, " <", from, ">");
}

std::string BuildMessage(const std::string& from_header, const std::string& to, const std::string& subject,
                         const std::string& body) {
  std::string m;
  // The fixed header text takes 87 bytes, so 160 leaves room and the appends need no reallocation.
  m.reserve(160 + from_header.size() + to.size() + subject.size() + body.size());
  m += "From: " + from_header + "\r\n";
  m += "To: " + to + "\r\n";
  m += "Subject: " + subject + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  // The empty line ends the headers; without it the body's first lines would be read as headers.
  m += "\r\n";
  m += body;
  return m;
}

Sender::Sender(Settings cfg, SenderOptions options) : cfg_(std::move(cfg)), options_(std::move(options)) {
  GlobalInit();
  // IsEnabled reads cfg_, which is already initialised here. A disabled sender gets no outbox.
  if (IsEnabled()) outbox_ = std::make_unique<Outbox>(Outbox::Options{});
}

// Defined here because destroying the unique_ptr needs the complete Outbox, which the header only
// declares.
Sender::~Sender() = default;

std::shared_ptr<Sender> NewSender(const Settings& cfg, SenderOptions options) {
  return std::make_shared<Sender>(cfg, std::move(options));
}

bool Sender::IsEnabled() const { return cfg_.Enabled && !cfg_.Host.empty() && !cfg_.Username.empty(); }

platform::Expected<void> Sender::SendPasswordReset(const std::string& to, const std::string& token) const {
  return SendPasswordReset(platform::Context(), to, token);
}

platform::Expected<void> Sender::SendPasswordReset(const platform::Context& ctx, const std::string& to,
                                                   const std::string& token) const {
  if (!IsEnabled()) return {};
  std::string link = PasswordResetLink(cfg_.AppURL, token);
  return Send(ctx, to, std::string(kPasswordResetSubject), PasswordResetBody(link, cfg_.FromName));
}

bool Sender::SendPasswordResetLater(const std::string& to, const std::string& token, OnFailure on_failure) const {
  if (!IsEnabled() || !outbox_) return true;
  // The closure copies the address and token, since the caller's strings may be gone when it runs.
  // It holds the sender as a bare pointer, so it must not run after the sender's members are
  // destroyed.
  return outbox_->Push([this, to, token] { return SendPasswordReset(to, token); }, std::move(on_failure));
}

platform::Expected<void> Sender::Send(const std::string& to, const std::string& subject,
                                      const std::string& body) const {
  return Send(platform::Context(), to, subject, body);
}

platform::Expected<void> Sender::Send(const platform::Context& ctx, const std::string& to, const std::string& subject,
                                      const std::string& body) const {
  if (!IsEnabled()) return {};
  platform::Expected<void> sent;
  // A line break in an address or a header would start a header or an SMTP
  // command of its own.
  if (HasLineBreak(to) || HasLineBreak(subject) || HasLineBreak(cfg_.From) || HasLineBreak(cfg_.FromName)) {
    sent = platform::Fail("line break in an address or header");
  } else {
    sent = deliver(ctx, to, BuildMessage(FromHeader(cfg_.FromName, cfg_.From), to, subject, body));
  }
  if (!sent) {
    // No address: a patient's is as personal as their phone number; the
    // callers log whose mail it was.
    log::Error().Err(sent.error()).Str("subject", subject).Msg("Failed to send email");
    return platform::Fail(sent.error().Wrap("failed to send email"));
  }
  log::Info().Str("subject", subject).Msg("Email sent successfully");
  return {};
}

platform::Expected<void> Sender::deliver(const platform::Context& ctx, const std::string& to,
                                         const std::string& message) const {
  // The exchange with the mail server holds the thread to its end.
  platform::fiber::MustNotBlock("a mail delivery (the SMTP exchange blocks its thread)");
  if (ctx.Done()) return platform::Fail(ctx.Err());
  // 30 s, or the time the request has left.
  auto limit = std::chrono::milliseconds(30000);
  bool request_limit = false;  // the time limit is the request's
  if (auto left = ctx.Remaining(); left && *left < limit) {
    // Rounded up, so 0.4 ms left becomes 1 ms and not 0.
    limit = std::chrono::ceil<std::chrono::milliseconds>(*left);
    request_limit = true;
  }
  // Must come before the timeout is set: curl takes a timeout of 0 as no limit at all.
  if (limit <= std::chrono::milliseconds::zero()) return platform::Fail("context deadline exceeded");
  CURL* c = curl_easy_init();
  if (!c) return platform::Fail("cannot create an SMTP client");
  std::string url = SmtpURL(cfg_.Host, cfg_.Port);
  std::string wire = WireText(message);
  Upload upload{&wire};
  char errbuf[CURL_ERROR_SIZE] = {0};
  // curl keeps the pointer to this list without copying it, so it is freed only after the
  // transfer.
  struct curl_slist* rcpt = curl_slist_append(nullptr, to.c_str());

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // STARTTLS whenever offered; required unless the server is this machine,
  // because the credentials follow.
  bool loopback = platform::IsLoopbackHost(cfg_.Host);
  // TRY goes on in plain text when STARTTLS is not offered; ALL fails the transfer instead.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(loopback ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  // The sender's own file comes first, then the test file, then curl's default store.
  std::string ca_file = options_.ca_file.empty() ? TestCAFile() : options_.ca_file;
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, cfg_.Username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, cfg_.Password.c_str());
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, cfg_.From.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  // The size of the converted text, which exceeds that of message by one byte for each carriage
  // return added.
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(wire.size()));

  CURLcode rc = platform::outbound::Perform(c, ctx);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(c);
  // The context's reason replaces curl's error, but only on failure: a mail accepted just before a
  // cancellation still counts as sent.
  if (rc != CURLE_OK && ctx.Done()) return platform::Fail(ctx.Err());
  // curl's timer may end the call a moment before the context's own clock
  // says the deadline has passed: the request's time limit ended it all the same.
  if (rc == CURLE_OPERATION_TIMEDOUT && request_limit) return platform::Fail("context deadline exceeded");
  if (rc != CURLE_OK) {
    // The buffer starts empty and curl may leave it so; the general text for the code then stands
    // in.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return platform::Fail(detail);
  }
  return {};
}

}  // namespace email
