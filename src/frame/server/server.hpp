#pragma once
// The server object: owns the shared handles and the long-lived objects of
// the frame, builds the route frame and lets every area of the list it is
// handed (the entry's, src/cmd/api/areas.cpp) register its routes.
#include <functional>
#include <memory>
#include <vector>

#include "frame/config/config.hpp"
#include "frame/kit/area.hpp"
#include "frame/server/hash_lane.hpp"
#include "frame/server/work_gate.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"

namespace platform {
class WorkerPool;
class Timers;
}  // namespace platform
namespace platform::http {
class Router;
class Server;
}  // namespace platform::http
namespace database {
class PostgresDB;
class RedisDB;
}  // namespace database
namespace middleware {
class RateLimiter;
class AuditQueue;
}  // namespace middleware
namespace audit {
class AuditService;
}
namespace email {
class Sender;
}

namespace server {

class RouteRules;

class Server {
 public:
  // Prepares the areas of `areas`, lets them register their routes and
  // builds the frame around them.
  Server(config::Config cfg, std::shared_ptr<database::PostgresDB> db, std::shared_ptr<database::RedisDB> redis,
         const kit::AreaList& areas);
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
  // Every route the areas registered: method, path, permission code, group.
  const std::vector<kit::RouteInfo>& Routes() const { return table_.Routes(); }
  // How the routes run, as they declare it (the listener's and the chain's
  // lookups).
  const RouteRules& Rules() const { return *rules_; }
  // The requests of the password hashing lane: waiting, run, answered unrun
  // (zero before the listener is made).
  HashLane::Figures HashingLane() const;
  // The request body bytes the listener holds at once (zero before it is made).
  size_t HeldBodyBytes() const;
  // The gate of the bounded routes' work (Route::Bounded).
  WorkGate& BoundedWork() { return *workGate_; }

 private:
  void initShared();
  void registerAreas(const kit::AreaList& areas);
  void setupMiddleware();
  void setupRoutes();
  // Answers the logins still waiting (503) before the listener stops.
  void stopHashing();
  // Work to finish before the connections close (queued audit entries).
  void drainBackground();
  // The listener's graceful stop within `window`, with the waits for the
  // outcome of cancelled writes given up shortly before it ends.
  bool shutdownWithin(std::chrono::milliseconds window);
  void makeListener();

  config::Config cfg_;
  // How the routes run, read from the route table once it is sealed; the
  // listener, the chain and the hashing lane look up in it, so it goes last.
  std::unique_ptr<const RouteRules> rules_;
  std::unique_ptr<platform::http::Router> router_;
  std::shared_ptr<database::PostgresDB> db_;
  std::shared_ptr<database::RedisDB> redis_;

  std::unique_ptr<platform::WorkerPool> workers_;
  // The listener's other pools: the liveness probe, the other probes; and
  // the lane of the routes that hash passwords.
  std::unique_ptr<platform::WorkerPool> liveWorkers_, probeWorkers_;
  std::unique_ptr<platform::Timers> timers_;
  // Declared after the general pool and the timers, which it uses.
  std::unique_ptr<HashLane> hashLane_;
  // Held by the handlers of the bounded routes too.
  std::shared_ptr<WorkGate> workGate_;
  std::unique_ptr<middleware::RateLimiter> rate_limiter_;
  std::unique_ptr<platform::http::Server> http_;

  // The audit trail and the staff recorder's entries on their way to it.
  std::shared_ptr<audit::AuditService> auditService_;
  std::shared_ptr<middleware::AuditQueue> auditQueue_;
  // The one mail sender, shared by the staff account flows and the patient portal.
  std::shared_ptr<email::Sender> emailSender_;
  // The routes of every area.
  kit::Table table_;
};

std::unique_ptr<Server> NewServer(config::Config cfg, std::shared_ptr<database::PostgresDB> db,
                                  std::shared_ptr<database::RedisDB> redis, const kit::AreaList& areas);

}  // namespace server
