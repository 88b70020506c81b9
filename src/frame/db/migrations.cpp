// The migration runner. Files are NNNNNN_name.up.sql in one folder, applied
// in the order of their numbers; the state is one row of schema_migrations
// (version, dirty), the format other migration tools keep, so the files and
// databases stay portable. Each file runs in its own transaction; dirty is
// set (and committed) before it and cleared in the same transaction, so a
// failed file leaves the database marked dirty at that version until someone
// looks at it. A session advisory lock keeps two instances from migrating at
// the same time. Files must not hold their own BEGIN/COMMIT or statements
// that cannot run inside a transaction (CREATE INDEX CONCURRENTLY).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/log/log.hpp"

namespace database {

namespace db = platform::db;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxAttempts = 10;
// Key of the advisory lock (locks are per database): "migrate" in ASCII.
constexpr int64_t kLockKey = 0x6d696772617465;

struct MigrationFile {
  uint64_t version = 0;
  std::string name;
  std::filesystem::path path;
};

// NNN_title.up.sql; anything else in the folder (down files included) is not ours.
std::optional<uint64_t> VersionOf(const std::string& file) {
  if (!file.ends_with(".up.sql")) return std::nullopt;
  size_t i = 0;
  while (i < file.size() && file[i] >= '0' && file[i] <= '9') ++i;
  if (i == 0 || i >= file.size() || file[i] != '_') return std::nullopt;
  uint64_t v = 0;
  if (!db::detail::ParseUint64(std::string_view(file).substr(0, i), v)) return std::nullopt;
  return v;
}

platform::Expected<std::vector<MigrationFile>> ReadFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return platform::Fail(platform::Cat("open ", dir, ": ", ec.message()));
  std::vector<MigrationFile> files;
  for (const auto& entry : it) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    auto v = VersionOf(name);
    if (!v) continue;
    files.push_back({*v, name, entry.path()});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i].version == files[i - 1].version)
      return platform::Fail(platform::Cat("duplicate migration file: ", files[i].name));
  }
  return files;
}

platform::Expected<std::string> ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Fail(platform::Cat("open ", path.string(), ": cannot read"));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct VersionState {
  uint64_t version = 0;  // 0: nothing applied yet
  bool dirty = false;
};

platform::Expected<VersionState> ReadVersion(const db::Conn& conn, const platform::Context& ctx) {
  auto row = conn.QueryRow(ctx, "SELECT version, dirty FROM schema_migrations LIMIT 1");
  if (!row) return std::unexpected(row.error());
  VersionState st;
  if (*row) {
    int64_t v = 0;
    if (auto scan = (*row)->Scan(v, st.dirty); !scan) return std::unexpected(scan.error());
    st.version = static_cast<uint64_t>(v);
  }
  return st;
}

platform::Expected<void> SetVersion(const db::Conn& conn, const platform::Context& ctx, uint64_t version, bool dirty) {
  return conn.ExecScript(ctx, platform::Cat("BEGIN; DELETE FROM schema_migrations; "
                                            "INSERT INTO schema_migrations (version, dirty) VALUES (",
                                            version, ", ", dirty ? "true" : "false", "); COMMIT;"));
}

platform::Expected<void> ApplyOne(const db::Conn& conn, const platform::Context& ctx, const MigrationFile& f) {
  auto body = ReadText(f.path);
  if (!body) return std::unexpected(body.error());
  if (auto r = SetVersion(conn, ctx, f.version, true); !r) return r;
  auto run = [&]() -> platform::Expected<void> {
    if (auto r = conn.ExecScript(ctx, "BEGIN"); !r) return r;
    if (auto r = conn.ExecScript(ctx, *body); !r) return r;
    if (auto r = conn.ExecScript(ctx, "UPDATE schema_migrations SET dirty = false"); !r) return r;
    return conn.ExecScript(ctx, "COMMIT");
  }();
  if (!run) {
    (void)conn.ExecScript(ctx, "ROLLBACK");
    return platform::Fail(run.error().Wrap(platform::Cat("migration ", f.name, " failed")));
  }
  return {};
}

// Everything after the ping, on the one migration connection.
platform::Expected<VersionState> Migrate(const db::Conn& conn, const platform::Context& ctx, const std::string& dir) {
  // The driver: lock, then make sure the state table exists.
  if (auto r = conn.Exec(ctx, "SELECT pg_advisory_lock($1::bigint)", kLockKey); !r)
    return platform::Fail(r.error().Wrap("failed to create postgres driver"));
  if (auto r = conn.ExecScript(ctx,
                               "CREATE TABLE IF NOT EXISTS schema_migrations "
                               "(version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)");
      !r)
    return platform::Fail(r.error().Wrap("failed to create postgres driver"));

  // The runner and its source folder.
  auto files = ReadFolder(dir);
  if (!files) return platform::Fail(files.error().Wrap("failed to create migrate instance"));

  auto up = [&]() -> platform::Expected<void> {
    auto st = ReadVersion(conn, ctx);
    if (!st) return std::unexpected(st.error());
    if (st->dirty)
      return platform::Fail(platform::Cat("Dirty database version ", st->version, ". Fix and force version."));
    if (st->version > 0 &&
        std::none_of(files->begin(), files->end(), [&](const auto& f) { return f.version == st->version; }))
      return platform::Fail(platform::Cat("no migration found for version ", st->version));
    for (const auto& f : *files) {
      if (f.version <= st->version) continue;
      if (auto r = ApplyOne(conn, ctx, f); !r) return r;
    }
    return {};
  }();
  if (!up) return platform::Fail(up.error().Wrap("failed to run migrations"));

  auto st = ReadVersion(conn, ctx);
  if (!st) return platform::Fail(st.error().Wrap("failed to get migration version"));
  (void)conn.Exec(ctx, "SELECT pg_advisory_unlock($1::bigint)", kLockKey);
  return *st;
}

}  // namespace

platform::Expected<void> RunMigrations(const std::string& dir_in, const config::DatabaseConfig& cfg) {
  const std::string dir = dir_in.empty() ? std::string("migrations") : dir_in;
  db::PoolOptions opts;
  opts.conninfo = ConnectionString(cfg);
  opts.max_open = 1;
  opts.statement_cache_size = 0;
  auto pool = db::Pool::Open(opts);
  if (!pool) return platform::Fail(pool.error().Wrap("failed to open database"));
  auto ctx = platform::Context::Background();

  std::optional<db::Conn> conn;
  for (int attempt = 1;; ++attempt) {
    auto c = (*pool)->Acquire(*ctx);
    platform::Expected<void> ping = c ? c->Ping(*ctx) : platform::Expected<void>(std::unexpected(c.error()));
    if (ping) {
      conn.emplace(std::move(*c));
      break;
    }
    if (c) c->Release();
    if (attempt == kMaxAttempts) {
      (*pool)->Close();
      return platform::Fail(ping.error().Wrap(platform::Cat("database not ready after ", kMaxAttempts, " attempts")));
    }
    platform::log::Warn()
        .Err(ping.error())
        .Int("attempt", attempt)
        .Int("max", kMaxAttempts)
        .Msg("Database not ready, retrying migration...");
    std::this_thread::sleep_for(2s);
  }

  auto result = Migrate(*conn, *ctx, dir);
  conn.reset();
  (*pool)->Close();
  if (!result) return std::unexpected(result.error());
  platform::log::Info()
      .Uint("version", result->version)
      .Bool("dirty", result->dirty)
      .Msg("Database migrations completed");
  return {};
}

}  // namespace database
