/*
 * Answers one request per connection over plain sockets, with one thread that accepts and a worker
 * thread for each connection. Serve reads the head and the body, records the request, asks the
 * handler for a reply and writes it at once, held back, streamed or without end. mu_ guards the
 * handler, the recorded requests, the workers and the count of callers that closed early, on which
 * WaitPeerClosed sleeps. Waits for input are polls of at most 50 ms that recheck stop_, which is
 * how the destructor gets the threads to end.
 */
#include "support/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace testsupport {

namespace {

bool IEq(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which would end the test process. send may take only a part, so the loop goes on
    // with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The filler of a streamed body, in pieces of at most 64 KiB (chunks when
// chunked); false when the caller stopped taking them.
bool WriteFiller(int fd, size_t bytes, bool chunked) {
  static const std::string piece(64 * 1024, 'x');
  while (bytes > 0) {
    const size_t n = std::min(bytes, piece.size());
    if (chunked) {
      char size[32];
      // Chunk sizes are hexadecimal: 70000 bytes go out as a chunk of 10000 (65536) and one of
      // 1170 (4464).
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      if (!WriteAll(fd, size)) return false;
    }
    if (!WriteAll(fd, std::string_view(piece).substr(0, n))) return false;
    if (chunked && !WriteAll(fd, "\r\n")) return false;
    bytes -= n;
  }
  return true;
}

}  // namespace

std::vector<std::string> FakeRequest::Exact(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == name) out.push_back(v);
  return out;
}

bool FakeRequest::Has(const std::string& name) const {
  for (const auto& h : headers)
    if (IEq(h.first, name)) return true;
  return false;
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake http: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fake http: bind");
  // Binding to port 0 let the kernel choose; the chosen port is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      // Finished workers stay in the list until the destructor joins them.
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

FakeHttpServer::~FakeHttpServer() {
  stop_ = true;
  // The acceptor ends first: after that nothing adds to workers_, and the swap below gets them
  // all.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // Joined without holding mu_, which a worker may still need to record its request.
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
}

void FakeHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard lock(mu_);
  // peer_closed_ is kept, so WaitPeerClosed goes on counting from the server's start.
  requests_.clear();
}

bool FakeHttpServer::WaitPeerClosed(size_t n, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return peer_closed_ >= n; });
}

void FakeHttpServer::Serve(int fd) {
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  // Reads until the head is complete and then the body by Content-Length.
  FakeRequest req;
  size_t want_body = 0;
  while (!stop_) {
    if (head_end == std::string::npos) {
      // Searched from the beginning after each read, so a blank line split over two reads is still
      // found.
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // In "GET /a HTTP/1.1" the spaces at 3 and 6 give the target "/a".
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          size_t e = head.find("\r\n", pos);
          if (e == std::string::npos) e = head.size();
          std::string line = head.substr(pos, e - pos);
          size_t colon = line.find(':');
          if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers.emplace_back(line.substr(0, colon), value);
            // Without this header want_body stays 0 and the body is recorded as empty.
            if (IEq(line.substr(0, colon), "Content-Length")) want_body = std::stoul(value);
          }
          pos = e + 2;
        }
      }
    }
    // The 4 is the blank line's own CR LF CR LF: a head of 40 bytes with a body of 10 is complete
    // at 54.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + want_body) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  // Without a head, the loop can only have ended because the server is stopping.
  if (head_end == std::string::npos) {
    ::close(fd);
    return;
  }
  req.body = data.substr(head_end + 4, want_body);
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // Copied so that it runs without mu_: a slow handler does not block other connections, and
    // SetHandler can replace it meanwhile.
    handler = handler_;
  }
  FakeReply reply = handler ? handler(req) : FakeReply{404, "text/plain", "no handler", {}};

  if (reply.hold.count() > 0) {
    // Held back: the caller may give up first, which shows as end of stream.
    auto until = std::chrono::steady_clock::now() + reply.hold;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      // Bytes that still arrive are dropped; only end of stream or an error means that the caller
      // gave up.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        std::lock_guard lock(mu_);
        ++peer_closed_;
        cv_.notify_all();
        return;
      }
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  if (reply.chunked) {
    out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // A chunk of size zero would end the body, so an empty one is not written.
    if (!reply.body.empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", reply.body.size());
      out += size + reply.body + "\r\n";
    }
  } else {
    // Announces body and filler together: 2 bytes of body and a stream_bytes of 100 give 102.
    out +=
        "Content-Length: " + std::to_string(reply.body.size() + reply.stream_bytes) + "\r\nConnection: close\r\n\r\n";
    out += reply.body;
  }
  bool taken = WriteAll(fd, out) && WriteFiller(fd, reply.stream_bytes, reply.chunked);
  // The zero chunk ends the body; an endless reply goes without it, so the caller keeps waiting
  // for more.
  if (taken && reply.chunked && !reply.endless) taken = WriteAll(fd, "0\r\n\r\n");
  if (taken && reply.endless) {
    // Never ends: waits for the caller to give up (its close, or a reset).
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    // When stop_ ended the wait, the reply counts as taken, so the server's own shutdown is not
    // counted as a caller giving up.
    taken = stop_;
  }
  if (!taken) {
    std::lock_guard lock(mu_);
    ++peer_closed_;
    cv_.notify_all();
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace testsupport
