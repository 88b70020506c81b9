#pragma once
// The answers of the probes and of the statistics. Figures named after the Go
// runtime keep their keys and carry this process's nearest figure: threads
// for goroutines, the compiler's version for go_version, 0 for the garbage
// collector this process does not have.
#include <cstdint>
#include <map>
#include <string>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"

namespace area::health {

struct SystemInfo {
  std::string go_version;
  int64_t num_cpu = 0;
  int64_t num_goroutine = 0;
  uint64_t mem_alloc_mb = 0;
};
BOOST_DESCRIBE_STRUCT(SystemInfo, (), (go_version, num_cpu, num_goroutine, mem_alloc_mb))

// GET /health: an envelope when healthy or degraded, the record alone with
// 503 when unhealthy.
struct HealthResponse {
  std::string status;
  std::string timestamp;
  std::string uptime;
  std::string version;
  std::map<std::string, std::string> services;
  SystemInfo system;
};
BOOST_DESCRIBE_STRUCT(HealthResponse, (), (status, timestamp, uptime, version, services, system))

struct StatusData {
  std::string status;
};
BOOST_DESCRIBE_STRUCT(StatusData, (), (status))

struct DatabaseStats {
  int64_t acquired_conns, idle_conns, max_conns, total_conns;
};
BOOST_DESCRIBE_STRUCT(DatabaseStats, (), (acquired_conns, idle_conns, max_conns, total_conns))

struct SystemStats {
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

}  // namespace area::health
