#pragma once
// Our own request and response types; only src/platform/http/*.cpp sees Beast.
#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/utf8.hpp"

namespace platform::http {

// An RFC 9110 token character (tchar): a header name or a media type's parts.
bool IsTokenChar(char c);

// Header fields with case-insensitive names, kept in insertion order.
class Headers {
 public:
  [[nodiscard]] std::string Get(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool IEquals(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;      // as received: path and query
  std::string path;        // URL path, percent-decoded
  std::string raw_query;   // after '?', undecoded
  std::string route_path;  // path used for routing (trailing slash removed)
  Headers headers;
  std::shared_ptr<std::string> body = std::make_shared<std::string>();
  std::string remote_addr;  // "ip:port" of the connection's peer, set before the head is classified
  // Its body passed the limit and was not read (ServerOptions::answer_without_body):
  // the body is empty and must not be taken for the one sent.
  bool body_dropped = false;
  ContextPtr ctx = Context::Background();
  // What the server made of the head before the body was read
  // (ServerOptions::classify), for the steps after it; the listener carries
  // it without looking inside.
  std::any head_class;
  std::map<std::string, std::string, std::less<>> path_params;

  [[nodiscard]] std::string Header(std::string_view name) const { return headers.Get(name); }
  // A header's value (the first) to be stored or kept as text: invalid UTF-8
  // and NUL replaced by U+FFFD (platform::StorableText). Every header value
  // that reaches the database is read through it.
  [[nodiscard]] std::string HeaderText(std::string_view name) const { return StorableText(headers.Get(name)); }
  // The first value of a query parameter (decoded), empty when absent.
  [[nodiscard]] std::string Query(std::string_view name) const;
  [[nodiscard]] bool HasQuery(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> QueryValues(std::string_view name) const;
  // Every query parameter (decoded) in the order sent, parsed once.
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& QueryPairs() const;
  // A path parameter of the matched route ("{id}"), empty when absent.
  [[nodiscard]] std::string Param(std::string_view name) const;
  [[nodiscard]] const std::string& Body() const { return *body; }
  [[nodiscard]] Context& Ctx() const { return *ctx; }

 private:
  mutable std::shared_ptr<std::vector<std::pair<std::string, std::string>>> query_cache_;
};

// Go-style response writer: headers, then the status once, then body bytes.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (sending status 200 first when none was sent); returns
  // the number of bytes taken, 0 when the write was refused.
  virtual size_t Write(std::string_view data) = 0;
  // The same for a buffer the caller gives up: a writer that keeps the body
  // takes it without a copy when it holds nothing yet.
  virtual size_t WriteOwned(std::string&& data) { return Write(data); }
  // The answer is complete and may be sent now, although the handler still
  // runs (the time limit answered); later writes are dropped.
  virtual void Finish() {}
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// A response held in memory until the handler is done or Finish is called:
// then the connection sends it.
class BufferedResponse final : public ResponseWriter {
 public:
  BufferedResponse() = default;
  BufferedResponse(BufferedResponse&& o) noexcept
      : headers_(std::move(o.headers_)),
        sent_headers_(std::move(o.sent_headers_)),
        status_(o.status_),
        body_(std::move(o.body_)),
        finished_(o.finished_.load()),
        on_finish_(std::move(o.on_finish_)) {}
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0 || finished_) return;
    status_ = status;
    sent_headers_ = headers_;
  }
  size_t Write(std::string_view data) override {
    if (finished_) return 0;
    if (status_ == 0) WriteHeader(200);
    body_.append(data);
    return data.size();
  }
  size_t WriteOwned(std::string&& data) override {
    if (finished_) return 0;
    if (status_ == 0) WriteHeader(200);
    const size_t n = data.size();
    if (body_.empty()) {
      body_ = std::move(data);
    } else {
      body_.append(data);
    }
    return n;
  }
  void Finish() override {
    if (finished_.exchange(true)) return;
    if (on_finish_) on_finish_();
  }
  // Called once, by whichever thread finishes the answer first.
  void OnFinish(std::function<void()> fn) { on_finish_ = std::move(fn); }
  [[nodiscard]] int Status() const { return status_ == 0 ? 200 : status_; }
  [[nodiscard]] bool Wrote() const { return status_ != 0; }
  [[nodiscard]] const Headers& SentHeaders() const { return status_ ? sent_headers_ : headers_; }
  std::string& BodyRef() { return body_; }

 private:
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  std::string body_;
  std::atomic<bool> finished_{false};
  std::function<void()> on_finish_;
};

// A writer that notes the status and size of what passes through it.
class StatusRecorder final : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  size_t Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return inner_.Write(data);
  }
  size_t WriteOwned(std::string&& data) override {
    if (status_ == 0) status_ = 200;
    return inner_.WriteOwned(std::move(data));
  }
  [[nodiscard]] int Status() const { return status_; }
  void Finish() override { inner_.Finish(); }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
};

struct ServerOptions {
  std::string host;  // empty: every interface
  int port = 8080;
  // A new connection's first request and every request's head and body must
  // arrive within read_timeout; a kept-alive connection may wait idle_timeout
  // for its next request.
  std::chrono::milliseconds read_timeout{15000};
  std::chrono::milliseconds write_timeout{15000};
  std::chrono::milliseconds idle_timeout{60000};
  size_t io_threads = 2;
  size_t request_threads = 64;
  // Bodies above this are refused with 413 while they are read; used when
  // body_limit is empty.
  size_t max_body_bytes = 12 * 1024 * 1024;
  // Reads a request's head once, before any other hook here is asked about
  // it: what it stores on the request (Request::head_class) the other hooks
  // and the handler read instead of working it out again. Runs on an I/O
  // thread: it must not block.
  std::function<void(Request& head)> classify;
  // The body limit of one request, chosen from its head (method, path,
  // headers; no body yet). Runs on an I/O thread: it must not block.
  std::function<size_t(const Request& head)> body_limit;
  // The requests whose answer the head alone decides when their body passes
  // the limit: instead of the 413, the body is read no further and the
  // handler serves the request without it (body_dropped set); the
  // connection closes after the answer. Runs on an I/O thread.
  std::function<bool(const Request& head)> answer_without_body;
  // Request bodies held in memory across all connections, counted as their
  // bytes arrive (what a head only announces holds nothing); a body whose
  // bytes would pass this is refused with 503 ...
  size_t max_buffered_body_bytes = 256 * 1024 * 1024;
  // ... and so is one whose client would pass its share of it (0: an
  // eighth), so that one client's bodies cannot refuse another's. The client
  // of a body is the one body_holder gives for its head; without it, the
  // connection's peer address.
  size_t max_buffered_body_bytes_per_client = 0;
  std::function<std::string(const Request& head)> body_holder;
  // Open connections at most (further ones are closed at once); lowered to
  // fit under the process's descriptor limit.
  size_t max_connections = 10000;
  // Open connections of one peer address at most (0: no such cap); one over
  // it is closed at once. unlimited_peer, when set, picks the addresses with
  // no cap (given in canonical text: "10.0.0.1", "::1"); it is asked once an
  // address reaches the cap, on the accepting thread, and must not block.
  size_t max_connections_per_ip = 0;
  std::function<bool(const std::string& ip)> unlimited_peer;
  // Runs a request's handler off the I/O threads, on a pool chosen from the
  // request (its body is read); when empty, the server uses a thread pool of
  // its own with request_threads threads.
  std::function<void(const Request& req, std::function<void()> task)> dispatch;
  // Picks the requests whose handler runs on the I/O thread that read them,
  // without the hand-off to a pool and back: only requests whose handler
  // never waits (no database, no Redis, no log line). Runs on an I/O thread.
  std::function<bool(const Request& req)> run_inline;
  // Picks the requests whose handler runs on a fiber of the I/O thread that
  // read them (platform/fiber.hpp): a handler that waits only through the
  // fiber's waits (the databases, Redis, their pools, pauses), so that the
  // request stays on one thread from its head to its answer. Runs on an I/O
  // thread; the others go to dispatch.
  std::function<bool(const Request& req)> run_on_loop;
  // Each I/O thread has a stall detector: a thread whose loop has not come
  // round for this long logs one warning naming the thread (its index) and
  // the route of the request it was running (0: no detector).
  std::chrono::milliseconds stall_warning{200};
  // Names a request's route in that warning (its pattern); when empty, the
  // path. Runs on the detector's thread while the request's handler runs:
  // it may only read what the head set.
  std::function<std::string(const Request& req)> route_name;
};

// The message of the answer 503 of a server with no room for a request now
// (a full body budget here; in the frame, its busy answer, which adds a
// Retry-After).
inline constexpr std::string_view kBusyMessage = "Server busy, try again later";

class ServerImpl;

// The HTTP/1.1 listener.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  // Binds and serves until Shutdown/Close; gives an error text on failure
  // (empty after a shutdown). on_listening runs once the socket is bound.
  std::string ListenAndServe(const std::function<void(int port)>& on_listening = {});
  // Stops accepting and waits for requests in progress up to the timeout;
  // false when the time ran out. A connection accepted after the call, and
  // a request read after it, is still answered, with Connection: close; an
  // idle connection waits a moment for a request already on its way. Once
  // every connection is done, the handlers still running (they outlived
  // their answer: the time limit answered for them) have their contexts
  // cancelled, and the I/O threads run on until they end.
  bool Shutdown(std::chrono::milliseconds timeout);
  // Closes every connection at once.
  void Close();
  // The body bytes held at once across every connection (the budget's use).
  [[nodiscard]] size_t HeldBodyBytes() const;

 private:
  std::unique_ptr<ServerImpl> impl_;
};

// The canonical reason phrase of a status ("Not Found").
std::string_view StatusText(int status);

}  // namespace platform::http
