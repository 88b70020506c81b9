#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/log/log.hpp"
#include "platform/uuid.hpp"
#include "support/db_support.hpp"
#include "support/free_port.hpp"

namespace fs = std::filesystem;

namespace {

struct Capture {
  std::string out;
  Capture() { platform::log::CaptureForTesting(&out); }
  ~Capture() { platform::log::CaptureForTesting(nullptr); }
  [[nodiscard]] size_t Count(const std::string& needle) const {
    size_t n = 0;
    for (size_t pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + 1)) ++n;
    return n;
  }
};

// A folder of migration files, removed afterwards.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("migrations_" + platform::Uuid::New().String());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  void Write(const std::string& name, const std::string& body) const { std::ofstream(path / name) << body; }
  void CopyRepoMigrations() const {
    for (const auto& e : fs::directory_iterator(fs::path(SOURCE_DIR) / "migrations"))
      fs::copy_file(e.path(), path / e.path().filename());
  }
  [[nodiscard]] uint64_t HighestRepoVersion() const {
    uint64_t v = 0;
    for (const auto& e : fs::directory_iterator(fs::path(SOURCE_DIR) / "migrations")) {
      std::string n = e.path().filename().string();
      if (n.ends_with(".up.sql")) v = std::max<uint64_t>(v, std::stoull(n.substr(0, n.find('_'))));
    }
    return v;
  }
};

std::pair<int64_t, bool> State(const config::DatabaseConfig& cfg) {
  auto db = database::NewPostgresDB(cfg);
  EXPECT_TRUE(db);
  auto ctx = platform::Context::Background();
  auto row = (*db)->Pool->QueryRow(*ctx, "SELECT version, dirty FROM schema_migrations");
  EXPECT_TRUE(row && *row);
  std::pair<int64_t, bool> out{(*row)->Get<int64_t>(0), (*row)->Get<bool>(1)};
  (*db)->Close();
  return out;
}

bool TableExists(const config::DatabaseConfig& cfg, const std::string& table) {
  auto db = database::NewPostgresDB(cfg);
  auto ctx = platform::Context::Background();
  auto row = (*db)->Pool->QueryRow(*ctx, "SELECT to_regclass($1) IS NOT NULL", table);
  bool exists = row && *row && (*row)->Get<bool>(0);
  (*db)->Close();
  return exists;
}

TEST(RunMigrations, GivesUpAfterTenAttempts) {
  auto cfg = testsupport::DatabaseConfig();
  cfg.Port = testsupport::FreePort();
  Capture cap;
  auto r = database::RunMigrations("migrations", cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("database not ready after 10 attempts: ")) << r.error().Text();
  EXPECT_EQ(cap.Count("\"message\":\"Database not ready, retrying migration...\""), 9u) << cap.out;
  for (int attempt = 1; attempt <= 9; ++attempt)
    EXPECT_EQ(cap.Count(platform::Cat("\"attempt\":", attempt, ",\"max\":10,")), 1u) << attempt;
  EXPECT_EQ(cap.Count("\"attempt\":10"), 0u);
  EXPECT_EQ(cap.Count("{\"level\":\"warn\",\"error\":\"connection to server at"), 9u) << cap.out;
}

TEST(RunMigrations, AppliesPendingFilesInOrderOnce) {
  auto cfg = testsupport::FreshDatabase();
  TempDir dir;
  dir.CopyRepoMigrations();
  const uint64_t base = dir.HighestRepoVersion();
  const auto v = [&](uint64_t n) {
    std::string s = std::to_string(base + n);
    return std::string(6 - std::min<size_t>(6, s.size()), '0') + s;
  };
  dir.Write(v(1) + "_create_things.up.sql",
            "CREATE TABLE mig_things (id int PRIMARY KEY);\n"
            "INSERT INTO mig_things VALUES (1), (2);\n");
  dir.Write(v(1) + "_create_things.down.sql", "DROP TABLE mig_things;");
  dir.Write(v(9) + "_add_name.up.sql",
            "ALTER TABLE mig_things ADD COLUMN name text; UPDATE mig_things SET name = 'x';");
  dir.Write("README.txt", "not a migration");

  Capture cap;
  // Two instances at once: the lock lets one apply, the other finds nothing pending.
  platform::Expected<void> r1, r2;
  std::thread t1([&] { r1 = database::RunMigrations(dir.path.string(), cfg); });
  std::thread t2([&] { r2 = database::RunMigrations(dir.path.string(), cfg); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1) << r1.error().Text();
  ASSERT_TRUE(r2) << r2.error().Text();
  const std::string done = platform::Cat("{\"level\":\"info\",\"version\":", base + 9, ",\"dirty\":false,");
  EXPECT_EQ(cap.Count(done), 2u) << cap.out;
  EXPECT_EQ(State(cfg), (std::pair<int64_t, bool>{static_cast<int64_t>(base + 9), false}));

  // Nothing pending: success with the same version.
  cap.out.clear();
  ASSERT_TRUE(database::RunMigrations(dir.path.string(), cfg));
  EXPECT_EQ(cap.Count(done), 1u) << cap.out;

  auto db = database::NewPostgresDB(cfg);
  ASSERT_TRUE(db);
  auto ctx = platform::Context::Background();
  auto n = (*db)->Pool->QueryRow(*ctx, "SELECT count(*) FROM mig_things WHERE name = 'x'");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->Get<int>(0), 2);
  (*db)->Close();
}

TEST(RunMigrations, FailedFileLeavesTheDatabaseDirty) {
  auto cfg = testsupport::FreshDatabase();
  TempDir dir;
  dir.CopyRepoMigrations();
  const uint64_t bad = dir.HighestRepoVersion() + 1;
  dir.Write(platform::Cat(bad, "_broken.up.sql"),
            "CREATE TABLE mig_partial (id int);\nSELECT no_such_column FROM mig_partial;\n");
  auto r = database::RunMigrations(dir.path.string(), cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to run migrations: ")) << r.error().Text();
  EXPECT_NE(r.error().Text().find("no_such_column"), std::string::npos) << r.error().Text();
  EXPECT_EQ(State(cfg), (std::pair<int64_t, bool>{static_cast<int64_t>(bad), true}));
  EXPECT_FALSE(TableExists(cfg, "mig_partial"));  // the file's own work was rolled back

  auto again = database::RunMigrations(dir.path.string(), cfg);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            platform::Cat("failed to run migrations: Dirty database version ", bad, ". Fix and force version."));
}

TEST(RunMigrations, EmptyDatabaseAndEmptyFolder) {
  auto cfg = testsupport::EmptyDatabase();
  TempDir dir;
  Capture cap;
  ASSERT_TRUE(database::RunMigrations(dir.path.string(), cfg));
  EXPECT_EQ(cap.Count("{\"level\":\"info\",\"version\":0,\"dirty\":false,"), 1u) << cap.out;
  EXPECT_TRUE(TableExists(cfg, "schema_migrations"));

  auto missing = database::RunMigrations((dir.path / "nope").string(), cfg);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("failed to create migrate instance: ")) << missing.error().Text();
}

// A database whose portal accounts already share a phone number in another
// spelling, or a username in another letter case, still migrates: the rows
// keep their text and their access, the oldest of each key stays in the
// unique index so that no further account takes the key, and the log says
// how many were left out.
TEST(RunMigrations, SharedPortalKeysDoNotStopTheMigration) {
  auto cfg = testsupport::EmptyDatabase();
  TempDir before, all;
  all.CopyRepoMigrations();
  for (const auto& e : fs::directory_iterator(fs::path(SOURCE_DIR) / "migrations")) {
    std::string n = e.path().filename().string();
    if (n.ends_with(".up.sql") && std::stoull(n.substr(0, n.find('_'))) < 28)
      fs::copy_file(e.path(), before.path / e.path().filename());
  }
  ASSERT_TRUE(database::RunMigrations(before.path.string(), cfg));

  auto db = database::NewPostgresDB(cfg);
  ASSERT_TRUE(db);
  auto ctx = platform::Context::Background();
  const auto& pool = (*db)->Pool;
  const std::string centre = "00000000-0000-4000-8000-000000000001";
  auto add = [&](const std::string& mrn, const std::string& phone, const std::string& username, int age_days) {
    auto n =
        pool->Exec(*ctx,
                   "INSERT INTO patients (puskesmas_id, medical_record_number, full_name, phone, username, "
                   "portal_enabled, created_at) VALUES ($1, $2, 'Pasien', $3, $4, TRUE, NOW() - $5::int * interval '1 "
                   "day')",
                   centre, mrn, phone, username, age_days);
    ASSERT_TRUE(n) << n.error().Text();
  };
  add("M-1", "085230001111", "RaceUser", 3);
  add("M-2", "+62 852-3000-1111", "raceuser", 2);
  add("M-3", "6285230001111", "Lain", 1);

  Capture cap;
  auto r = database::RunMigrations(all.path.string(), cfg);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(cap.Count("portal accounts share a phone number"), 1u) << cap.out;
  EXPECT_EQ(cap.Count("patients share a username"), 1u) << cap.out;
  EXPECT_EQ(cap.Count("\"message\":\"Database warning\""), 2u) << cap.out;

  // The rows as they were.
  auto rows = pool->Select<std::string>(*ctx, "SELECT phone || '|' || username FROM patients ORDER BY created_at");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows,
            (std::vector<std::string>{"085230001111|RaceUser", "+62 852-3000-1111|raceuser", "6285230001111|Lain"}));
  // No further account takes either key, in whatever spelling.
  auto again = pool->Exec(*ctx,
                          "INSERT INTO patients (puskesmas_id, medical_record_number, full_name, phone, username, "
                          "portal_enabled) VALUES ($1, 'M-4', 'Pasien', '0852 3000 1111', 'baru', TRUE)",
                          centre);
  ASSERT_FALSE(again);
  EXPECT_EQ(platform::db::Constraint(again.error()), "uq_patients_portal_phone_key");
  auto name = pool->Exec(*ctx,
                         "INSERT INTO patients (puskesmas_id, medical_record_number, full_name, phone, username, "
                         "portal_enabled) VALUES ($1, 'M-5', 'Pasien', '081299990000', 'RACEUSER', TRUE)",
                         centre);
  ASSERT_FALSE(name);
  EXPECT_EQ(platform::db::Constraint(name.error()), "uq_patients_username_ci");
  (*db)->Close();
}

}  // namespace
