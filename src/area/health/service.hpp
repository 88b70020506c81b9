#pragma once
// The state of the process and of its peers: PostgreSQL, and Redis when it
// was reachable at start-up.
#include <chrono>
#include <memory>

#include "area/health/records.hpp"
#include "platform/context.hpp"

namespace database {
class RedisDB;
}  // namespace database
namespace platform::db {
class Pool;
}

namespace area::health {

class HealthService {
 public:
  HealthService(std::shared_ptr<platform::db::Pool> pool, std::shared_ptr<database::RedisDB> redis);

  // Unhealthy when PostgreSQL fails, degraded when only Redis does; each
  // failing peer with its cause.
  [[nodiscard]] HealthResponse Check(const platform::Context& ctx) const;
  // Whether PostgreSQL answers.
  [[nodiscard]] bool Ready(const platform::Context& ctx) const;
  [[nodiscard]] StatsData Stats() const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
  std::shared_ptr<database::RedisDB> redis_;
  std::chrono::steady_clock::time_point start_time_;
};

}  // namespace area::health
