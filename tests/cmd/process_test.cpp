// The real binary: start-up lines in order as JSON on stdout, SIGTERM and the
// shutdown lines, exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/api_process.hpp"
#include "support/db_support.hpp"
#include "support/free_port.hpp"
#include "support/test_server.hpp"

namespace {

bool WaitFor(const testsupport::ApiProcess& p, const std::string& text, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p.Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// "Starting HTTP server" is logged just before the socket is bound: a
// request may have to wait a moment for the listener.
testsupport::HttpResponse SendWhenListening(int port, const testsupport::HttpRequest& req) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto res = testsupport::Send(port, req);
    if (res.status != 0 || std::chrono::steady_clock::now() > end) return res;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<std::string> BaseEnv(const config::DatabaseConfig& db, int redis_port, int port) {
  return {"APP_ENV=production",
          "JWT_SECRET_KEY=process-test-secret-key-0123456789abcdef",
          "DB_HOST=" + db.Host,
          "DB_PORT=" + std::to_string(db.Port),
          "DB_USER=" + db.User,
          "DB_PASSWORD=" + db.Password,
          "DB_NAME=" + db.Name,
          "REDIS_HOST=127.0.0.1",
          "REDIS_PORT=" + std::to_string(redis_port),
          "SERVER_HOST=127.0.0.1",
          "SERVER_PORT=" + std::to_string(port)};
}

// Positions of the messages in the output, in order; -1 for a missing one.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& messages) {
  size_t pos = 0;
  for (const auto& m : messages) {
    size_t at = out.find("\"message\":\"" + m + "\"", pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << m << "\n" << out;
    pos = at;
  }
}

constexpr const char* kZoneOtherwise = "The database reads the local time zone otherwise";

void ExpectStartsMigratesAndStopsOnSigterm() {
  auto db = testsupport::EmptyDatabase();
  int port = testsupport::FreePort();
  testsupport::WorkDir dir("api-process-test-dir");
  testsupport::ApiProcess p(BaseEnv(db, testsupport::RedisConfig().Port, port), dir.Path());
  ASSERT_TRUE(WaitFor(p, "Starting HTTP server", std::chrono::seconds(60))) << p.Output();
  auto live = SendWhenListening(port, {"GET", "/health/live", "", {}});
  EXPECT_EQ(live.status, 200);
  kill(p.Pid(), SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(40)), 0);
  std::string out = p.Output();
  ExpectInOrder(out, {"Starting TEVRAK Backend API...", "Configuration loaded", "Database migrations completed",
                      "PostgreSQL connected successfully", "Redis connected successfully", "Server starting...",
                      "Starting HTTP server", "Shutdown signal received", "Server stopped gracefully",
                      "Server shutdown complete", "Redis connection closed", "PostgreSQL connection closed"});
  EXPECT_NE(out.find("{\"level\":\"info\",\"app\":\"TEVRAK API\",\"version\":\"1.0.0\",\"env\":\"production\","
                     "\"debug\":true,\"time\":"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"signal\":\"terminated\""), std::string::npos);
  // The database reads the machine's zone as the server does.
  EXPECT_EQ(out.find(kZoneOtherwise), std::string::npos) << out;
  // Every line is one JSON object.
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.front(), '{') << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
}

TEST(Process, StartsMigratesAndStopsOnSigterm) { ExpectStartsMigratesAndStopsOnSigterm(); }

// scripts/run's settings (APP_DEBUG=false) in a .env of the checkout, which
// is the working folder of the tests under CTest, change nothing. A .env the
// checkout already has is left as it is, and serves as well.
TEST(Process, CheckoutDotEnvDoesNotReachTheBinary) {
  const auto checkout_env = std::filesystem::path(SOURCE_DIR) / ".env";
  struct Written {
    std::filesystem::path path;
    ~Written() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove(path, ec);
    }
  } written;
  int fd = open(checkout_env.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    written.path = checkout_env;
    const std::string text = "APP_DEBUG=false\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  ExpectStartsMigratesAndStopsOnSigterm();
}

TEST(Process, RunsWithoutRedis) {
  auto db = testsupport::FreshDatabase();
  int port = testsupport::FreePort();
  testsupport::WorkDir dir("api-process-test-dir");
  testsupport::ApiProcess p(BaseEnv(db, testsupport::FreePort(), port), dir.Path());
  ASSERT_TRUE(WaitFor(p, "Starting HTTP server", std::chrono::seconds(60))) << p.Output();
  EXPECT_NE(p.Output().find("\"message\":\"Failed to connect to Redis - continuing without cache\""),
            std::string::npos);
  EXPECT_EQ(SendWhenListening(port, {"GET", "/health", "", {}}).status, 200);
  kill(p.Pid(), SIGINT);
  EXPECT_EQ(p.Wait(std::chrono::seconds(40)), 0);
  EXPECT_NE(p.Output().find("\"signal\":\"interrupt\""), std::string::npos);
  EXPECT_EQ(p.Output().find("Redis connection closed"), std::string::npos);
}

// A zone the server's C library knows and the database does not (a zone
// file of the server's own, in TZDIR): the sessions are given its present
// offset, and a warning says so.
TEST(Process, ALocalZoneTheDatabaseDoesNotKnowGivesItsOffset) {
  auto db = testsupport::FreshDatabase();
  testsupport::WorkDir dir("api-process-test-dir");
  std::filesystem::create_directories(dir.Path() / "zones" / "Local");
  std::filesystem::copy_file("/usr/share/zoneinfo/Asia/Jayapura", dir.Path() / "zones" / "Local" / "Clinic");
  auto env = BaseEnv(db, testsupport::RedisConfig().Port, testsupport::FreePort());
  env.push_back("SKIP_MIGRATIONS=true");
  env.push_back("TZ=Local/Clinic");
  env.push_back("TZDIR=" + (dir.Path() / "zones").string());
  testsupport::ApiProcess p(env, dir.Path());
  ASSERT_TRUE(WaitFor(p, "Starting HTTP server", std::chrono::seconds(60))) << p.Output();
  kill(p.Pid(), SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(40)), 0);
  const std::string out = p.Output();
  ExpectInOrder(out, {std::string(kZoneOtherwise) + "; its days follow the zone's present offset",
                      "PostgreSQL connected successfully"});
  EXPECT_NE(out.find("\"zone\":\"Local/Clinic\",\"offset_zone\":\"\\u003c+0900\\u003e-09:00\""), std::string::npos)
      << out;
}

TEST(Process, FatalExits) {
  auto db = testsupport::FreshDatabase();
  testsupport::WorkDir dir("api-process-test-dir");
  {
    auto env = BaseEnv(db, testsupport::RedisConfig().Port, testsupport::FreePort());
    env[1] = "JWT_SECRET_KEY=short";
    testsupport::ApiProcess p(env, dir.Path());
    EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 1);
    EXPECT_NE(p.Output().find("{\"level\":\"fatal\",\"error\":\"JWT_SECRET_KEY must be at least 32 characters long\""),
              std::string::npos)
        << p.Output();
  }
  {
    // The port is taken: both connections open, then the listener fails.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, 1);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    auto env = BaseEnv(db, testsupport::RedisConfig().Port, ntohs(a.sin_port));
    env.push_back("SKIP_MIGRATIONS=yes");
    testsupport::ApiProcess p(env, dir.Path());
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 1);
    close(s);
    std::string out = p.Output();
    ExpectInOrder(out,
                  {"Skipping database migrations (SKIP_MIGRATIONS=true)", "Starting HTTP server", "Server failed"});
    EXPECT_NE(out.find("\"error\":\"server error: listen tcp"), std::string::npos) << out;
  }
}

// The log format is decided after the .env files are read, with the flag
// rule of every other flag; an unset environment keeps JSON lines.
TEST(Process, LogFormatFollowsDotEnvAndFlagRule) {
  auto db = testsupport::FreshDatabase();
  testsupport::WorkDir dir("api-process-test-dir");
  struct Case {
    std::string dotenv;     // written to .env
    std::string env_debug;  // APP_DEBUG in the environment, empty for unset
    bool readable;
  } cases[] = {
      {"APP_ENV=development\n", "", true}, {"APP_DEBUG=yes\n", "", true}, {"", "on", true}, {"", "", false},
      {"APP_DEBUG=0\n", "", false},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.Path() / ".env") << c.dotenv;
    auto env = BaseEnv(db, testsupport::RedisConfig().Port, testsupport::FreePort());
    env.erase(env.begin());  // no APP_ENV: the .env file may set it
    env.push_back("SKIP_MIGRATIONS=true");
    if (!c.env_debug.empty()) env.push_back("APP_DEBUG=" + c.env_debug);
    testsupport::ApiProcess p(env, dir.Path());
    ASSERT_TRUE(WaitFor(p, "Starting HTTP server", std::chrono::seconds(60))) << p.Output();
    kill(p.Pid(), SIGTERM);
    EXPECT_EQ(p.Wait(std::chrono::seconds(40)), 0);
    std::string out = p.Output();
    bool json = out.find("\"message\":\"Starting TEVRAK Backend API...\"") != std::string::npos;
    EXPECT_EQ(json, !c.readable) << c.dotenv << c.env_debug << "\n" << out;
    EXPECT_NE(out.find("Starting TEVRAK Backend API..."), std::string::npos) << out;
  }
}

}  // namespace
