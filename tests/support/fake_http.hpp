#pragma once
// A small HTTP/1.1 peer on 127.0.0.1 for the outside services the server
// calls (one answer per connection, then the connection closes). It keeps
// every request as received, header names as they were sent; an answer may
// be held back, and the server notes when the caller closes the connection
// while it waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct FakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  // The values of the header of exactly this name (case kept).
  [[nodiscard]] std::vector<std::string> Exact(const std::string& name) const;
  // Whether a header of this name, in any case, was sent.
  [[nodiscard]] bool Has(const std::string& name) const;
};

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Waits this long before answering; a caller that closes the connection
  // meanwhile is counted (PeerClosed) and gets nothing.
  std::chrono::milliseconds hold{0};
  // After `body`, this many bytes of 'x', written as they go: announced in
  // Content-Length, or chunked. An endless chunked body never ends: after
  // its bytes the connection stays open until the caller closes it. A
  // caller that stops reading and closes is counted (PeerClosed).
  size_t stream_bytes = 0;
  bool chunked = false;
  bool endless = false;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;
  explicit FakeHttpServer(Handler handler = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void SetHandler(Handler handler);
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<FakeRequest> Requests() const;
  void ClearRequests();
  // Waits up to `wait` until callers closed at least n held connections.
  bool WaitPeerClosed(size_t n, std::chrono::milliseconds wait);

 private:
  void Serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
  size_t peer_closed_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testsupport
