// The real binary stopped by SIGTERM under load: every connection it
// accepted and every request it read is answered, the last ones with
// Connection: close, none closed without an answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/api_process.hpp"
#include "support/db_support.hpp"
#include "support/free_port.hpp"
#include "support/raw_http.hpp"
#include "support/test_server.hpp"

using namespace std::chrono_literals;

namespace {

// Clients that open connections and send a few keep-alive requests on each
// (the liveness probe, and a bad token's 401, which runs on a fiber), before
// and after the signal, until the server refuses connections.
TEST(Shutdown, SigtermUnderLoadClosesNoConnectionWithoutAnAnswer) {
  auto db = testsupport::EmptyDatabase();
  const int port = testsupport::FreePort();
  // The binary in a folder of its own holding only the migrations.
  testsupport::WorkDir dir("api-shutdown-test");
  testsupport::ApiProcess bin(
      {"APP_ENV=production", "JWT_SECRET_KEY=shutdown-test-secret-key-0123456789abcdef", "DB_HOST=" + db.Host,
       "DB_PORT=" + std::to_string(db.Port), "DB_USER=" + db.User, "DB_PASSWORD=" + db.Password, "DB_NAME=" + db.Name,
       "REDIS_HOST=127.0.0.1", "REDIS_PORT=" + std::to_string(testsupport::RedisConfig().Port), "SERVER_HOST=127.0.0.1",
       "SERVER_PORT=" + std::to_string(port), "RATE_LIMIT_REQUESTS=1000000000"},
      dir.Path());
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
  kill(bin.Pid(), SIGTERM);
  for (auto& c : clients) c.join();
  EXPECT_EQ(bin.Wait(40s), 0) << bin.Output();
  EXPECT_EQ(unanswered.load(), 0) << answered.load() << " answered, " << answered_after.load() << " after the signal";
  EXPECT_GT(answered.load(), 100);
  EXPECT_GT(closing_answers.load(), 0);
  std::printf("%d answered (%d after the signal, %d saying close, %d busy), %d unanswered\n", answered.load(),
              answered_after.load(), closing_answers.load(), busy.load(), unanswered.load());
}

}  // namespace
