#include "frame/db/postgres.hpp"

#include "platform/clock.hpp"
#include "platform/db/db.hpp"
#include "platform/log/log.hpp"
#include "platform/time.hpp"

namespace database {

namespace db = platform::db;
using namespace std::chrono_literals;

namespace {

// Percent-encodes everything but the unreserved characters of RFC 3986, so
// that any user, password or database name survives the URI.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Connections of the background writers' pool: one for each of the audit
// trail's writers (middleware::AuditQueue::Options::writers).
constexpr int kWriterConns = 4;

db::PoolOptions MainPoolOptions(const config::DatabaseConfig& cfg) {
  db::PoolOptions o;
  // The service's statements read and write through indexes; a cost
  // estimate over a large table can still pass the JIT threshold, and then
  // compiling the plan takes longer than running it.
  o.conninfo = ConnectionString(cfg) + "&options=" + Escape("-c jit=off");
  o.max_open = cfg.MaxOpenConns;
  o.min_idle = cfg.MaxIdleConns;  // fewest connections kept open
  o.max_lifetime = cfg.ConnMaxLifetime;
  o.max_idle_time = cfg.ConnMaxIdleTime;
  o.health_check_period = 30s;
  return o;
}

// The sessions' local zone must put the database's present at the offset
// this process's local time has then, or its local day is not Today(): the
// database may not know the zone's name, or know it otherwise. Else the
// sessions are given that offset (a warning says so), which is right until
// the zone's offset next changes. Fails as the ping does when the database
// cannot answer.
platform::Expected<void> AgreeOnLocalZone(std::shared_ptr<db::Pool>& pool, db::PoolOptions& opts,
                                          const platform::Context& ctx) {
  auto row = pool->QueryRow(ctx,
                            "SELECT current_setting('app.local_zone'), extract(epoch FROM now())::bigint,"
                            " extract(epoch FROM (now() AT TIME ZONE current_setting('app.local_zone'))"
                            " - (now() AT TIME ZONE 'UTC'))::bigint");
  std::string zone = opts.local_zone.empty() ? platform::LocalZoneName() : opts.local_zone;
  if (row && *row && platform::LocalOffset((*row)->Get<int64_t>(1)) == (*row)->Get<int64_t>(2)) return {};
  if (!row && db::SqlState(row.error()).empty()) return platform::Fail(row.error());
  const std::string offset = platform::OffsetZone(platform::LocalOffset(platform::Time::NowUTC().sec));
  auto warn = platform::log::Warn();
  if (!row) warn.Err(row.error());
  warn.Str("zone", zone)
      .Str("offset_zone", offset)
      .Msg("The database reads the local time zone otherwise; its days follow the zone's present offset");
  pool->Close();
  opts.local_zone = offset;
  auto reopened = db::Pool::Open(opts);
  if (!reopened) return platform::Fail(reopened.error());
  pool = std::move(*reopened);
  return {};
}

}  // namespace

std::string ConnectionString(const config::DatabaseConfig& cfg) {
  return platform::Cat("postgres://", Escape(cfg.User), ":", Escape(cfg.Password), "@", Escape(cfg.Host), ":", cfg.Port,
                       "/", Escape(cfg.Name), "?sslmode=", Escape(cfg.SSLMode));
}

platform::Expected<std::shared_ptr<PostgresDB>> NewPostgresDB(const config::DatabaseConfig& cfg) {
  auto bg = platform::Context::Background();
  db::PoolOptions opts = MainPoolOptions(cfg);
  auto pool = db::Pool::Open(opts);
  if (!pool) return platform::Fail(pool.error().Wrap("failed to parse database config"));
  {
    db::ScopedTimeout limit(*bg, 10s);
    auto ping = (*pool)->Ping(limit.ctx());
    if (ping) ping = AgreeOnLocalZone(*pool, opts, limit.ctx());
    if (!ping) {
      (*pool)->Close();
      return platform::Fail(ping.error().Wrap("failed to ping database"));
    }
  }
  platform::log::Info()
      .Str("host", cfg.Host)
      .Int("port", cfg.Port)
      .Str("database", cfg.Name)
      .Int("max_conns", cfg.MaxOpenConns)
      .Msg("PostgreSQL connected successfully");

  auto out = std::make_shared<PostgresDB>();
  out->Pool = std::move(*pool);
  db::PoolOptions writer = opts;
  writer.max_open = kWriterConns;
  writer.min_idle = 1;
  if (auto w = db::Pool::Open(writer); w) {
    out->WriterPool = std::move(*w);
  } else {
    platform::log::Warn().Err(w.error()).Msg("Background writers share the request pool");
  }
  return out;
}

platform::Expected<void> Health(const platform::db::Pool* pool, const platform::Context& ctx) {
  if (!pool) return platform::Fail("closed pool");
  db::ScopedTimeout limit(ctx, 5s);
  return pool->Ping(limit.ctx());
}

PoolStats Stats(const platform::db::Pool* pool) { return pool ? pool->Stats() : PoolStats{}; }

platform::Expected<void> PostgresDB::Health(const platform::Context& ctx) const {
  return database::Health(Pool.get(), ctx);
}

PoolStats PostgresDB::Stats() const { return database::Stats(Pool.get()); }

void PostgresDB::StopSettling() {
  if (WriterPool) WriterPool->StopSettling();
  if (Pool) Pool->StopSettling();
}

void PostgresDB::Close() {
  if (WriterPool) WriterPool->Close();
  if (Pool) Pool->Close();
  platform::log::Info().Msg("PostgreSQL connection closed");
}

}  // namespace database
