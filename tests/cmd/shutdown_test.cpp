// The real binary stopped by SIGTERM under load: every connection it
// accepted and every request it read is answered, the last ones with
// Connection: close, none closed without an answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/db_support.hpp"
#include "support/raw_http.hpp"
#include "support/test_server.hpp"

using namespace std::chrono_literals;

namespace {

int FreeTcpPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The binary in a folder of its own holding only the migrations, its output
// in a file.
struct Binary {
  std::filesystem::path dir;
  std::string out_path;
  pid_t pid = -1;

  explicit Binary(const std::vector<std::string>& env) {
    dir = std::filesystem::temp_directory_path() / ("api-shutdown-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::create_directory_symlink(std::filesystem::path(SOURCE_DIR) / "migrations", dir / "migrations");
    out_path = (dir / "out.log").string();
    pid = fork();
    if (pid == 0) {
      int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(dir.c_str()) != 0) _exit(99);
      std::vector<std::string> copy = env;
      copy.push_back("PATH=/usr/bin:/bin");
      std::vector<char*> envp;
      for (auto& e : copy) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(API_BINARY), nullptr};
      execve(API_BINARY, argv, envp.data());
      _exit(98);
    }
  }
  ~Binary() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  [[nodiscard]] std::string Output() const {
    std::ifstream in(out_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int Wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
};

// Clients that open connections and send a few keep-alive requests on each
// (the liveness probe, and a bad token's 401, which runs on a fiber), before
// and after the signal, until the server refuses connections.
TEST(Shutdown, SigtermUnderLoadClosesNoConnectionWithoutAnAnswer) {
  auto db = testsupport::EmptyDatabase();
  const int port = FreeTcpPort();
  Binary bin({"APP_ENV=production", "JWT_SECRET_KEY=shutdown-test-secret-key-0123456789abcdef", "DB_HOST=" + db.Host,
              "DB_PORT=" + std::to_string(db.Port), "DB_USER=" + db.User, "DB_PASSWORD=" + db.Password,
              "DB_NAME=" + db.Name, "REDIS_HOST=127.0.0.1",
              "REDIS_PORT=" + std::to_string(testsupport::RedisConfig().Port), "SERVER_HOST=127.0.0.1",
              "SERVER_PORT=" + std::to_string(port), "RATE_LIMIT_REQUESTS=1000000000"});
  bool up = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !up && std::chrono::steady_clock::now() < end;) {
    testsupport::RawConn c(port, 5);
    up = c.Connected() && c.Send("GET /health/live HTTP/1.1\r\nHost: t\r\n\r\n") && c.Read().status == 200;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << bin.Output();

  std::atomic<bool> signalled{false};
  std::atomic<int> answered{0}, answered_after{0}, closing_answers{0}, unanswered{0}, busy{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < give_up) {
        const bool after = signalled.load();
        testsupport::RawConn c(port, 20);
        // Refused: the server stopped listening.
        if (!c.Connected()) return;
        for (int i = 0; i < 6; ++i) {
          // A connection the server closed while idle took no request.
          if (i > 0 && c.Readable(0)) break;
          const std::string req = (t + i) % 2 ? "GET /health/live HTTP/1.1\r\nHost: t\r\n\r\n"
                                              : "GET /api/v1/patients HTTP/1.1\r\nHost: t\r\n"
                                                "Authorization: Bearer not-a-token\r\n\r\n";
          const bool sent_after = signalled.load();
          if (!c.Send(req)) {
            ++unanswered;
            break;
          }
          auto res = c.Read();
          if (res.status == 0) {
            ++unanswered;
            break;
          }
          ++answered;
          if (after || sent_after) ++answered_after;
          if (res.status == 503) {
            ++busy;
            EXPECT_EQ(res.Header("retry-after"), "5");
          } else {
            EXPECT_TRUE(res.status == 200 || res.status == 401) << res.status;
          }
          if (res.Header("connection") == "close") {
            ++closing_answers;
            break;
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  signalled = true;
  kill(bin.pid, SIGTERM);
  for (auto& c : clients) c.join();
  EXPECT_EQ(bin.Wait(40s), 0) << bin.Output();
  EXPECT_EQ(unanswered.load(), 0) << answered.load() << " answered, " << answered_after.load() << " after the signal";
  EXPECT_GT(answered.load(), 100);
  EXPECT_GT(closing_answers.load(), 0);
  std::printf("%d answered (%d after the signal, %d saying close, %d busy), %d unanswered\n", answered.load(),
              answered_after.load(), closing_answers.load(), busy.load(), unanswered.load());
}

}  // namespace
