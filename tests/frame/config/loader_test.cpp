#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "frame/config/config.hpp"

using namespace std::chrono_literals;

namespace {

const char* kAllVars[] = {"APP_NAME",
                          "APP_VERSION",
                          "APP_ENV",
                          "APP_DEBUG",
                          "SERVER_HOST",
                          "SERVER_PORT",
                          "SERVER_READ_TIMEOUT",
                          "SERVER_WRITE_TIMEOUT",
                          "SERVER_IDLE_TIMEOUT",
                          "DB_HOST",
                          "DB_PORT",
                          "DB_NAME",
                          "DB_USER",
                          "DB_PASSWORD",
                          "DB_SSL_MODE",
                          "DB_MAX_OPEN_CONNS",
                          "DB_MAX_IDLE_CONNS",
                          "DB_CONN_MAX_LIFETIME",
                          "DB_CONN_MAX_IDLE_TIME",
                          "SKIP_MIGRATIONS",
                          "REDIS_HOST",
                          "REDIS_PORT",
                          "REDIS_PASSWORD",
                          "REDIS_DB",
                          "JWT_SECRET_KEY",
                          "JWT_ACCESS_EXPIRY",
                          "JWT_REFRESH_EXPIRY",
                          "JWT_ISSUER",
                          "CORS_ALLOWED_ORIGINS",
                          "CORS_ALLOWED_METHODS",
                          "CORS_ALLOWED_HEADERS",
                          "CORS_ALLOW_CREDENTIALS",
                          "CORS_MAX_AGE",
                          "RATE_LIMIT_REQUESTS",
                          "RATE_LIMIT_DURATION",
                          "EMAIL_ENABLED",
                          "UPLOAD_MAX_SIZE_MB",
                          "UPLOAD_PATH",
                          "TRUSTED_PROXIES",
                          "SERVER_MAX_CONNECTIONS",
                          "SERVER_MAX_CONNECTIONS_PER_IP"};

// Each test runs in an empty folder with a clean environment.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("loader-test-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "backend");
    std::filesystem::current_path(dir_);
    for (auto* v : kAllVars) unsetenv(v);
    setenv("JWT_SECRET_KEY", "0123456789abcdef0123456789abcdef", 1);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
    for (auto* v : kAllVars) unsetenv(v);
  }
  void Write(const std::string& path, const std::string& text) { std::ofstream(dir_ / path) << text; }
  std::filesystem::path old_, dir_;
};

TEST_F(LoaderTest, DefaultsOfEveryGroup) {
  auto c = config::Load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->App.Name, "TEVRAK API");
  EXPECT_EQ(c->App.Version, "1.0.0");
  EXPECT_EQ(c->App.Environment, "development");
  EXPECT_TRUE(c->App.Debug);
  EXPECT_EQ(c->Server.Host, "");
  EXPECT_EQ(c->Server.Port, 8080);
  EXPECT_EQ(c->Server.ReadTimeout, 15s);
  EXPECT_EQ(c->Server.WriteTimeout, 15s);
  EXPECT_EQ(c->Server.IdleTimeout, 60s);
  EXPECT_EQ(c->Database.Port, 5432);
  EXPECT_EQ(c->Database.Name, "tevrak");
  EXPECT_EQ(c->Database.User, "postgres");
  EXPECT_EQ(c->Database.SSLMode, "disable");
  EXPECT_EQ(c->Database.MaxOpenConns, 25);
  EXPECT_EQ(c->Database.MaxIdleConns, 5);
  EXPECT_EQ(c->Database.ConnMaxLifetime, 15min);
  EXPECT_EQ(c->Database.ConnMaxIdleTime, 5min);
  EXPECT_FALSE(c->Database.SkipMigrations);
  EXPECT_EQ(c->Redis.Port, 6379);
  EXPECT_EQ(c->Redis.DB, 0);
  EXPECT_EQ(c->JWT.AccessTokenExpiry, 15min);
  EXPECT_EQ(c->JWT.RefreshTokenExpiry, 168h);
  EXPECT_EQ(c->JWT.Issuer, "tevrak-api");
  EXPECT_EQ(c->CORS.AllowedOrigins.size(), 2u);
  EXPECT_EQ(c->CORS.AllowedMethods, (std::vector<std::string>{"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}));
  EXPECT_EQ(c->CORS.AllowedHeaders.size(), 5u);
  EXPECT_TRUE(c->CORS.AllowCredentials);
  EXPECT_EQ(c->CORS.MaxAge, 86400);
  EXPECT_EQ(c->RateLimit.Requests, 1000);
  EXPECT_EQ(c->RateLimit.Duration_, 1min);
  EXPECT_FALSE(c->Email.Enabled);
  EXPECT_EQ(c->Email.Port, 587);
  EXPECT_EQ(c->Email.FromName, "TEVRAK");
  EXPECT_EQ(c->Storage.UploadPath, "./uploads");
  EXPECT_EQ(c->Storage.MaxSizeMB, 10);
  EXPECT_EQ(c->Storage.BaseURL, "/api/v1/files");
  EXPECT_FALSE(c->BPJSPCare.Enabled);
  EXPECT_EQ(c->BPJSPCare.AppCode, "095");
  EXPECT_EQ(c->BPJSPCare.ServiceName, "pcare-rest-v3.0");
  EXPECT_FALSE(c->SatuSehat.Enabled);
  EXPECT_EQ(c->Server.TrustedProxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST_F(LoaderTest, KindsParseOrFallBack) {
  struct Case {
    const char* var;
    const char* value;
    std::function<void(const config::Config&)> check;
  };
  std::vector<Case> cases = {
      {"SERVER_PORT", "abc", [](auto& c) { EXPECT_EQ(c.Server.Port, 8080); }},
      {"SERVER_PORT", "-9", [](auto& c) { EXPECT_EQ(c.Server.Port, -9); }},
      {"SERVER_PORT", "+9090", [](auto& c) { EXPECT_EQ(c.Server.Port, 9090); }},
      {"SERVER_READ_TIMEOUT", "30", [](auto& c) { EXPECT_EQ(c.Server.ReadTimeout, 15s); }},
      {"SERVER_READ_TIMEOUT", "1m30s", [](auto& c) { EXPECT_EQ(c.Server.ReadTimeout, 90s); }},
      {"SERVER_IDLE_TIMEOUT", "1.5h", [](auto& c) { EXPECT_EQ(c.Server.IdleTimeout, 90min); }},
      {"SERVER_MAX_CONNECTIONS", "", [](auto& c) { EXPECT_EQ(c.Server.MaxConnections, 10000); }},
      {"SERVER_MAX_CONNECTIONS", "500", [](auto& c) { EXPECT_EQ(c.Server.MaxConnections, 500); }},
      {"SERVER_MAX_CONNECTIONS", "0", [](auto& c) { EXPECT_EQ(c.Server.MaxConnections, 10000); }},
      {"SERVER_MAX_CONNECTIONS", "-3", [](auto& c) { EXPECT_EQ(c.Server.MaxConnections, 10000); }},
      {"SERVER_MAX_CONNECTIONS_PER_IP", "", [](auto& c) { EXPECT_EQ(c.Server.MaxConnectionsPerIP, 512); }},
      {"SERVER_MAX_CONNECTIONS_PER_IP", "8", [](auto& c) { EXPECT_EQ(c.Server.MaxConnectionsPerIP, 8); }},
      {"SERVER_MAX_CONNECTIONS_PER_IP", "0", [](auto& c) { EXPECT_EQ(c.Server.MaxConnectionsPerIP, 512); }},
      {"SERVER_IDLE_TIMEOUT", "0", [](auto& c) { EXPECT_EQ(c.Server.IdleTimeout, 0s); }},
      {"SERVER_IDLE_TIMEOUT", "500ms", [](auto& c) { EXPECT_EQ(c.Server.IdleTimeout, 500ms); }},
      {"SERVER_IDLE_TIMEOUT", "10 s", [](auto& c) { EXPECT_EQ(c.Server.IdleTimeout, 60s); }},
      {"SERVER_WRITE_TIMEOUT", "0s", [](auto& c) { EXPECT_EQ(c.Server.WriteTimeout, 15s); }},
      {"SERVER_WRITE_TIMEOUT", "-5s", [](auto& c) { EXPECT_EQ(c.Server.WriteTimeout, 15s); }},
      {"APP_DEBUG", "0", [](auto& c) { EXPECT_FALSE(c.App.Debug); }},
      {"APP_DEBUG", "OFF", [](auto& c) { EXPECT_FALSE(c.App.Debug); }},
      {"APP_DEBUG", "maybe", [](auto& c) { EXPECT_TRUE(c.App.Debug); }},
      {"SKIP_MIGRATIONS", "yes", [](auto& c) { EXPECT_TRUE(c.Database.SkipMigrations); }},
      {"SKIP_MIGRATIONS", "TRUE", [](auto& c) { EXPECT_TRUE(c.Database.SkipMigrations); }},
      {"DB_NAME", "", [](auto& c) { EXPECT_EQ(c.Database.Name, "tevrak"); }},
      {"DB_PASSWORD", " spaced ", [](auto& c) { EXPECT_EQ(c.Database.Password, " spaced "); }},
      {"CORS_ALLOWED_ORIGINS", "", [](auto& c) { EXPECT_EQ(c.CORS.AllowedOrigins.size(), 2u); }},
      {"CORS_ALLOWED_ORIGINS", ", ", [](auto& c) { EXPECT_TRUE(c.CORS.AllowedOrigins.empty()); }},
      {"CORS_ALLOWED_ORIGINS", " http://a.test ,, http://b.test ",
       [](auto& c) {
         EXPECT_EQ(c.CORS.AllowedOrigins, (std::vector<std::string>{"http://a.test", "http://b.test"}));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.var) + "=" + tc.value);
    setenv(tc.var, tc.value, 1);
    auto c = config::Load();
    ASSERT_TRUE(c) << c.error().Text();
    tc.check(*c);
    unsetenv(tc.var);
  }
}

TEST_F(LoaderTest, Validation) {
  struct Case {
    const char* secret;  // nullptr: unset
    const char* read_timeout;
    const char* want;  // nullptr: passes
  };
  std::string s31(31, 'x'), s32(32, 'x');
  // 32 bytes that are fewer characters: 16 two-byte letters.
  std::string s32_utf8;
  for (int i = 0; i < 16; ++i) s32_utf8 += "\xC3\xA9";
  std::vector<Case> cases = {
      {nullptr, nullptr, "JWT_SECRET_KEY is required"},
      {s31.c_str(), nullptr, "JWT_SECRET_KEY must be at least 32 characters long"},
      {s32.c_str(), nullptr, nullptr},
      {s32_utf8.c_str(), nullptr, nullptr},
      {s32.c_str(), "500ms", "SERVER_READ_TIMEOUT must be at least 1 second"},
      {s32.c_str(), "1s", nullptr},
  };
  for (const auto& tc : cases) {
    if (tc.secret) {
      setenv("JWT_SECRET_KEY", tc.secret, 1);
    } else {
      unsetenv("JWT_SECRET_KEY");
    }
    if (tc.read_timeout) {
      setenv("SERVER_READ_TIMEOUT", tc.read_timeout, 1);
    } else {
      unsetenv("SERVER_READ_TIMEOUT");
    }
    auto c = config::Load();
    if (tc.want) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Text(), tc.want);
    } else {
      EXPECT_TRUE(c) << c.error().Text();
    }
  }
}

TEST_F(LoaderTest, DotEnvPrecedence) {
  setenv("APP_NAME", "from-process", 1);
  Write(".env",
        "APP_NAME=from-dotenv\nAPP_VERSION=2.0.0\n# comment\nexport APP_DEBUG=false\nDB_USER=\"quoted user\"\n");
  Write("backend/.env", "APP_VERSION=3.0.0\nDB_NAME=backend-db\n");
  auto c = config::Load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->App.Name, "from-process");
  EXPECT_EQ(c->App.Version, "2.0.0");
  EXPECT_EQ(c->Database.Name, "backend-db");
  EXPECT_FALSE(c->App.Debug);
  EXPECT_EQ(c->Database.User, "quoted user");
  for (auto* v : {"APP_VERSION", "APP_DEBUG", "DB_NAME", "DB_USER"}) unsetenv(v);
}

TEST(DurationTest, GoForms) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  std::vector<Case> cases = {
      {"15s", 15s},        {"1m30s", 90s},       {"500ms", 500ms},  {"1.5h", 90min},      {"-2s", -2s},
      {"0", 0s},           {"1us", 1us},         {"2h45m", 165min}, {"30", std::nullopt}, {"", std::nullopt},
      {"s", std::nullopt}, {"1d", std::nullopt}, {".5s", 500ms},    {"1.s", 1s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(config::ParseDuration(tc.text), tc.want);
  }
}

}  // namespace
