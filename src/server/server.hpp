#pragma once
// The server object: owns every long-lived object and builds them once.
#include <functional>
#include <memory>

#include "config/config.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"

namespace platform {
class WorkerPool;
}
namespace platform::http {
class Router;
class Server;
}  // namespace platform::http
namespace database {
class PostgresDB;
class RedisDB;
}  // namespace database
namespace validator {
class Validator;
}
namespace middleware {
class RateLimiter;
}
namespace handler::health {
class Handler;
}
// @forward-declarations

namespace server {

class Server {
 public:
  Server(config::Config cfg, std::shared_ptr<database::PostgresDB> db, std::shared_ptr<database::RedisDB> redis);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until SIGINT/SIGTERM or a listener failure.
  platform::Expected<void> Run();

  // For tests: serve on the configured port (0 = any) until StopServing;
  // on_listening gets the bound port.
  platform::Expected<void> Serve(const std::function<void(int)>& on_listening);
  bool StopServing(std::chrono::milliseconds timeout);

  platform::http::Handler RootHandler();
  const config::Config& Config() const { return cfg_; }
  // Tests add routes of their own before the first request.
  platform::http::Router& RouterForTesting() { return *router_; }

 private:
  void initRepositories();
  void initServices();
  void initHandlers();
  void setupMiddleware();
  void setupRoutes();
  // Work to finish before the connections close (queued audit entries).
  void drainBackground();
  void makeListener();

  config::Config cfg_;
  std::unique_ptr<platform::http::Router> router_;
  std::shared_ptr<database::PostgresDB> db_;
  std::shared_ptr<database::RedisDB> redis_;
  std::unique_ptr<validator::Validator> validator_;

  std::unique_ptr<platform::WorkerPool> workers_;
  std::unique_ptr<middleware::RateLimiter> rate_limiter_;
  std::unique_ptr<platform::http::Server> http_;

  // Repositories.
  // @repositories

  // Services.
  // @services

  // Handlers.
  std::unique_ptr<handler::health::Handler> healthHandler_;
  // @handlers
};

std::unique_ptr<Server> NewServer(config::Config cfg, std::shared_ptr<database::PostgresDB> db,
                                  std::shared_ptr<database::RedisDB> redis);

}  // namespace server
