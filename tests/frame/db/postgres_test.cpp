#include "frame/db/postgres.hpp"

#include <gtest/gtest.h>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/log/log.hpp"
#include "platform/uuid.hpp"
#include "support/db_support.hpp"
#include "support/free_port.hpp"

namespace {

struct Capture {
  std::string out;
  Capture() { platform::log::CaptureForTesting(&out); }
  ~Capture() { platform::log::CaptureForTesting(nullptr); }
};

TEST(ConnectionString, EscapesEveryValue) {
  config::DatabaseConfig cfg;
  cfg.User = "app user";
  cfg.Password = "p@ss:w/rd?#%";
  cfg.Host = "127.0.0.1";
  cfg.Port = 5432;
  cfg.Name = "tevrak";
  cfg.SSLMode = "disable";
  EXPECT_EQ(database::ConnectionString(cfg),
            "postgres://app%20user:p%40ss%3Aw%2Frd%3F%23%25@127.0.0.1:5432/tevrak?sslmode=disable");
}

TEST(PostgresDB, PasswordWithAddressCharactersSignsIn) {
  auto admin_cfg = testsupport::FreshDatabase();
  auto admin = database::NewPostgresDB(admin_cfg);
  ASSERT_TRUE(admin) << admin.error().Text();
  const std::string role = "login_" + platform::Uuid::New().String().substr(0, 8);
  const std::string password = "p@ss:w/rd?#%&=+ x";
  auto ctx = platform::Context::Background();
  ASSERT_TRUE((*admin)->Pool->ExecScript(*ctx, "CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'"));

  auto cfg = admin_cfg;
  cfg.User = role;
  cfg.Password = password;
  auto db = database::NewPostgresDB(cfg);
  ASSERT_TRUE(db) << db.error().Text();
  auto who = (*db)->Pool->QueryRow(*ctx, "SELECT current_user");
  ASSERT_TRUE(who && *who);
  EXPECT_EQ((*who)->Get<std::string>(0), role);
  (*db)->Close();

  cfg.Password = "wrong";
  auto refused = database::NewPostgresDB(cfg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("failed to ping database: ")) << refused.error().Text();
  ASSERT_TRUE((*admin)->Pool->ExecScript(*ctx, "DROP ROLE " + role));
  (*admin)->Close();
}

TEST(PostgresDB, OpensPingsReportsAndCloses) {
  auto cfg = testsupport::FreshDatabase();
  cfg.MaxOpenConns = 7;
  Capture cap;
  auto db = database::NewPostgresDB(cfg);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_NE(cap.out.find(platform::Cat("\"host\":\"127.0.0.1\",\"port\":", cfg.Port, ",\"database\":\"", cfg.Name,
                                       "\",\"max_conns\":7,")),
            std::string::npos)
      << cap.out;
  EXPECT_NE(cap.out.find("\"message\":\"PostgreSQL connected successfully\""), std::string::npos);

  auto ctx = platform::Context::Background();
  EXPECT_TRUE((*db)->Health(*ctx));
  auto stats = (*db)->Stats();
  EXPECT_EQ(stats.max_conns, 7);
  EXPECT_GE(stats.total_conns, 1);
  EXPECT_EQ(stats.acquired_conns, 0);
  auto a = (*db)->Pool->QueryRow(*ctx, "SELECT current_database()");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->Get<std::string>(0), cfg.Name);
  // The service's sessions never compile plans, whatever their cost.
  auto jit = (*db)->Pool->QueryRow(*ctx, "SHOW jit");
  ASSERT_TRUE(jit && *jit);
  EXPECT_EQ((*jit)->Get<std::string>(0), "off");

  auto cancelled = platform::Context::Background();
  cancelled->Cancel();
  auto h = (*db)->Health(*cancelled);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "context canceled");

  (*db)->Close();
  EXPECT_NE(cap.out.find("\"message\":\"PostgreSQL connection closed\""), std::string::npos);
  EXPECT_FALSE((*db)->Health(*ctx));
  EXPECT_EQ((*db)->Stats().total_conns, 0);
}

TEST(PostgresDB, UnreachableServerFailsThePing) {
  auto cfg = testsupport::DatabaseConfig();
  cfg.Port = testsupport::FreePort();
  auto db = database::NewPostgresDB(cfg);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Text().starts_with("failed to ping database: ")) << db.error().Text();
}

}  // namespace
