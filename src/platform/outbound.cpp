#include "platform/outbound.hpp"

#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/curl_perform.hpp"
#include "platform/fiber.hpp"
#include "platform/loopback.hpp"

namespace platform::outbound {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx;
  std::string body;
  size_t max_body;
  bool too_large = false;
};

size_t OnData(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, len);
  return len;
}

// Called by libcurl while the transfer runs (at least about once a second
// when nothing moves): a done context aborts it and closes the connection.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(ud)->ctx->Done() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Scheme and host of an address; empty scheme when it does not parse.
std::pair<std::string, std::string> SchemeAndHost(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* scheme = nullptr;
  char* host = nullptr;
  std::pair<std::string, std::string> out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) out.first = scheme;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) out.second = host;
  curl_free(scheme);
  curl_free(host);
  for (auto& c : out.first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The multi handle of a transfer under way, for the context's cancel hook,
// which may run on any thread, also while the transfer is being torn down.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

// The sockets a transfer holds open, so that an abandoned transfer's
// connection can be cut before it is torn down: closing a mail connection
// politely waits for the server's answer to QUIT, up to the time-out. Both
// callbacks run on the thread of the transfer.
struct Sockets {
  std::vector<curl_socket_t> open;
};
int OnSocket(void* ud, curl_socket_t fd, curlsocktype) {
  static_cast<Sockets*>(ud)->open.push_back(fd);
  return CURL_SOCKOPT_OK;
}
int OnCloseSocket(void* ud, curl_socket_t fd) {
  auto& open = static_cast<Sockets*>(ud)->open;
  open.erase(std::remove(open.begin(), open.end(), fd), open.end());
  return close(fd);
}

}  // namespace

CURLcode Perform(CURL* h, const Context& ctx) {
  // curl_multi_poll below holds the thread until the peer answers.
  fiber::MustNotBlock("an outbound transfer (curl_multi_poll blocks its thread)");
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    curl_multi_cleanup(m);
    return CURLE_FAILED_INIT;
  }
  Sockets sockets;
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &sockets);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &OnCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &sockets);
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  // Contexts are never constant objects, only passed by constant reference.
  auto& live = const_cast<Context&>(ctx);
  const uint64_t hook = live.OnCancel([waker] { waker->Wake(); });
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (bool done = hook == 0; !done;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || ctx.Done()) break;
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  live.RemoveHook(hook);
  if (result == CURLE_ABORTED_BY_CALLBACK)
    for (curl_socket_t fd : sockets.open) shutdown(fd, SHUT_RDWR);
  curl_multi_remove_handle(m, h);
  curl_multi_cleanup(m);
  // The callbacks' data ends here; the handle may be used again.
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, nullptr);
  return result;
}

Expected<Response> Call(const Context& ctx, const Request& req) {
  auto res = Exchange(ctx, req);
  if (!res) return Fail(std::move(res.error().text));
  return std::move(*res);
}

std::expected<Response, CallError> Exchange(const Context& ctx, const Request& req) {
  auto failed = [](Failure kind, std::string text, std::string cause = {}) {
    return std::unexpected(CallError{kind, std::move(text), std::move(cause)});
  };
  auto ended = [&](std::string text) { return failed(Failure::kContext, text, text); };
  GlobalInit();
  auto [scheme, host] = SchemeAndHost(req.url);
  if (scheme.empty() || host.empty()) return failed(Failure::kAddress, "outbound: invalid address");
  if (scheme != "https" && !(scheme == "http" && platform::IsLoopbackHost(host)))
    return failed(Failure::kScheme, "outbound: only https, or http to a loopback host, is allowed");
  if (ctx.Done()) return ended(ctx.Err());

  // The smaller of the call's own limit and the request's time left.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(req.limit);
  bool request_limit = false;
  if (auto left = ctx.Remaining()) {
    auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(*left);
    if (left_ms <= limit) {
      limit = left_ms;
      request_limit = true;
    }
  }
  if (limit <= std::chrono::milliseconds::zero()) return ended(ctx.Done() ? ctx.Err() : "context deadline exceeded");

  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) return failed(Failure::kSetup, "outbound: cannot create a transfer");
  Transfer t{&ctx, {}, req.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  bool accept = false;
  for (const auto& [name, value] : req.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return failed(Failure::kSetup, "outbound: out of memory");
    (void)headers.release();
    headers.reset(next);
    accept = accept || strcasecmp(name.c_str(), "Accept") == 0;
  }
  // No "Expect: 100-continue" wait on bodies, and no Accept the caller did
  // not set.
  for (const char* removed : {"Expect:", accept ? nullptr : "Accept:"}) {
    if (removed == nullptr) continue;
    if (curl_slist* next = curl_slist_append(headers.get(), removed)) {
      (void)headers.release();
      headers.reset(next);
    }
  }

  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // An announced length over the cap fails before any of the body is read.
  if (req.max_body < static_cast<size_t>(std::numeric_limits<curl_off_t>::max()))
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = Perform(h, ctx);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK || ctx.Done()) return ended(ctx.Done() ? ctx.Err() : "context canceled");
    if (rc == CURLE_OPERATION_TIMEDOUT && request_limit) return ended("context deadline exceeded");
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return failed(Failure::kTooLarge, "outbound: answer larger than the limit");
    return failed(Failure::kTransfer, Cat("outbound: ", errbuf[0] ? errbuf : curl_easy_strerror(rc)),
                  curl_easy_strerror(rc));
  }
  Response out;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(t.body);
  return out;
}

}  // namespace platform::outbound
