#pragma once
#include <memory>

#include "config/config.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::db {
class Pool;
}

namespace database {

struct PoolStats {
  int64_t total_conns = 0;
  int64_t acquired_conns = 0;
  int64_t idle_conns = 0;
  int64_t max_conns = 0;
};

// The PostgreSQL handle: the pool every repository uses and the second pool
// that the emergency, inpatient and radiology repositories use.
class PostgresDB {
 public:
  std::shared_ptr<platform::db::Pool> Pool;
  std::shared_ptr<platform::db::Pool> ORM;

  platform::Expected<void> Health(const platform::Context& ctx) const;
  PoolStats Stats() const;
  void Close();
};

// Opens both pools and pings through the first within 10 s.
platform::Expected<std::shared_ptr<PostgresDB>> NewPostgresDB(const config::DatabaseConfig& cfg);
// Applies every pending migration of dir ("migrations" when empty).
platform::Expected<void> RunMigrations(const std::string& dir, const config::DatabaseConfig& cfg);
// postgres://user:password@host:port/name?sslmode=..., values percent-encoded.
std::string ConnectionString(const config::DatabaseConfig& cfg);

}  // namespace database
