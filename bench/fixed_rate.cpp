// Latency at a fixed request rate (an open-loop client, as wrk2 is): the
// requests of each connection are due at fixed times, and a request's
// latency runs from the time it was due, not from when it could be sent, so a
// stall counts for every request it holds back.
//
// usage: fixed_rate http://127.0.0.1:PORT/path RATE
// environment: TOKEN (bearer token), CONNECTIONS (default 64), BENCH_SECONDS
// (default 10), THREADS (default 4; the connections are shared among them).
//
// Prints "rate achieved p50 p90 p99 p99.9 max failures requests" (latencies
// in milliseconds). Each thread runs its connections on one epoll set, woken
// by a timer at the next due time, so the client itself adds microseconds,
// not milliseconds, to what it measures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
  std::string host;
  int port = 80;
  std::string path;
};

Target ParseUrl(const std::string& url) {
  Target t;
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = hostport.rfind(':');
  t.host = hostport.substr(0, colon);
  if (colon != std::string::npos) t.port = std::atoi(hostport.c_str() + colon + 1);
  return t;
}

struct Sample {
  double ms;
  bool ok;
};

struct Conn {
  int fd = -1;
  Clock::time_point due;  // of the request in flight, or of the next one
  bool busy = false;      // a request is in flight
  std::string in;
};

// A connected socket, made non-blocking once connected (on loopback the
// connect is at once); -1 when the connection fails.
int Connect(const Target& t) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(t.port));
  inet_pton(AF_INET, t.host == "localhost" ? "127.0.0.1" : t.host.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// The length of a whole response at the start of `in` and whether it is a
// 2xx; 0 while incomplete. A response without Content-Length is taken as
// having no body (the servers measured here always send one).
size_t ResponseLength(const std::string& in, bool& ok) {
  size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  ok = in.compare(0, 10, "HTTP/1.1 2") == 0;
  size_t length = 0;
  for (size_t pos = in.find("\r\n") + 2; pos < head_end;) {
    size_t eol = in.find("\r\n", pos);
    size_t colon = in.find(':', pos);
    if (colon != std::string::npos && colon < eol) {
      std::string name = in.substr(pos, colon - pos);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "content-length") length = std::strtoul(in.c_str() + colon + 1, nullptr, 10);
    }
    pos = eol + 2;
  }
  size_t total = head_end + 4 + length;
  return in.size() >= total ? total : 0;
}

void ArmTimer(int tfd, Clock::time_point at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  itimerspec spec{};
  // steady_clock is CLOCK_MONOTONIC here; a zero value would disarm.
  spec.it_value.tv_sec = ns / 1000000000;
  spec.it_value.tv_nsec = std::max<long long>(1, ns % 1000000000);
  timerfd_settime(tfd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void RunThread(const Target& t, const std::string& request, std::vector<Conn>& conns, Clock::duration interval,
               Clock::time_point end, std::vector<Sample>& out) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = UINT64_MAX;
  epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);
  auto open = [&](size_t i) {
    conns[i].fd = Connect(t);
    conns[i].in.clear();
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = i;
    if (conns[i].fd >= 0) epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &e);
  };
  for (size_t i = 0; i < conns.size(); ++i) open(i);
  const Clock::time_point grace_end = end + std::chrono::seconds(5);
  char buf[16384];
  std::vector<epoll_event> events(conns.size() + 1);
  for (;;) {
    auto now = Clock::now();
    // Send every request that is due on an idle connection.
    Clock::time_point next = Clock::time_point::max();
    bool any_busy = false;
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (c.busy) {
        any_busy = true;
        continue;
      }
      if (c.due >= end) continue;
      if (c.due > now) {
        next = std::min(next, c.due);
        continue;
      }
      if (c.fd < 0) open(i);
      // A request fits an idle connection's send buffer whole; anything
      // else counts as a failed request, and the connection is opened anew.
      ssize_t n = c.fd < 0 ? -1 : send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(request.size())) {
        out.push_back({std::chrono::duration<double, std::milli>(now - c.due).count(), false});
        c.due += interval;
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
        --i;  // look at it again (its next request may be due too)
        continue;
      }
      c.busy = true;
      any_busy = true;
    }
    if (!any_busy && next == Clock::time_point::max()) break;
    if (now > grace_end) {
      for (auto& c : conns)
        if (c.busy) out.push_back({std::chrono::duration<double, std::milli>(now - c.due).count(), false});
      break;
    }
    ArmTimer(tfd, std::min(next, grace_end));
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    for (int k = 0; k < n; ++k) {
      if (events[k].data.u64 == UINT64_MAX) {
        uint64_t expirations;
        (void)!read(tfd, &expirations, sizeof expirations);
        continue;
      }
      Conn& c = conns[events[k].data.u64];
      if (c.fd < 0) continue;
      bool broken = false;
      for (;;) {
        ssize_t r = recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
          c.in.append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) broken = true;
        break;
      }
      bool ok = false;
      size_t len = c.busy ? ResponseLength(c.in, ok) : 0;
      if (len > 0) {
        auto done = Clock::now();
        out.push_back({std::chrono::duration<double, std::milli>(done - c.due).count(), ok});
        c.in.erase(0, len);
        c.busy = false;
        c.due += interval;
      }
      if (broken) {
        if (c.busy) {
          out.push_back({std::chrono::duration<double, std::milli>(Clock::now() - c.due).count(), false});
          c.busy = false;
          c.due += interval;
        }
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
      }
    }
  }
  for (auto& c : conns)
    if (c.fd >= 0) close(c.fd);
  close(tfd);
  close(ep);
}

const char* Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fixed_rate URL RATE\n");
    return 2;
  }
  const Target target = ParseUrl(argv[1]);
  const double rate = std::atof(argv[2]);
  const size_t conns = std::max(1, std::atoi(Env("CONNECTIONS", "64")));
  const double seconds = std::atof(Env("BENCH_SECONDS", "10"));
  const size_t threads = std::min(conns, static_cast<size_t>(std::max(1, std::atoi(Env("THREADS", "4")))));
  std::string token = Env("TOKEN", "");
  std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host + ":" + std::to_string(target.port) +
                        "\r\n" + (token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n") +
                        "Connection: keep-alive\r\n\r\n";
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(conns / rate));
  // Every connection starts its schedule a moment ahead, the connections'
  // first requests spread evenly over one interval.
  const auto start = Clock::now() + std::chrono::milliseconds(500);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::vector<Conn>> parts(threads);
  for (size_t g = 0; g < conns; ++g) {
    Conn c;
    c.due = start + interval * static_cast<long>(g) / static_cast<long>(conns);
    parts[g % threads].push_back(std::move(c));
  }
  std::vector<std::vector<Sample>> samples(threads);
  std::vector<std::thread> pool;
  for (size_t i = 0; i < threads; ++i)
    pool.emplace_back([&, i] { RunThread(target, request, parts[i], interval, end, samples[i]); });
  for (auto& th : pool) th.join();
  std::vector<double> times;
  size_t failures = 0;
  for (auto& part : samples)
    for (auto& s : part) {
      times.push_back(s.ms);
      failures += s.ok ? 0 : 1;
    }
  if (times.empty()) {
    std::printf("%.0f 0 0 0 0 0 0 0\n", rate);
    return 0;
  }
  std::sort(times.begin(), times.end());
  auto pick = [&](double p) { return times[std::min(times.size() - 1, static_cast<size_t>(times.size() * p / 100))]; };
  std::printf("%.0f %.2f %.2f %.2f %.2f %.2f %zu %zu\n", static_cast<double>(times.size()) / seconds, pick(50),
              pick(90), pick(99), pick(99.9), times.back(), failures, times.size());
  return 0;
}
