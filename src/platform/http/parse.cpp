// The request parser over Beast's basic_parser: it fills our Request directly
// (no Beast field container, whose per-field ceiling throws), enforces the
// head limits, the body limit, the shared body budget and the framing rules
// of RFC 9112 6.3 against request smuggling.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/http/parse.hpp"
#include "platform/percent.hpp"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct BodyBudget::Holders {
  mutable std::mutex mu;
  size_t used = 0;
  std::unordered_map<std::string, size_t> held;  // by holder; none at zero
};

BodyBudget::BodyBudget(size_t cap, size_t share)
    : cap_(cap), share_(share == 0 ? cap / 8 : std::min(share, cap)), holders_(std::make_unique<Holders>()) {}
BodyBudget::~BodyBudget() = default;

bool BodyBudget::Take(const std::string& holder, size_t n) {
  if (n == 0) return true;
  std::lock_guard lock(holders_->mu);
  if (n > cap_ - holders_->used) return false;
  auto it = holders_->held.find(holder);
  const size_t mine = it == holders_->held.end() ? 0 : it->second;
  if (n > share_ - mine) return false;
  if (it == holders_->held.end()) it = holders_->held.emplace(holder, 0).first;
  it->second += n;
  holders_->used += n;
  return true;
}

void BodyBudget::Give(const std::string& holder, size_t n) {
  if (n == 0) return;
  std::lock_guard lock(holders_->mu);
  holders_->used -= n;
  auto it = holders_->held.find(holder);
  if (it != holders_->held.end() && (it->second -= n) == 0) holders_->held.erase(it);
}

size_t BodyBudget::Used() const {
  std::lock_guard lock(holders_->mu);
  return holders_->used;
}

size_t BodyBudget::UsedBy(const std::string& holder) const {
  std::lock_guard lock(holders_->mu);
  auto it = holders_->held.find(holder);
  return it == holders_->held.end() ? 0 : it->second;
}

namespace {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const std::string kHeaderTooLarge = "Request header fields too large";
const std::string kBodyTooLarge = "Request body too large";
const std::string kBadTransferEncoding = "Invalid Transfer-Encoding";
const std::string kBusy(kBusyMessage);
const std::string kBadHost = "Invalid Host header";

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// RFC 3986: unreserved and sub-delims, the characters of a host name beside
// percent-escapes.
bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A Host field value (RFC 9110 7.2): uri-host [ ":" port ], the host a name
// (or an IPv4 address) or an IP literal in brackets, the port digits. Empty
// is allowed (a target without authority); an empty host with a port is not
// (RFC 9110 4.2.1).
bool ValidHost(std::string_view v) {
  if (v.empty()) return true;
  std::string_view port;
  if (v.front() == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = v.substr(1, close - 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    if (!literal.empty() && (literal.front() == 'v' || literal.front() == 'V')) {
      // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
      const size_t dot = literal.find('.');
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
      for (char c : literal.substr(1, dot - 1))
        if (!IsHexDigit(c)) return false;
      for (char c : literal.substr(dot + 1))
        if (!IsHostChar(c) && c != ':') return false;
    } else {
      in6_addr address{};
      if (literal.size() >= INET6_ADDRSTRLEN) return false;
      const std::string text(literal);
      if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return false;
    }
  } else {
    const size_t colon = v.find(':');
    std::string_view host = v.substr(0, colon);
    if (colon != std::string_view::npos) port = v.substr(colon + 1);
    if (host.empty()) return false;
    for (size_t i = 0; i < host.size(); ++i) {
      if (host[i] == '%') {
        if (i + 2 >= host.size() || !IsHexDigit(host[i + 1]) || !IsHexDigit(host[i + 2])) return false;
        i += 2;
      } else if (!IsHostChar(host[i])) {
        return false;
      }
    }
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// The bytes of the budget one request holds: those of its body that have
// arrived.
struct Hold {
  std::shared_ptr<BodyBudget> budget;
  std::string holder;
  size_t bytes = 0;
  ~Hold() {
    if (budget && bytes) budget->Give(holder, bytes);
  }
  bool Take(size_t n) {
    if (!budget) return true;
    if (!budget->Take(holder, n)) return false;
    bytes += n;
    return true;
  }
};

class Parser final : public bhttp::basic_parser<true> {
 public:
  Parser(Request& out, std::shared_ptr<BodyBudget> budget) : out_(out), hold_(std::make_shared<Hold>()) {
    hold_->budget = std::move(budget);
    // Our own checks take the place of the parser's limits on the body; the
    // head limit is the total of the head (and its own checks stay).
    body_limit(boost::none);
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    eager(false);
  }

  // Refusal with a status of our own; `ec` carries any error to stop the parser.
  void Refuse(int status, const std::string& message, beast::error_code& ec) {
    status_ = status;
    message_ = message;
    ec = bhttp::error::bad_value;
  }

  int status_ = 0;
  std::string message_;
  size_t limit_ = 0;
  size_t declared_ = 0;  // body bytes announced so far (a Content-Length, or the chunks')
  bool saw_te_ = false;
  bool saw_cl_ = false;
  int hosts_ = 0;  // Host field lines
  bool host_valid_ = false;
  int version_ = 11;
  std::string te_;  // every Transfer-Encoding line, joined with commas
  Request& out_;
  std::shared_ptr<Hold> hold_;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    out_.method.assign(method.data(), method.size());
    out_.target.assign(target.data(), target.size());
    version_ = version;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() + value.size() > kMaxFieldBytes) return Refuse(431, kHeaderTooLarge, ec);
    // Trailer fields of a chunked body are read and dropped: they never
    // join the header fields a handler sees.
    if (is_header_done()) return;
    std::string_view v = TrimOWS(std::string_view(value.data(), value.size()));
    if (f == bhttp::field::transfer_encoding) {
      saw_te_ = true;
      if (!te_.empty()) te_ += ',';
      te_.append(v);
    } else if (f == bhttp::field::content_length) {
      saw_cl_ = true;
    } else if (f == bhttp::field::host) {
      ++hosts_;
      host_valid_ = ValidHost(v);
    }
    out_.headers.Add(std::string_view(name.data(), name.size()), v);
  }

  void on_header_impl(beast::error_code& ec) override {
    if (saw_te_) {
      // RFC 9112 6.3: only "chunked" frames a request body here; with any
      // other coding, beside a Content-Length or on HTTP/1.0 the framing is
      // ambiguous, so the request is refused and the connection closed.
      if (version_ < 11 || saw_cl_ || !IsExactlyChunked(te_)) return Refuse(400, kBadTransferEncoding, ec);
    }
    // RFC 9112 3.2: an HTTP/1.1 request names exactly one host, and no
    // request names two or an invalid one.
    if (hosts_ > 1 || (hosts_ == 1 && !host_valid_) || (hosts_ == 0 && version_ >= 11))
      return Refuse(400, kBadHost, ec);
  }

  static bool IsExactlyChunked(std::string_view te) {
    if (te.find(',') != std::string_view::npos) return false;
    te = TrimOWS(te);
    static constexpr std::string_view kChunked = "chunked";
    return IEquals(te, kChunked);
  }

  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}

  // Body bytes as they arrive: taken from the budget first, then kept. The
  // body grows by doubling, never past what was announced, so that the
  // memory it holds follows what has come rather than what was declared.
  size_t Arrive(beast::string_view data, beast::error_code& ec) {
    if (!hold_->Take(data.size())) {
      Refuse(503, kBusy, ec);
      return 0;
    }
    std::string& body = *out_.body;
    const size_t need = body.size() + data.size();
    if (need > body.capacity()) body.reserve(std::max(need, std::min(2 * body.capacity(), declared_)));
    body.append(data.data(), data.size());
    return data.size();
  }

  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Arrive(body, ec); }

  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) override {
    if (extensions.size() > kMaxFieldBytes) return Refuse(431, kHeaderTooLarge, ec);
    if (size == 0) return;
    if (size > limit_ || declared_ > limit_ - size) return Refuse(413, kBodyTooLarge, ec);
    declared_ += static_cast<size_t>(size);
  }

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Arrive(body, ec);
  }

  void on_finish_impl(beast::error_code&) override {}
};

}  // namespace

struct RequestReader::Impl {
  Impl(Request& out, std::shared_ptr<BodyBudget> budget) : parser(out, std::move(budget)) {}
  Parser parser;
  State state = State::NeedMore;
  size_t head_bytes = 0;
  bool started = false;

  // A refused request keeps no body: the bytes of it that came go back to
  // the budget now, before its refusal is answered, not once the connection
  // is done with it.
  void Failed() {
    state = State::Failed;
    parser.hold_ = std::make_shared<Hold>();
  }

  void Fail(int status, const std::string& message) {
    Failed();
    parser.status_ = status;
    parser.message_ = message;
  }

  void FailOn(const beast::error_code& ec) {
    if (parser.status_ != 0) {
      Failed();
      return;
    }
    if (ec == bhttp::error::header_limit) return Fail(431, kHeaderTooLarge);
    if (ec == bhttp::error::body_limit) return Fail(413, kBodyTooLarge);
    // A Content-Length and a Transfer-Encoding together (the parser stops at
    // whichever comes second).
    if (ec == bhttp::error::bad_transfer_encoding || (ec == bhttp::error::bad_content_length && parser.saw_te_))
      return Fail(400, kBadTransferEncoding);
    Fail(400, "");
  }

  // The head is complete: the path, and the request line's other parts.
  void FinishHead() {
    Request& r = parser.out_;
    std::string_view target = r.target;
    size_t q = target.find('?');
    auto path = PercentDecode(target.substr(0, q));
    r.path = path ? std::move(*path) : std::string();
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    if (!path || r.path.empty() || r.path[0] != '/') return Fail(400, "");
    // A NUL reaches no handler: the database would cut the text at it (a
    // path "/settings/c%00x/k" would name category "c").
    if (r.path.find('\0') != std::string::npos || r.raw_query.find("%00") != std::string::npos) return Fail(400, "");
    r.route_path = r.path;
    state = State::HeadDone;
  }
};

RequestReader::RequestReader(Request& out, std::shared_ptr<BodyBudget> budget)
    : impl_(std::make_unique<Impl>(out, std::move(budget))) {}
RequestReader::~RequestReader() = default;

size_t RequestReader::Feed(std::string_view data) {
  Impl& m = *impl_;
  if (m.state != State::NeedMore || data.empty()) return 0;
  m.started = true;
  Parser& p = m.parser;
  beast::error_code ec;
  if (!p.is_header_done()) {
    size_t used = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
    m.head_bytes += used;
    if (ec == bhttp::error::need_more) {
      if (m.head_bytes + (data.size() - used) >= kMaxHeaderBytes) m.Fail(431, kHeaderTooLarge);
    } else if (ec) {
      m.FailOn(ec);
    } else if (p.is_header_done()) {
      if (m.head_bytes > kMaxHeaderBytes) {
        m.Fail(431, kHeaderTooLarge);
      } else {
        m.FinishHead();
      }
    }
    return used;
  }
  // The body, offered in windows of the head's size: a chunk line or a
  // trailer that fills a whole window without ending is over the limit.
  size_t total = 0;
  while (!data.empty()) {
    std::string_view window = data.substr(0, kMaxHeaderBytes);
    size_t used = p.put(boost::asio::const_buffer(window.data(), window.size()), ec);
    total += used;
    data.remove_prefix(used);
    if (ec == bhttp::error::need_more) {
      if (window.size() - used >= kMaxHeaderBytes) m.Fail(431, kHeaderTooLarge);
      return total;
    }
    if (ec) {
      m.FailOn(ec);
      return total;
    }
    if (p.is_done()) {
      m.state = State::Done;
      return total;
    }
    if (used == 0) break;
  }
  return total;
}

void RequestReader::SetBodyLimit(size_t limit, std::string holder) {
  Impl& m = *impl_;
  if (m.state != State::HeadDone) return;
  Parser& p = m.parser;
  p.limit_ = limit;
  p.hold_->holder = std::move(holder);
  if (p.is_done()) {
    m.state = State::Done;
    return;
  }
  if (auto len = p.content_length()) {
    if (*len > limit) return m.Fail(413, kBodyTooLarge);
    p.declared_ = static_cast<size_t>(*len);
  }
  p.eager(true);
  m.state = State::NeedMore;
}

bool RequestReader::BodyFollows() const { return impl_->state == State::HeadDone && !impl_->parser.is_done(); }

void RequestReader::End() {
  Impl& m = *impl_;
  if (m.state == State::NeedMore || m.state == State::HeadDone) {
    if (m.started) m.Fail(400, "");
  }
}

RequestReader::State RequestReader::GetState() const { return impl_->state; }
int RequestReader::Status() const { return impl_->parser.status_; }
const std::string& RequestReader::Message() const { return impl_->parser.message_; }
bool RequestReader::KeepAlive() const {
  const Parser& p = impl_->parser;
  return p.is_header_done() && p.keep_alive();
}
std::shared_ptr<void> RequestReader::TakeBudgetHold() {
  if (impl_->state != State::Done) return nullptr;
  return std::exchange(impl_->parser.hold_, nullptr);
}

int ParseRequest(std::string_view raw, Request& out, size_t body_limit) {
  RequestReader reader(out);
  for (;;) {
    size_t used = reader.Feed(raw);
    raw.remove_prefix(used);
    switch (reader.GetState()) {
      case RequestReader::State::HeadDone:
        reader.SetBodyLimit(body_limit);
        continue;
      case RequestReader::State::Done:
        return 0;
      case RequestReader::State::Failed:
        return reader.Status();
      case RequestReader::State::NeedMore:
        // Everything offered and still short: the request ends early.
        if (used == 0 || raw.empty()) return 400;
        continue;
    }
  }
}

std::string RefusalBody(const std::string& message) {
  if (message.empty()) return {};
  return "{\"success\":false,\"message\":\"" + message + "\"}\n";
}

}  // namespace platform::http
