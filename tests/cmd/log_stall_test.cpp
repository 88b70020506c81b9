// The real binary with standard output a pipe whose reader stops reading:
// the log drops what does not fit and says how much it dropped, while the
// liveness probe and logged requests go on answering, and a stop still ends
// the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/api_process.hpp"
#include "support/db_support.hpp"
#include "support/free_port.hpp"
#include "support/raw_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads the server's standard output while told to, and holds what it read.
// The descriptor stays the process's: it is closed only after the server
// ended, which never writes to a pipe nobody holds.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~PipeReader() {
    done_ = true;
    thread_.join();
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  void Reading(bool on) { reading_ = on; }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Whether `what` was read within `limit`.
  bool WaitFor(const std::string& what, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Text().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  void Run() {
    char buf[65536];
    while (!done_) {
      if (!reading_) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_;
  std::atomic<bool> reading_{true}, done_{false};
  std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

// A logged request that runs on its I/O thread and needs no database: no
// login, 401. (A path of no route would run on the workers.)
constexpr std::string_view kLogged = "GET /api/v1/health/stats HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view kLive = "GET /health/live HTTP/1.1\r\nHost: t\r\n\r\n";

struct Burst {
  size_t answered = 0;  // with the route's 401
  Clock::duration slowest{};
};

// `each` logged requests on each of `connections` keep-alive connections at
// once; a read waits at most `wait`.
Burst SendLogged(int port, int connections, int each, std::chrono::seconds wait) {
  std::mutex mu;
  Burst out;
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&] {
      testsupport::RawConn conn(port, static_cast<int>(wait.count()));
      size_t answered = 0;
      Clock::duration slowest{};
      for (int i = 0; i < each && conn.Connected(); ++i) {
        const auto at = Clock::now();
        if (!conn.Send(kLogged)) break;
        if (conn.Read().status != 401) break;
        ++answered;
        slowest = std::max(slowest, Clock::now() - at);
      }
      std::lock_guard lock(mu);
      out.answered += answered;
      out.slowest = std::max(out.slowest, slowest);
    });
  }
  for (auto& t : clients) t.join();
  return out;
}

// The liveness probe on a connection of its own: how long it took, or
// nullopt when it was not answered within `wait`.
std::optional<Clock::duration> Live(int port, std::chrono::seconds wait) {
  const auto at = Clock::now();
  testsupport::RawConn conn(port, static_cast<int>(wait.count()));
  if (!conn.Connected() || !conn.Send(kLive) || conn.Read().status != 200) return std::nullopt;
  return Clock::now() - at;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The counts of the "Log lines dropped" lines, in order; every line of the
// text must be a whole JSON line.
std::vector<uint64_t> DroppedCounts(const std::string& text) {
  std::vector<uint64_t> counts;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;  // a line still being read
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    EXPECT_TRUE(line.starts_with("{\"level\":\"") && line.ends_with("}")) << line;
    if (line.find("\"message\":\"Log lines dropped\"") == std::string::npos) continue;
    const std::string head = "{\"level\":\"warn\",\"dropped\":";
    EXPECT_TRUE(line.starts_with(head)) << line;
    EXPECT_NE(line.find(",\"caller\":\"platform/log/log.cpp:"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(",\"message\":\"Log lines dropped\"}")) << line;
    counts.push_back(std::strtoull(line.c_str() + head.size(), nullptr, 10));
  }
  return counts;
}

TEST(LogStall, AStalledReaderDropsLinesAndNoRequestWaitsForIt) {
  auto db = testsupport::FreshDatabase();
  testsupport::WorkDir dir("api-log-stall-test");
  const int port = testsupport::FreePort();
  // The log's buffer, made small for this test through its test-only switch.
  constexpr size_t kBuffer = 64 * 1024;
  testsupport::ApiProcess srv(
      {"APP_ENV=production", "JWT_SECRET_KEY=log-stall-test-secret-key-0123456789abcdef", "DB_HOST=" + db.Host,
       "DB_PORT=" + std::to_string(db.Port), "DB_USER=" + db.User, "DB_PASSWORD=" + db.Password, "DB_NAME=" + db.Name,
       "REDIS_HOST=127.0.0.1", "REDIS_PORT=" + std::to_string(testsupport::RedisConfig().Port), "SERVER_HOST=127.0.0.1",
       "SERVER_PORT=" + std::to_string(port), "SKIP_MIGRATIONS=true", "RATE_LIMIT_REQUESTS=10000000",
       "LOG_TEST_BUFFER_BYTES=" + std::to_string(kBuffer)},
      dir.Path(), testsupport::ApiProcess::Stdout::Pipe);
  ASSERT_GT(srv.Pid(), 0);
  const size_t pipe_bytes = static_cast<size_t>(std::max(0, fcntl(srv.StdoutFd(), F_GETPIPE_SZ)));
  PipeReader out(srv.StdoutFd());
  ASSERT_TRUE(out.WaitFor("Starting HTTP server", 60s)) << out.Text();
  std::optional<Clock::duration> first;
  for (auto end = Clock::now() + 20s; !first && Clock::now() < end; std::this_thread::sleep_for(50ms))
    first = Live(port, 5s);
  ASSERT_TRUE(first) << out.Text();

  // What the requests take here while the log is read.
  constexpr int kConnections = 32;
  Burst read = SendLogged(port, kConnections, 20, 60s);
  ASSERT_EQ(read.answered, kConnections * 20u);
  Clock::duration live_read{};
  for (int i = 0; i < 10; ++i) live_read = std::max(live_read, Live(port, 60s).value_or(60s));
  ASSERT_TRUE(out.WaitFor("\"status\":401", 20s)) << out.Text();
  size_t line_bytes = 0;  // of one request's line
  {
    const std::string text = out.Text();
    const size_t at = text.find("\"status\":401");
    line_bytes = text.find('\n', at) - text.rfind('\n', at);
  }
  // A wait is bounded by a multiple of what was measured.
  const auto measured = std::max(read.slowest, live_read);
  const auto bound = std::max<Clock::duration>(1s, 50 * measured);
  const auto bound_s = std::chrono::seconds(static_cast<int>(std::ceil(std::chrono::duration<double>(bound).count())));

  // The reader stops; the lines of these requests fill the pipe, the text
  // the log's thread is writing and the buffer several times over.
  out.Reading(false);
  std::this_thread::sleep_for(50ms);
  const size_t before = out.Text().size();  // for a failure's message
  const size_t fill = 4 * (pipe_bytes + 2 * kBuffer) / std::max<size_t>(1, line_bytes);
  const int each = static_cast<int>(fill / kConnections + 1);
  Burst stalled = SendLogged(port, kConnections, each, bound_s);
  EXPECT_EQ(stalled.answered, static_cast<size_t>(kConnections * each));
  EXPECT_LT(stalled.slowest, bound);
  for (int i = 0; i < 5; ++i) {
    auto live = Live(port, bound_s);
    ASSERT_TRUE(live) << "the liveness probe got no answer within " << bound_s.count() << " s";
    EXPECT_LT(*live, bound);
  }

  // Read again: the next line logged says how many were dropped, and every
  // request is either in the log or counted.
  out.Reading(true);
  size_t after = 0;  // requests sent since
  bool told = false;
  for (auto end = Clock::now() + 30s; !told && Clock::now() < end;) {
    after += SendLogged(port, 1, 1, 60s).answered;
    told = out.WaitFor("\"message\":\"Log lines dropped\"", 1s);
  }
  ASSERT_TRUE(told) << out.Text().substr(before, 4096);
  std::this_thread::sleep_for(200ms);
  const std::string text = out.Text();
  const std::vector<uint64_t> dropped = DroppedCounts(text);
  ASSERT_EQ(dropped.size(), 1u);
  // The count goes before the first line that fitted again.
  const size_t told_at = text.find("\"message\":\"Log lines dropped\"");
  const size_t next = text.find('\n', told_at) + 1;
  EXPECT_NE(text.substr(next, text.find('\n', next) - next).find("\"message\":\"HTTP Request\""), std::string::npos)
      << text.substr(next, 1024);
  const size_t logged = Count(text, "\"message\":\"HTTP Request\"");
  EXPECT_GT(dropped[0], 0u);
  EXPECT_EQ(logged + dropped[0], read.answered + stalled.answered + after)
      << logged << " logged, " << dropped[0] << " dropped";

  // A stop with the reader stalled again still ends the process.
  out.Reading(false);
  std::this_thread::sleep_for(50ms);
  (void)SendLogged(port, kConnections, each, bound_s);
  kill(srv.Pid(), SIGTERM);
  EXPECT_EQ(srv.Wait(60s), 0);
}

}  // namespace
