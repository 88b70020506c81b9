#pragma once
#include <memory>

#include "frame/config/config.hpp"
#include "platform/context.hpp"
#include "platform/db/stats.hpp"
#include "platform/error.hpp"

namespace platform::db {
class Pool;
}

namespace database {

using PoolStats = platform::db::PoolStats;

// The PostgreSQL handle: the pool every repository uses, and a small one of
// the background writers (the audit trail), whose connections are their own
// so that at peak they never queue behind requests for one.
class PostgresDB {
 public:
  std::shared_ptr<platform::db::Pool> Pool;
  // May be null (a handle built without it): the writers then use Pool.
  std::shared_ptr<platform::db::Pool> WriterPool;

  platform::Expected<void> Health(const platform::Context& ctx) const;
  PoolStats Stats() const;
  // Ends the waits of both pools for the outcome of cancelled writes
  // (platform::db::Pool::StopSettling): for the server's shutdown, once its
  // graceful window is over and before the fibers still running are given
  // up on. Close does it too.
  void StopSettling();
  void Close();
};

// The health probe of a pool: a ping within 5 s (a failure when there is no pool).
platform::Expected<void> Health(const platform::db::Pool* pool, const platform::Context& ctx);
// The pool's figures (all zero when there is no pool).
PoolStats Stats(const platform::db::Pool* pool);

// Opens the pool and pings through it within 10 s.
platform::Expected<std::shared_ptr<PostgresDB>> NewPostgresDB(const config::DatabaseConfig& cfg);
// Applies every pending migration of dir ("migrations" when empty).
platform::Expected<void> RunMigrations(const std::string& dir, const config::DatabaseConfig& cfg);
// postgres://user:password@host:port/name?sslmode=..., values percent-encoded.
std::string ConnectionString(const config::DatabaseConfig& cfg);

}  // namespace database
