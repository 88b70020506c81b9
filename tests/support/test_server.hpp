#pragma once
// Starts the whole server in-process on a free port against a fresh
// database cloned from the migrated template and the test run's Redis, and
// talks to it over real HTTP.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/config/config.hpp"

namespace database {
class PostgresDB;
class RedisDB;
}  // namespace database
namespace server {
class Server;
}

namespace testsupport {

struct HttpResponse {
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  [[nodiscard]] std::string Header(const std::string& lower_name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string path;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  bool raw_encoding = true;          // no automatic decompression
};

// A minimal HTTP client over libcurl.
HttpResponse Send(int port, const HttpRequest& req);

// A config for tests: secret, free port, test database and Redis.
config::Config TestConfig();

// What the test server makes of Redis at start.
enum class RedisAtStart {
  kNone,      // no Redis handle
  kAnswers,   // the client, once Redis answered (it throws when Redis does not)
  kMayBeDown  // as the server's entry does: the client whether or not Redis answers now
};

class TestServer {
 public:
  // with_redis false runs without a Redis handle. adjust may edit the
  // configuration before the server is built.
  explicit TestServer(bool with_redis = true, const std::function<void(config::Config&)>& adjust = {})
      : TestServer(with_redis ? RedisAtStart::kAnswers : RedisAtStart::kNone, adjust) {}
  TestServer(RedisAtStart redis, const std::function<void(config::Config&)>& adjust);
  ~TestServer();

  int Port() const { return port_; }
  config::Config& Config() { return cfg_; }
  std::shared_ptr<database::PostgresDB> DB() const { return db_; }
  std::shared_ptr<database::RedisDB> Redis() const { return redis_; }
  server::Server& Server() { return *srv_; }
  // Stops the listener gracefully, as a signal would.
  bool Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  HttpResponse Get(const std::string& path, const std::vector<std::string>& headers = {}) const;
  HttpResponse Post(const std::string& path, const std::string& json,
                    const std::vector<std::string>& headers = {}) const;
  HttpResponse Put(const std::string& path, const std::string& json,
                   const std::vector<std::string>& headers = {}) const;
  HttpResponse Delete(const std::string& path, const std::vector<std::string>& headers = {}) const;
  // A request of any method that says its body is JSON, an empty one too.
  HttpResponse Json(const std::string& method, const std::string& path, const std::string& body,
                    std::vector<std::string> headers) const;
  HttpResponse Do(HttpRequest req) const { return Send(port_, req); }

 private:
  config::Config cfg_;
  std::shared_ptr<database::PostgresDB> db_;
  std::shared_ptr<database::RedisDB> redis_;
  std::unique_ptr<server::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace testsupport
