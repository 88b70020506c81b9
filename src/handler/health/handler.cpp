/*
 * Reports the state of the process at four depths. Live touches no dependency, Ready asks
 * Postgres, Health asks Postgres and Redis and adds runtime figures, and Stats gives pool and
 * memory numbers without a health check. Only a Postgres failure makes Health or Ready answer 503.
 */
#include "handler/health/handler.hpp"

#include "database/postgres.hpp"
#include "database/redis.hpp"
#include "pkg/response/response.hpp"
#include "platform/duration.hpp"
#include "platform/runtime_stats.hpp"
#include "platform/time.hpp"

namespace handler::health {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {
struct StatusData {
  std::string status;
};
// Boost.Describe knows only the members named here, so a new field has to be added to this list
// too.
BOOST_DESCRIBE_STRUCT(StatusData, (), (status))

struct DatabaseStats {
  int64_t acquired_conns, idle_conns, max_conns, total_conns;
};
BOOST_DESCRIBE_STRUCT(DatabaseStats, (), (acquired_conns, idle_conns, max_conns, total_conns))

struct SystemStats {
  // The numbers here have no default values, so Stats has to set each of them.
  uint64_t gc_pause_total;
  std::string go_version;
  uint64_t mem_alloc_mb, mem_heap_mb, mem_sys_mb;
  int64_t num_cpu;
  uint64_t num_gc;
  int64_t num_goroutine;
};
BOOST_DESCRIBE_STRUCT(SystemStats, (),
                      (gc_pause_total, go_version, mem_alloc_mb, mem_heap_mb, mem_sys_mb, num_cpu, num_gc,
                       num_goroutine))

struct StatsData {
  DatabaseStats database;
  SystemStats system;
  std::string uptime;
};
BOOST_DESCRIBE_STRUCT(StatsData, (), (database, system, uptime))

constexpr uint64_t kMiB = 1024 * 1024;
}  // namespace

// Uptime counts from this construction, on the steady clock, so setting the system clock does not
// change it.
Handler::Handler(std::shared_ptr<database::PostgresDB> db, std::shared_ptr<database::RedisDB> redis)
    : db_(std::move(db)), redis_(std::move(redis)), start_time_(std::chrono::steady_clock::now()) {}

void Handler::Health(ResponseWriter& w, Request& r) {
  HealthResponse h;
  h.status = "healthy";
  if (auto ok = db_->Health(r.Ctx()); ok) {
    h.services["postgres"] = "healthy";
  } else {
    h.services["postgres"] = "unhealthy: " + ok.error().Text();
    h.status = "unhealthy";
  }
  // Without a Redis client the entry is left out and the status is not lowered.
  if (redis_) {
    if (auto ok = redis_->Health(r.Ctx()); ok) {
      h.services["redis"] = "healthy";
    } else {
      h.services["redis"] = "unhealthy: " + ok.error().Text();
      // Redis alone failing gives "degraded" with a 200; if Postgres failed too, "unhealthy" must
      // stay, as it selects the 503 below.
      if (h.status != "unhealthy") h.status = "degraded";
    }
  }
  auto rt = platform::ReadRuntimeStats();
  h.timestamp = platform::Time::Now().FormatSeconds();
  h.uptime = platform::FormatDuration(std::chrono::steady_clock::now() - start_time_);
  h.version = "1.0.0";
  // go_version carries the compiler's version, and num_goroutine below the number of threads.
  h.system.go_version = rt.compiler_version;
  h.system.num_cpu = rt.num_cpu;
  h.system.num_goroutine = rt.num_threads;
  // Integer division rounds down: 1.5 MiB is reported as 1.
  h.system.mem_alloc_mb = rt.alloc_bytes / kMiB;
  if (h.status == "unhealthy") {
    // Sent only now, so that a failing answer carries the same details as a good one.
    response::JSON(w, 503, h);
    return;
  }
  response::OK(w, "Service is healthy", h);
}

void Handler::Ready(ResponseWriter& w, Request& r) {
  // Redis is not asked: its outage leaves the service ready.
  if (!db_->Health(r.Ctx())) {
    response::ServiceUnavailable(w, "Database is not ready");
    return;
  }
  response::OK(w, "Service is ready", StatusData{"ready"});
}

void Handler::Live(ResponseWriter& w, Request&) { response::OK(w, "Service is alive", StatusData{"alive"}); }

void Handler::Stats(ResponseWriter& w, Request&) {
  auto rt = platform::ReadRuntimeStats();
  auto ps = db_->Stats();
  StatsData s;
  // Filled by position; all four are int64_t, so a swapped pair would go unnoticed.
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
  response::OK(w, "Service statistics", s);
}

}  // namespace handler::health
