/*
 * Asks PostgreSQL and, when a handle was passed in, Redis how they fare, and joins the outcome
 * with figures of the process into the answers. Check grades both peers, Ready looks at PostgreSQL
 * alone, and Stats reads the pool's counters without a health check. They share the two handles
 * and the start time set at construction.
 */
#include "area/health/service.hpp"

#include <utility>

#include "frame/db/postgres.hpp"
#include "frame/db/redis.hpp"
#include "platform/duration.hpp"
#include "platform/runtime_stats.hpp"
#include "platform/time.hpp"

namespace area::health {

namespace {
constexpr uint64_t kMiB = 1024 * 1024;
}  // namespace

// Uptime counts from this construction, on the steady clock, so a change of the system time does
// not move it.
HealthService::HealthService(std::shared_ptr<platform::db::Pool> pool, std::shared_ptr<database::RedisDB> redis)
    : pool_(std::move(pool)), redis_(std::move(redis)), start_time_(std::chrono::steady_clock::now()) {}

HealthResponse HealthService::Check(const platform::Context& ctx) const {
  HealthResponse h;
  h.status = "healthy";
  if (auto ok = database::Health(pool_.get(), ctx); ok) {
    h.services["postgres"] = "healthy";
  } else {
    h.services["postgres"] = "unhealthy: " + ok.error().Text();
    h.status = "unhealthy";
  }
  if (redis_) {
    if (auto ok = redis_->Health(ctx); ok) {
      h.services["redis"] = "healthy";
    } else {
      h.services["redis"] = "unhealthy: " + ok.error().Text();
      // PostgreSQL was graded first and its verdict stands: with both down the status stays
      // unhealthy, and services carries both causes.
      if (h.status != "unhealthy") h.status = "degraded";
    }
  }
  auto rt = platform::ReadRuntimeStats();
  h.timestamp = platform::Time::Now().FormatSeconds();
  h.uptime = platform::FormatDuration(std::chrono::steady_clock::now() - start_time_);
  h.version = "1.0.0";
  h.system.go_version = rt.compiler_version;
  h.system.num_cpu = rt.num_cpu;
  h.system.num_goroutine = rt.num_threads;
  // Whole division rounds down: 1572864 bytes read as 1.
  h.system.mem_alloc_mb = rt.alloc_bytes / kMiB;
  return h;
}

bool HealthService::Ready(const platform::Context& ctx) const { return database::Health(pool_.get(), ctx).has_value(); }

StatsData HealthService::Stats() const {
  auto rt = platform::ReadRuntimeStats();
  auto ps = database::Stats(pool_.get());
  StatsData s;
  // Filled by position, so the order must match the fields of DatabaseStats.
  s.database = {ps.acquired_conns, ps.idle_conns, ps.max_conns, ps.total_conns};
  s.system.gc_pause_total = 0;  // no garbage collector here
  s.system.go_version = rt.compiler_version;
  s.system.mem_alloc_mb = rt.alloc_bytes / kMiB;
  s.system.mem_heap_mb = rt.heap_bytes / kMiB;
  s.system.mem_sys_mb = rt.sys_bytes / kMiB;
  s.system.num_cpu = rt.num_cpu;
  s.system.num_gc = 0;
  s.system.num_goroutine = rt.num_threads;
  s.uptime = platform::FormatDuration(std::chrono::steady_clock::now() - start_time_);
  return s;
}

}  // namespace area::health
