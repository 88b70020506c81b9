#pragma once
// A plain TCP client for HTTP tests that need bytes no HTTP library sends:
// oversized or ambiguous heads, bodies held back, connections left idle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace testsupport {

struct RawResponse {
  int status = 0;                              // 0: the connection ended or the read timed out first
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  [[nodiscard]] std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawConn {
 public:
  // Connects to 127.0.0.1:port, from `source` when given (another loopback
  // address, such as 127.0.0.2); reads and writes wait at most `wait_seconds`.
  explicit RawConn(int port, int wait_seconds = 20, const char* source = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{wait_seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  [[nodiscard]] bool Connected() const { return connected_; }
  [[nodiscard]] int Fd() const { return fd_; }

  // Sends every byte; false when the peer stopped taking them.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response (its body by Content-Length; none after HEAD).
  RawResponse Read(bool head_only = false) {
    RawResponse res;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!More()) return res;
    std::string head = buf_.substr(0, end);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    size_t sp = status_line.find(' ');
    int status = sp == std::string::npos ? 0 : std::atoi(status_line.c_str() + sp + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        res.headers[name] = line.substr(v);
      }
      pos = e + 2;
    }
    size_t length = head_only ? 0 : static_cast<size_t>(std::atoll(res.Header("content-length").c_str()));
    while (buf_.size() < end + 4 + length)
      if (!More()) return res;
    res.status = status;
    res.body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return res;
  }

  // True when the peer closed the connection (an end or a reset) with
  // nothing more to read; false on data or when the wait ran out.
  bool ClosedByPeer() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
  }

  // Whether an answer (or the end) is waiting now, after up to `ms`.
  bool Readable(int ms) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool More() {
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace testsupport
