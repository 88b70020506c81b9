/*
 * Gives a test a database of its own by cloning a migrated template on the server the environment
 * names. FreshDatabase derives the template's name from the migration files; CloneFrom, holding an
 * advisory lock on the postgres database, builds that template if it is missing and creates the
 * clone from it. EmptyDatabase takes the same path but clones template0. The names of the clones
 * gather in a process-wide list, which an exit handler drops. Failures are thrown as
 * std::runtime_error, except in that cleanup, which swallows them.
 */
#include "support/db_support.hpp"

#include <libpq-fe.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/uuid.hpp"

#ifndef SOURCE_DIR
#error "SOURCE_DIR must name the source tree"
#endif

namespace testsupport {

namespace db = platform::db;
using namespace std::chrono_literals;

namespace {

// Key of the advisory lock on the postgres database that serialises template
// building and cloning between test processes.
constexpr int64_t kTemplateLockKey = 0x74706c6c6f636b;

// A variable that is set but empty counts as unset.
std::string Env(const char* key, const char* def) {
  const char* v = std::getenv(key);
  return v && *v ? std::string(v) : std::string(def);
}

int RequiredPort(const char* key) {
  const char* v = std::getenv(key);
  if (!v || !*v)
    throw std::runtime_error(std::string(key) +
                             " is not set: run `bash scripts/services start && source .services.env` first");
  return std::atoi(v);
}

// Database names cannot be sent as $1 parameters, so they are spliced into the statement as quoted
// identifiers; an inner quote is doubled, a"b becoming "a""b".
std::string Quote(const std::string& ident) {
  std::string out = "\"";
  for (char c : ident) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string HexDigest(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xA7 gives "a7".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string MigrationsDir() { return std::string(SOURCE_DIR) + "/migrations"; }

// Databases made by this process, dropped at exit. Never freed: the exit
// handler may run after static objects are gone.
std::mutex& CreatedMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<std::string>& Created() {
  static auto* v = new std::vector<std::string>;
  return *v;
}

void DropCreated() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(CreatedMutex());
    // Swapped out so that the drops below run without holding the lock.
    names.swap(Created());
  }
  if (names.empty()) return;
  config::DatabaseConfig cfg;
  try {
    cfg = DatabaseConfig();
  } catch (...) {
    // An exception that left an exit handler would end the process through std::terminate.
    return;
  }
  PGconn* pg = PQconnectdb(database::ConnectionString(cfg).c_str());
  if (PQstatus(pg) == CONNECTION_OK) {
    for (const auto& name : names) {
      // FORCE ends the sessions still open on the database, which would otherwise make the drop
      // fail.
      PGresult* r = PQexec(pg, ("DROP DATABASE IF EXISTS " + Quote(name) + " WITH (FORCE)").c_str());
      PQclear(r);
    }
  }
  PQfinish(pg);
}

void Remember(const std::string& name) {
  static std::once_flag once;
  // Registered with the first name, so a process that makes no database connects to nothing at
  // exit.
  std::call_once(once, [] { std::atexit(DropCreated); });
  std::lock_guard lk(CreatedMutex());
  Created().push_back(name);
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The pid separates test processes and the counter the calls within one: "test_" as the third
  // name in process 4711 starts with test_4711_3_.
  return prefix + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" +
         platform::Uuid::New().String().substr(0, 8);
}

template <class T>
T Must(platform::Expected<T> r, const std::string& what) {
  // Puts `what` in front of the error's text; a void result is only checked.
  if (!r) throw std::runtime_error(what + ": " + r.error().Text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs f on one connection to the postgres database while holding the lock.
template <class F>
void WithTemplateLock(F&& f) {
  db::PoolOptions opts;
  opts.conninfo = database::ConnectionString(DatabaseConfig());
  // The advisory lock belongs to the session that took it, so locking, f and unlocking must share
  // one connection.
  opts.max_open = 1;
  opts.statement_cache_size = 0;
  auto pool = Must(db::Pool::Open(opts), "test database pool");
  auto ctx = platform::Context::Background();
  {
    auto conn = Must((*pool).Acquire(*ctx), "connect to the test server");
    Must(conn.Exec(*ctx, "SELECT pg_advisory_lock($1::bigint)", kTemplateLockKey), "template lock");
    f(conn, *ctx);
    (void)conn.Exec(*ctx, "SELECT pg_advisory_unlock($1::bigint)", kTemplateLockKey);
  }
  pool->Close();
}

bool DatabaseExists(const db::Conn& conn, const platform::Context& ctx, const std::string& name) {
  auto row = Must(conn.QueryRow(ctx, "SELECT 1 FROM pg_database WHERE datname = $1", name), "read databases");
  // A failed query has thrown by now, so an empty row means just that there is no such database.
  return row.has_value();
}

// Builds the template when the current migration set has none yet; drops
// templates of earlier sets.
void EnsureTemplate(const db::Conn& conn, const platform::Context& ctx, const std::string& tpl) {
  if (DatabaseExists(conn, ctx, tpl)) return;
  // Built under another name and renamed last, so that the template's own name appears only once
  // the migrations are in. A process that dies halfway leaves a tplbuild_ database, which
  // DatabaseExists does not take for the template.
  std::string building = UniqueName("tplbuild_");
  Must(conn.ExecScript(ctx, "CREATE DATABASE " + Quote(building)), "create template database");
  config::DatabaseConfig cfg = DatabaseConfig();
  cfg.Name = building;
  auto migrated = database::RunMigrations(MigrationsDir(), cfg);
  if (!migrated) {
    (void)conn.ExecScript(ctx, "DROP DATABASE IF EXISTS " + Quote(building) + " WITH (FORCE)");
    throw std::runtime_error("migrate template database: " + migrated.error().Text());
  }
  // PostgreSQL refuses to rename a database that has open sessions, so the migration run must have
  // closed its own by now.
  Must(conn.ExecScript(ctx, "ALTER DATABASE " + Quote(building) + " RENAME TO " + Quote(tpl)), "rename template");
  // The escaped underscore matches only itself: tpl_ names of other migration sets are listed,
  // tplbuild_ names are not.
  auto old = Must(conn.Select<std::string>(ctx,
                                           "SELECT datname FROM pg_database WHERE datname LIKE 'tpl\\_%' "
                                           "AND datname <> $1",
                                           tpl),
                  "list old templates");
  // A failed drop is ignored, as the new template is already usable; the next build tries the old
  // ones again.
  for (const auto& name : old) (void)conn.ExecScript(ctx, "DROP DATABASE IF EXISTS " + Quote(name) + " WITH (FORCE)");
}

config::DatabaseConfig CloneFrom(const std::string* tpl, const std::string& prefix) {
  std::string name = UniqueName(prefix);
  WithTemplateLock([&](const db::Conn& conn, const platform::Context& ctx) {
    std::string sql = "CREATE DATABASE " + Quote(name);
    if (tpl) {
      // Building and cloning share one hold of the lock. Between the two, a process with another
      // migration set could otherwise drop this template as an old one.
      EnsureTemplate(conn, ctx, *tpl);
      sql += " TEMPLATE " + Quote(*tpl);
    } else {
      // template0 is PostgreSQL's pristine database; the default, template1, may carry local
      // additions.
      sql += " TEMPLATE template0";
    }
    Must(conn.ExecScript(ctx, sql), "create test database");
  });
  // Reached only when the database was created, so the exit handler gets no name that failed.
  Remember(name);
  config::DatabaseConfig cfg = DatabaseConfig();
  cfg.Name = name;
  return cfg;
}

}  // namespace

config::DatabaseConfig TestDatabase(std::string host, int port, std::string user, std::string password,
                                    std::string name) {
  config::DatabaseConfig c;
  c.Host = std::move(host);
  c.Port = port;
  c.User = std::move(user);
  c.Password = std::move(password);
  c.Name = std::move(name);
  c.SSLMode = "disable";
  c.MaxOpenConns = 10;
  c.MaxIdleConns = 2;
  c.ConnMaxLifetime = 15min;
  c.ConnMaxIdleTime = 5min;
  return c;
}

config::DatabaseConfig DatabaseConfig() {
  // The postgres database serves for administration; callers that want another copy these settings
  // and replace Name.
  return TestDatabase(Env("DB_HOST", "127.0.0.1"), RequiredPort("DB_PORT"), Env("DB_USER", "postgres"),
                      Env("DB_PASSWORD", ""), "postgres");
}

config::RedisConfig RedisConfig() {
  config::RedisConfig c;
  c.Host = Env("REDIS_HOST", "127.0.0.1");
  c.Port = RequiredPort("REDIS_PORT");
  c.Password = Env("REDIS_PASSWORD", "");
  c.DB = 0;
  return c;
}

std::string TemplateName() {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(MigrationsDir(), ec)) {
    if (!e.is_regular_file(ec)) continue;
    auto mtime = fs::last_write_time(e.path(), ec).time_since_epoch();
    // Size and time stand in for the content, which is not read: touching a file without changing
    // it also gives a new name, and so a new template.
    lines.push_back(e.path().filename().string() + ":" + std::to_string(e.file_size(ec)) + ":" +
                    std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(mtime).count()));
  }
  // The directory is read in no fixed order; without sorting, the same files could give different
  // digests.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // 16 hex digits keep the name at 20 characters, well within PostgreSQL's 63 bytes for an
  // identifier.
  return "tpl_" + HexDigest(all).substr(0, 16);
}

config::DatabaseConfig FreshDatabase() {
  const std::string tpl = TemplateName();
  return CloneFrom(&tpl, "test_");
}

config::DatabaseConfig EmptyDatabase() { return CloneFrom(nullptr, "empty_"); }

}  // namespace testsupport
