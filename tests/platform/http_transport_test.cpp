// The HTTP listener over real sockets: head limits, response header checks,
// framing against request smuggling, the body budget, the connection cap,
// the time-outs and running out of descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "support/http_listener.hpp"
#include "support/raw_http.hpp"

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::ServerOptions;
using testsupport::RawConn;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMiB = 1024 * 1024;
const std::string kHeaderTooLarge = "{\"success\":false,\"message\":\"Request header fields too large\"}\n";
const std::string kBadTransferEncoding = "{\"success\":false,\"message\":\"Invalid Transfer-Encoding\"}\n";
const std::string kBodyTooLarge = "{\"success\":false,\"message\":\"Request body too large\"}\n";
const std::string kBusy = "{\"success\":false,\"message\":\"Server busy, try again later\"}\n";
const std::string kInternal = "{\"success\":false,\"message\":\"Internal server error\"}\n";

// Answers "<method> <path> <body bytes> <X-Big bytes>"; a few paths set a
// response header the transport must refuse to send.
void Echo(ResponseWriter& w, Request& r) {
  if (r.path == "/header/long") w.Header().Set("X-Long", std::string(70000, 'a'));
  if (r.path == "/header/fits") w.Header().Set("X-Long", std::string(60000, 'a'));
  if (r.path == "/header/crlf") w.Header().Set("X-Split", "a\r\nSet-Cookie: injected=1");
  if (r.path == "/header/lf") w.Header().Set("X-Split", "a\nb");
  if (r.path == "/header/nul") w.Header().Set("X-Nul", std::string("a\0b", 3));
  if (r.path == "/header/name") w.Header().Set("Bad Name", "x");
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  w.Write(r.method + " " + r.path + " " + std::to_string(r.body->size()) + " " +
          std::to_string(r.Header("X-Big").size()));
}

ServerOptions Options() {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.io_threads = 2;
  o.request_threads = 4;
  return o;
}

// A listener of its own on a free port, served on a thread; Echo unless
// told otherwise.
struct Listener : testsupport::Listener {
  explicit Listener(ServerOptions o, platform::http::Handler h = Echo)
      : testsupport::Listener(std::move(o), std::move(h)) {}
};

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// One request on a new connection: its answer; the connection's end after it
// when `closed` is given.
testsupport::RawResponse Exchange(int port, const std::string& raw, bool* closed = nullptr) {
  RawConn c(port);
  c.Send(raw);
  auto res = c.Read();
  if (closed) *closed = c.ClosedByPeer();
  return res;
}

TEST(HttpTransport, OversizedHeadFieldsAnswer431AndClose) {
  Listener l(Options());
  std::string chunked_head = "POST /t HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string raw;
  };
  std::vector<Case> cases = {
      {"value of 64 KiB", Get("/", "X-Big: " + std::string(64 * 1024, 'v') + "\r\n")},
      {"value of 70,000 bytes", Get("/", "X-Big: " + std::string(70000, 'v') + "\r\n")},
      {"name of 64 KiB", Get("/", std::string(64 * 1024, 'n') + ": v\r\n")},
      {"long bearer token", Get("/", "Authorization: Bearer " + std::string(70000, 't') + "\r\n")},
      {"one field over the field limit", Get("/", "X-Big: " + std::string(17 * 1024, 'v') + "\r\n")},
      {"many fields over the head limit",
       [] {
         std::string extra;
         for (int i = 0; i < 10; ++i) extra += "X-F" + std::to_string(i) + ": " + std::string(7000, 'v') + "\r\n";
         return Get("/", extra);
       }()},
      {"target of 70,000 bytes", Get("/" + std::string(70000, 'p'))},
      {"long trailer field", chunked_head + "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(70000, 'v') + "\r\n\r\n"},
      {"trailer over the field limit",
       chunked_head + "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(17 * 1024, 'v') + "\r\n\r\n"},
      {"long chunk extension", chunked_head + "3;" + std::string(70000, 'e') + "\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    bool closed = false;
    auto res = Exchange(l.Port(), tc.raw, &closed);
    EXPECT_EQ(res.status, 431);
    EXPECT_EQ(res.body, kHeaderTooLarge);
    EXPECT_EQ(res.Header("content-type"), "application/json");
    EXPECT_EQ(res.Header("connection"), "close");
    EXPECT_TRUE(closed);
  }
  // Within the limits: served, trailer fields not among the headers.
  auto fits = Exchange(l.Port(), Get("/fits", "X-Big: " + std::string(15 * 1024, 'v') + "\r\n"));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "GET /fits 0 15360");
  auto trailer = Exchange(l.Port(), chunked_head + "3\r\nabc\r\n0\r\nX-Big: 12345\r\n\r\n");
  EXPECT_EQ(trailer.status, 200);
  EXPECT_EQ(trailer.body, "POST /t 3 0");
  EXPECT_TRUE(l.Stop());
}

TEST(HttpTransport, UnsendableResponseHeadersAnswer500) {
  Listener l(Options());
  for (const char* path : {"/header/long", "/header/crlf", "/header/lf", "/header/nul", "/header/name"}) {
    SCOPED_TRACE(path);
    RawConn c(l.Port());
    c.Send(Get(path));
    auto res = c.Read();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, kInternal);
    EXPECT_EQ(res.Header("x-long"), "");
    EXPECT_EQ(res.Header("set-cookie"), "");
    // The connection stays usable.
    c.Send(Get("/after"));
    EXPECT_EQ(c.Read().status, 200);
  }
  auto fits = Exchange(l.Port(), Get("/header/fits"));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.Header("x-long").size(), 60000u);
  RawConn head(l.Port());
  head.Send("HEAD /header/long HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head_res = head.Read(/*head_only=*/true);
  EXPECT_EQ(head_res.status, 500);
  EXPECT_EQ(head_res.Header("content-length"), std::to_string(kInternal.size()));
  EXPECT_TRUE(l.Stop());
}

// RFC 9112 3.2: an HTTP/1.1 request without a Host field, with two, or with
// an invalid one answers 400 and closes before the handler runs; so does any
// request with two or an invalid one. One valid Host is served, and HTTP/1.0
// without one too.
TEST(HttpTransport, RequestsWithoutExactlyOneValidHostAnswer400) {
  std::atomic<int> handled{0};
  Listener l(Options(), [&handled](ResponseWriter& w, Request& r) {
    ++handled;
    Echo(w, r);
  });
  const std::string kBadHost = "{\"success\":false,\"message\":\"Invalid Host header\"}\n";
  auto get = [](const std::string& version, const std::string& fields) {
    return "GET /t HTTP/" + version + "\r\n" + fields + "\r\n";
  };
  struct Case {
    const char* what;
    std::string raw;
    bool served;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 without Host", get("1.1", ""), false},
      {"HTTP/1.1 POST without Host", "POST /t HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false},
      {"two alike", get("1.1", "Host: a\r\nHost: a\r\n"), false},
      {"two apart", get("1.1", "Host: a\r\nX-Other: 1\r\nhost: b\r\n"), false},
      {"a blank inside", get("1.1", "Host: a b\r\n"), false},
      {"a list", get("1.1", "Host: a, b\r\n"), false},
      {"a path", get("1.1", "Host: a/b\r\n"), false},
      {"user information", get("1.1", "Host: user@a\r\n"), false},
      {"a port that is no number", get("1.1", "Host: a:8o\r\n"), false},
      {"a port without a host", get("1.1", "Host: :80\r\n"), false},
      {"two ports", get("1.1", "Host: a:80:81\r\n"), false},
      {"an unclosed literal", get("1.1", "Host: [::1\r\n"), false},
      {"a literal that is no address", get("1.1", "Host: [::g]\r\n"), false},
      {"a literal with a tail", get("1.1", "Host: [::1]x\r\n"), false},
      {"a broken escape", get("1.1", "Host: a%zz\r\n"), false},
      {"HTTP/1.0 with two", get("1.0", "Host: a\r\nHost: b\r\n"), false},
      {"HTTP/1.0 with an invalid one", get("1.0", "Host: a b\r\n"), false},
      {"a name", get("1.1", "Host: t\r\n"), true},
      {"a name and a port", get("1.1", "Host: klinik.example.org:8080\r\n"), true},
      {"an IPv4 address", get("1.1", "Host: 127.0.0.1:80\r\n"), true},
      {"an IPv6 literal", get("1.1", "Host: [::1]:8080\r\n"), true},
      {"an empty port", get("1.1", "Host: t:\r\n"), true},
      {"an escape", get("1.1", "Host: a%2Db\r\n"), true},
      {"empty (no authority)", get("1.1", "Host:\r\n"), true},
      {"HTTP/1.0 without Host", get("1.0", ""), true},
      {"HTTP/1.0 with one", get("1.0", "Host: t\r\n"), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const int before = handled.load();
    bool closed = false;
    auto res = Exchange(l.Port(), tc.raw, tc.served ? nullptr : &closed);
    if (tc.served) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(handled.load(), before + 1);
      continue;
    }
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, kBadHost);
    EXPECT_EQ(res.Header("connection"), "close");
    EXPECT_TRUE(closed);
    EXPECT_EQ(handled.load(), before);
  }
  // A kept-alive connection: its request without Host ends it.
  RawConn c(l.Port());
  c.Send(Get("/first") + get("1.1", "") + Get("/never"));
  EXPECT_EQ(c.Read().body, "GET /first 0 0");
  EXPECT_EQ(c.Read().status, 400);
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_TRUE(l.Stop());
}

// Requests that run_inline picks are answered by the I/O thread itself: they
// pass while the dispatcher holds every other request, and it never sees them.
TEST(HttpTransport, RequestsPickedToRunInlineSkipTheDispatcher) {
  struct Held {
    std::mutex mu;
    std::vector<std::string> paths;
    std::vector<std::function<void()>> tasks;
  };
  auto held = std::make_shared<Held>();
  ServerOptions o = Options();
  o.dispatch = [held](const Request& req, std::function<void()> task) {
    std::lock_guard lock(held->mu);
    held->paths.push_back(req.path);
    held->tasks.push_back(std::move(task));
  };
  o.run_inline = [](const Request& req) { return req.path == "/inline"; };
  Listener l(o);

  RawConn waiting(l.Port());
  waiting.Send(Get("/held"));
  RawConn c(l.Port());
  // Kept alive, one after another and pipelined, with and without a body.
  c.Send(Get("/inline"));
  auto first = c.Read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GET /inline 0 0");
  c.Send("POST /inline HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + Get("/inline", "X-Big: xy\r\n"));
  EXPECT_EQ(c.Read().body, "POST /inline 3 0");
  EXPECT_EQ(c.Read().body, "GET /inline 0 2");
  EXPECT_FALSE(waiting.Readable(100));

  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(held->mu);
    EXPECT_EQ(held->paths, std::vector<std::string>{"/held"});
    tasks.swap(held->tasks);
  }
  for (auto& t : tasks) t();
  auto late = waiting.Read();
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "GET /held 0 0");
  EXPECT_TRUE(l.Stop());
}

TEST(HttpTransport, AmbiguousFramingAnswers400AndCloses) {
  Listener l(Options());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
  };
  std::vector<Case> cases = {
      {"gzip", "Transfer-Encoding: gzip\r\n"},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"},
      {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n"},
      {"chunked then Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"Content-Length then chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
      {"gzip and Content-Length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    bool closed = false;
    auto res = Exchange(l.Port(), "POST /t HTTP/1.1\r\nHost: t\r\n" + tc.head + "\r\n0\r\n\r\n" + smuggled, &closed);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, kBadTransferEncoding);
    EXPECT_TRUE(closed);  // the smuggled request is never answered
  }
  {
    SCOPED_TRACE("HTTP/1.0");
    bool closed = false;
    auto res = Exchange(
        l.Port(), "POST /t HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, &closed);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, kBadTransferEncoding);
    EXPECT_TRUE(closed);
  }
  // Exactly chunked (any case): the body is read, the next request follows.
  RawConn c(l.Port());
  c.Send("POST /t HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
         smuggled);
  auto first = c.Read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "POST /t 5 0");
  auto second = c.Read();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "GET /smuggled 0 0");
}

// Requests of /wait block until released or until their context is
// cancelled, and answer which of the two ended them; other paths echo.
struct Waits {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  int cancelled = 0;
  bool released = false;

  platform::http::Handler Handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path != "/wait") return Echo(w, r);
      uint64_t hook = r.Ctx().OnCancel([this] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return released || r.Ctx().Done(); });
      const bool by_cancel = r.Ctx().Done();
      cancelled += by_cancel ? 1 : 0;
      cv.notify_all();
      lock.unlock();
      r.Ctx().RemoveHook(hook);
      w.Write(by_cancel ? "cancelled" : "released");
    };
  }
  bool AwaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return entered >= n; });
  }
  // Waits up to 20 s for n cancellations.
  bool AwaitCancelled(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return cancelled >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// While a request is handled the connection keeps reading: a reset cancels
// the request's context, also once the read-ahead is full and the
// connection no longer reads; bytes of the next requests are kept and served
// in order.
TEST(HttpTransport, ClientGoingAwayCancelsTheRequestAndPipelinedBytesAreKept) {
  Waits waits;
  Listener l(Options(), waits.Handler());
  int entered = 0;
  auto reset = [](RawConn& c) {
    linger hard{1, 0};
    setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.Close();
  };
  {
    SCOPED_TRACE("reset");
    RawConn c(l.Port());
    c.Send(Get("/wait"));
    ASSERT_TRUE(waits.AwaitEntered(++entered));
    reset(c);
    EXPECT_TRUE(waits.AwaitCancelled(1));
  }
  {
    // 70 KiB pipelined behind the request: more than the connection reads
    // ahead, so it waits on the socket without reading.
    SCOPED_TRACE("reset behind a full read-ahead");
    RawConn c(l.Port());
    std::string pipelined;
    while (pipelined.size() < 70 * 1024) pipelined += Get("/next", "X-Pad: " + std::string(1000, 'p') + "\r\n");
    c.Send(Get("/wait"));
    ASSERT_TRUE(waits.AwaitEntered(++entered));
    ASSERT_TRUE(c.Send(pipelined));
    std::this_thread::sleep_for(100ms);  // the bytes reach the server before the reset
    reset(c);
    EXPECT_TRUE(waits.AwaitCancelled(2));
  }
  {
    // The next requests, sent with the first and while it runs, are neither
    // a close nor lost.
    SCOPED_TRACE("pipelined");
    RawConn c(l.Port());
    c.Send(Get("/wait") + "POST /second HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nab");
    ASSERT_TRUE(waits.AwaitEntered(++entered));
    c.Send("c" + Get("/third"));
    c.Send(Get("/fourth").substr(0, 10));
    std::this_thread::sleep_for(100ms);  // the bytes reach the server before the answer
    waits.Release();
    EXPECT_EQ(c.Read().body, "released");
    EXPECT_EQ(c.Read().body, "POST /second 3 0");
    EXPECT_EQ(c.Read().body, "GET /third 0 0");
    c.Send(Get("/fourth").substr(10));
    auto last = c.Read();
    EXPECT_EQ(last.body, "GET /fourth 0 0");
    EXPECT_NE(last.Header("connection"), "close");
    std::lock_guard lock(waits.mu);
    EXPECT_EQ(waits.cancelled, 2);
  }
  EXPECT_TRUE(l.Stop());
}

// A client that ends its stream (shutdown of its sending side, or a close:
// the server cannot tell them apart) after whole requests has every one of
// them answered in order, the last saying close, then the connection ends;
// the request running meanwhile is not cancelled.
TEST(HttpTransport, HalfClosedClientsHaveTheirRequestsAnswered) {
  // /slow runs 300 ms unless its context is cancelled first.
  platform::http::Handler slow = [](ResponseWriter& w, Request& r) {
    if (r.path != "/slow") return Echo(w, r);
    auto until = std::chrono::steady_clock::now() + 300ms;
    while (!r.Ctx().Done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    w.Write(r.Ctx().Done() ? "cancelled" : "done");
  };
  Listener l(Options(), slow);
  struct Case {
    const char* name;
    int requests;
    bool shutdown_first;  // the end of stream sent with the requests, not while the first runs
  };
  const std::vector<Case> cases = {
      {"one request, then the end", 1, true},
      {"one request, the end while it runs", 1, false},
      {"five pipelined, then the end", 5, true},
      {"five pipelined, the end while the first runs", 5, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(l.Port());
    std::string raw = Get("/slow");
    for (int i = 1; i < tc.requests; ++i) raw += Get("/next/" + std::to_string(i));
    ASSERT_TRUE(c.Send(raw));
    if (!tc.shutdown_first) std::this_thread::sleep_for(50ms);
    shutdown(c.Fd(), SHUT_WR);
    for (int i = 0; i < tc.requests; ++i) {
      auto res = c.Read();
      EXPECT_EQ(res.status, 200) << i;
      EXPECT_EQ(res.body, i == 0 ? std::string("done") : "GET /next/" + std::to_string(i) + " 0 0");
      EXPECT_EQ(res.Header("connection") == "close", i + 1 == tc.requests) << i;
    }
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // A request cut short by the end of stream is refused; those before it
    // are answered.
    SCOPED_TRACE("the end inside a request");
    RawConn c(l.Port());
    ASSERT_TRUE(c.Send(Get("/slow") + "GET /cut HTTP/1.1\r\nHo"));
    shutdown(c.Fd(), SHUT_WR);
    auto first = c.Read();
    EXPECT_EQ(first.body, "done");
    EXPECT_NE(first.Header("connection"), "close");
    EXPECT_EQ(c.Read().status, 400);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  EXPECT_TRUE(l.Stop());
}

std::string LengthHead(const std::string& path, size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The head of a chunked body and the line of its first chunk.
std::string ChunkedHead(const std::string& path, size_t chunk) {
  char size[32];
  snprintf(size, sizeof size, "%zx", chunk);
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n";
}

// Waits (at most 20 s) until the listener holds `bytes` of bodies.
bool AwaitHeld(const Listener& l, size_t bytes) {
  for (int i = 0; i < 2000 && l.HeldBodyBytes() != bytes; ++i) std::this_thread::sleep_for(10ms);
  return l.HeldBodyBytes() == bytes;
}

TEST(HttpTransport, BodyLimitAndSharedBudget) {
  ServerOptions o = Options();
  o.max_body_bytes = 2 * kMiB;
  o.max_buffered_body_bytes = 3 * kMiB;
  o.max_buffered_body_bytes_per_client = 3 * kMiB;  // one client may take it all here
  Listener l(o);
  auto head = LengthHead;
  auto chunked = ChunkedHead;

  // Over the request's own limit: declared, or grown chunk by chunk.
  bool closed = false;
  auto declared = Exchange(l.Port(), head("/big", 2 * kMiB + 1), &closed);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, kBodyTooLarge);
  EXPECT_TRUE(closed);
  {
    RawConn c(l.Port());
    c.Send(chunked("/big", kMiB) + std::string(kMiB, 'x') + "\r\n100001\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, kBodyTooLarge);
  }

  // Two bodies of 2 MiB under a budget of 3 MiB, each sent up to past its
  // half: exactly one is refused, once its bytes would pass the budget.
  const size_t part = kMiB + kMiB / 2 + 1000;
  RawConn a(l.Port()), b(l.Port());
  a.Send(head("/a", 2 * kMiB) + std::string(part, 'a'));
  b.Send(head("/b", 2 * kMiB) + std::string(part, 'b'));
  pollfd both[2] = {{a.Fd(), POLLIN, 0}, {b.Fd(), POLLIN, 0}};
  ASSERT_GT(poll(both, 2, 20000), 0);
  bool a_refused = (both[0].revents & POLLIN) != 0;
  RawConn& refused = a_refused ? a : b;
  RawConn& held = a_refused ? b : a;
  EXPECT_FALSE(held.Readable(0));
  auto busy = refused.Read();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, kBusy);
  EXPECT_TRUE(refused.ClosedByPeer());
  ASSERT_TRUE(AwaitHeld(l, part));

  // A chunk whose bytes would pass the budget while the other body is held.
  auto chunk_busy = Exchange(l.Port(), chunked("/c", kMiB + kMiB / 2) + std::string(kMiB + kMiB / 2, 'c'));
  EXPECT_EQ(chunk_busy.status, 503);
  EXPECT_EQ(chunk_busy.body, kBusy);

  // The held body completes; its share is given back.
  held.Send(std::string(2 * kMiB - part, 'h'));
  auto done = held.Read();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, std::string("POST ") + (a_refused ? "/b" : "/a") + " 2097152 0");
  auto again = Exchange(l.Port(), head("/d", 2 * kMiB) + std::string(2 * kMiB, 'd'));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "POST /d 2097152 0");
  auto chunk_ok =
      Exchange(l.Port(), chunked("/e", kMiB + kMiB / 2) + std::string(kMiB + kMiB / 2, 'e') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunk_ok.status, 200);
  EXPECT_EQ(chunk_ok.body, "POST /e 1572864 0");
  EXPECT_TRUE(AwaitHeld(l, 0));
  EXPECT_TRUE(l.Stop());
}

// A body holds the budget by the bytes that have come, never by what its
// head announces: bodies announced in full and barely begun leave the
// budget to the bodies that arrive, by either framing.
TEST(HttpTransport, AnnouncedBodiesHoldOnlyTheBytesThatCame) {
  ServerOptions o = Options();
  o.max_body_bytes = 2 * kMiB;
  o.max_buffered_body_bytes = 3 * kMiB;
  o.max_buffered_body_bytes_per_client = 3 * kMiB;
  Listener l(o);
  std::vector<std::unique_ptr<RawConn>> begun;
  for (int i = 0; i < 16; ++i) {
    begun.push_back(std::make_unique<RawConn>(l.Port(), 20, "127.0.0.2"));
    const std::string path = "/begun" + std::to_string(i);
    ASSERT_TRUE(begun.back()->Send((i % 2 ? ChunkedHead(path, 2 * kMiB) : LengthHead(path, 2 * kMiB)) + "hallo"));
  }
  ASSERT_TRUE(AwaitHeld(l, 16 * 5));

  auto whole = Exchange(l.Port(), LengthHead("/whole", 2 * kMiB) + std::string(2 * kMiB, 'w'));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "POST /whole 2097152 0");
  auto chunks = Exchange(l.Port(), ChunkedHead("/chunks", 2 * kMiB) + std::string(2 * kMiB, 'c') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunks.status, 200);
  EXPECT_EQ(chunks.body, "POST /chunks 2097152 0");
  for (auto& c : begun) EXPECT_FALSE(c->Readable(0));

  // A begun body that goes on arriving is served as any other.
  begun[0]->Send(std::string(2 * kMiB - 5, 'r'));
  auto rest = begun[0]->Read();
  EXPECT_EQ(rest.status, 200);
  EXPECT_EQ(rest.body, "POST /begun0 2097152 0");
  begun[1]->Send(std::string(2 * kMiB - 5, 'r') + "\r\n0\r\n\r\n");
  auto chunked_rest = begun[1]->Read();
  EXPECT_EQ(chunked_rest.status, 200);
  EXPECT_EQ(chunked_rest.body, "POST /begun1 2097152 0");
  EXPECT_TRUE(AwaitHeld(l, 14 * 5));
  begun.clear();
  EXPECT_TRUE(AwaitHeld(l, 0));
  EXPECT_TRUE(l.Stop());
}

// One client holds at most its share of the budget (an eighth unless set):
// past it that client's bodies are refused 503 at their first bytes, by
// either framing, while another client's bodies are served; the share is
// given back with the bodies.
TEST(HttpTransport, OneClientHoldsAtMostItsShareOfTheBudget) {
  Waits waits;
  ServerOptions o = Options();
  o.max_body_bytes = kMiB;
  o.max_buffered_body_bytes = 8 * kMiB;
  Listener l(o, waits.Handler());

  // 127.0.0.2's body of 1 MiB, held by its handler: the address's share.
  RawConn held(l.Port(), 20, "127.0.0.2");
  ASSERT_TRUE(held.Send(LengthHead("/wait", kMiB) + std::string(kMiB, 'h')));
  ASSERT_TRUE(waits.AwaitEntered(1));
  EXPECT_EQ(l.HeldBodyBytes(), kMiB);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    RawConn c(l.Port(), 20, "127.0.0.2");
    c.Send((chunked ? ChunkedHead("/more", 100) : LengthHead("/more", 100)) + "hallo");
    auto res = c.Read();
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, kBusy);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // A body without bytes holds nothing, and so is still served.
  RawConn empty(l.Port(), 20, "127.0.0.2");
  empty.Send(LengthHead("/empty", 0));
  EXPECT_EQ(empty.Read().body, "POST /empty 0 0");

  // Another client's bodies of the same size are served meanwhile.
  for (const char* source : {"127.0.0.3", "127.0.0.4"}) {
    SCOPED_TRACE(source);
    RawConn other(l.Port(), 20, source);
    other.Send(LengthHead("/other", kMiB) + std::string(kMiB, 'o'));
    auto res = other.Read();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "POST /other 1048576 0");
  }

  waits.Release();
  EXPECT_EQ(held.Read().body, "released");
  RawConn again(l.Port(), 20, "127.0.0.2");
  again.Send(ChunkedHead("/again", kMiB) + std::string(kMiB, 'a') + "\r\n0\r\n\r\n");
  auto res = again.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "POST /again 1048576 0");
  EXPECT_TRUE(l.Stop());
}

TEST(HttpTransport, ConnectionsOverTheCapAreClosed) {
  ServerOptions o = Options();
  o.max_connections = 3;
  Listener l(o);
  std::vector<std::unique_ptr<RawConn>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<RawConn>(l.Port()));
    open.back()->Send(Get("/open"));
    ASSERT_EQ(open.back()->Read().status, 200);
  }
  RawConn over(l.Port());
  over.Send(Get("/over"));
  EXPECT_EQ(over.Read().status, 0);
  EXPECT_TRUE(over.ClosedByPeer());
  // The open ones are still served.
  open[0]->Send(Get("/still"));
  EXPECT_EQ(open[0]->Read().status, 200);
  // Once one closes, a new connection is taken again (as soon as the
  // listener has seen the close).
  open[1].reset();
  int status = 0;
  for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
    status = Exchange(l.Port(), Get("/later")).status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

// One address holds at most its cap of connections; others, and the
// addresses picked as unlimited, are still served.
TEST(HttpTransport, ConnectionsOfOneAddressAreCapped) {
  ServerOptions o = Options();
  o.max_connections_per_ip = 2;
  o.unlimited_peer = [](const std::string& ip) { return ip == "127.0.0.3"; };
  Listener l(o);
  auto served = [&](const char* from) {
    auto c = std::make_unique<RawConn>(l.Port(), 20, from);
    c->Send(Get("/open"));
    return std::make_pair(c->Read().status == 200, std::move(c));
  };
  std::vector<std::unique_ptr<RawConn>> open;
  for (int i = 0; i < 2; ++i) {
    auto [ok, c] = served("127.0.0.1");
    ASSERT_TRUE(ok);
    open.push_back(std::move(c));
  }
  {
    RawConn over(l.Port(), 20, "127.0.0.1");
    over.Send(Get("/over"));
    EXPECT_EQ(over.Read().status, 0);
    EXPECT_TRUE(over.ClosedByPeer());
  }
  EXPECT_TRUE(served("127.0.0.2").first);
  for (int i = 0; i < 4; ++i) {
    auto [ok, c] = served("127.0.0.3");
    EXPECT_TRUE(ok) << i;
    open.push_back(std::move(c));
  }
  // A closed connection gives its place back (once the listener saw it).
  open[0].reset();
  bool again = false;
  for (int attempt = 0; attempt < 200 && !again; ++attempt) {
    again = served("127.0.0.1").first;
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
}

TEST(HttpTransport, IdleConnectionsAreClosedByTheTimeOuts) {
  ServerOptions o = Options();
  o.read_timeout = 1s;
  o.idle_timeout = 1s;
  Listener l(o);
  {
    SCOPED_TRACE("never sent a byte");
    RawConn c(l.Port());
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    SCOPED_TRACE("a head begun and never finished");
    RawConn c(l.Port());
    c.Send("GET / HTTP/1.1\r\nHost:");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    SCOPED_TRACE("kept alive after a request");
    RawConn c(l.Port());
    c.Send(Get("/once"));
    EXPECT_EQ(c.Read().status, 200);
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

// With no descriptor left, accepting fails; the listener retries after a
// pause and serves the waiting connections once descriptors are free again.
TEST(HttpTransport, AcceptRecoversFromDescriptorExhaustion) {
  std::string sink;
  platform::log::CaptureForTesting(&sink);
  {
    Listener l(Options());
    // The client sockets exist before the limit drops; connecting them needs
    // no new descriptor, accepting them does.
    std::vector<std::unique_ptr<RawConn>> clients;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) fds.push_back(socket(AF_INET, SOCK_STREAM, 0));
    int lowest_free = dup(0);
    close(lowest_free);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd : fds) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(l.Port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      std::string req = Get("/waiting");
      send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    }
    // Let the listener meet the limit a few times.
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    for (int fd : fds) {
      timeval tv{20, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[256];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 12);
      EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
      close(fd);
    }
    EXPECT_EQ(Exchange(l.Port(), Get("/after")).status, 200);
    EXPECT_TRUE(l.Stop());
  }
  platform::log::CaptureForTesting(nullptr);
  EXPECT_NE(sink.find("Accepting connections failed; retrying"), std::string::npos) << sink;
}

}  // namespace
