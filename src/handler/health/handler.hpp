/*
 * Declares the health probes' handler and the body that Health answers with. The handler shares
 * the database clients with their other owners and keeps its start time for the uptime.
 */
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "platform/http/http.hpp"
#include "platform/json/types.hpp"
#include "platform/describe.hpp"

namespace database {
// Declarations suffice, as this header holds the clients only through shared_ptr.
class PostgresDB;
class RedisDB;
}  // namespace database

namespace handler::health {

struct SystemInfo {
  std::string go_version;
  int64_t num_cpu = 0;
  int64_t num_goroutine = 0;
  uint64_t mem_alloc_mb = 0;
};
BOOST_DESCRIBE_STRUCT(SystemInfo, (), (go_version, num_cpu, num_goroutine, mem_alloc_mb))

struct HealthResponse {
  // One of "healthy", "degraded" or "unhealthy".
  std::string status;
  std::string timestamp;
  std::string uptime;
  std::string version;
  // Keyed by service name; the value is "healthy" or "unhealthy: " with the error's text.
  std::map<std::string, std::string> services;
  SystemInfo system;
};
BOOST_DESCRIBE_STRUCT(HealthResponse, (), (status, timestamp, uptime, version, services, system))

class Handler {
 public:
  Handler(std::shared_ptr<database::PostgresDB> db, std::shared_ptr<database::RedisDB> redis);
  void Health(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Ready(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Live(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Stats(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  // Must not be null: the probes use it unchecked, whereas redis_ may be null.
  std::shared_ptr<database::PostgresDB> db_;
  std::shared_ptr<database::RedisDB> redis_;
  std::chrono::steady_clock::time_point start_time_;
};

}  // namespace handler::health
