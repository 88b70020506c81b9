#include "frame/server/server.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "frame/audit/repository.hpp"
#include "frame/audit/service.hpp"
#include "frame/db/postgres.hpp"
#include "frame/db/redis.hpp"
#include "frame/kit/area.hpp"
#include "frame/middleware/audit.hpp"
#include "frame/middleware/client_ip.hpp"
#include "frame/middleware/ratelimit.hpp"
#include "frame/server/chain.hpp"
#include "frame/server/listener_rules.hpp"
#include "platform/auth/jwt.hpp"
#include "platform/http/router.hpp"
#include "platform/log/log.hpp"
#include "platform/mail/sender.hpp"
#include "platform/timers.hpp"
#include "platform/worker_pool.hpp"

namespace server {

namespace log = platform::log;
using namespace std::chrono_literals;

Server::Server(config::Config cfg, std::shared_ptr<database::PostgresDB> db, std::shared_ptr<database::RedisDB> redis,
               const kit::AreaList& areas)
    : cfg_(std::move(cfg)),
      router_(std::make_unique<platform::http::Router>()),
      db_(std::move(db)),
      redis_(std::move(redis)) {
  initShared();
  registerAreas(areas);
  setupMiddleware();
  setupRoutes();
}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(config::Config cfg, std::shared_ptr<database::PostgresDB> db,
                                  std::shared_ptr<database::RedisDB> redis, const kit::AreaList& areas) {
  return std::make_unique<Server>(std::move(cfg), std::move(db), std::move(redis), areas);
}

void Server::initShared() {
  emailSender_ = email::NewSender(cfg_.Email);
  auditService_ = audit::NewAuditService(audit::NewAuditRepository(db_->Pool));
  // The queue stores through the writers' pool: at peak every request
  // connection is taken, and the trail must keep up all the same.
  middleware::AuditQueue::Options queue;
  if (cfg_.Server.AuditQueueCapacity > 0) queue.capacity = cfg_.Server.AuditQueueCapacity;
  auditQueue_ = std::make_shared<middleware::AuditQueue>(
      db_->WriterPool ? audit::NewAuditService(audit::NewAuditRepository(db_->WriterPool)) : auditService_, queue);
}

void Server::registerAreas(const kit::AreaList& areas) {
  const kit::Handles handles{cfg_, db_->Pool, redis_, auditService_, emailSender_};
  if (areas.prepare) areas.prepare(*platform::Context::Background(), handles);
  for (const kit::AreaEntry& entry : areas.areas) {
    kit::Area area(table_, handles, entry.name);
    entry.Register(area);
  }
  table_.Seal(/*has_portal_gate=*/true);
  rules_ = std::make_unique<const RouteRules>(table_.Routes());
  middleware::SetPersonalTails(rules_->PersonalTails());
}

void Server::setupMiddleware() {
  // The requests that do not run on a fiber of their I/O thread (HeadClass::
  // on_loop) nor on it (the liveness probe: RunsInline) run on one of these
  // workers; the database pools bound what they do at once.
  size_t workers = static_cast<size_t>(std::max(64, cfg_.Database.MaxOpenConns * 4));
  workers_ = std::make_unique<platform::WorkerPool>(workers);
  timers_ = std::make_unique<platform::Timers>();
  rate_limiter_ = NewRateLimiter(cfg_, redis_, *rules_);
  for (auto& m : GlobalChain(cfg_, *timers_, *rate_limiter_, *rules_)) router_->Use(std::move(m));
}

platform::http::Handler Server::RootHandler() { return router_->AsHandler(); }

namespace {
// One-item queues of the listener outcome and of the first signal.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> listener;  // empty text: closed by shutdown
  std::optional<int> signal;
};
}  // namespace

void Server::makeListener() {
  if (http_) return;
  platform::http::ServerOptions o;
  o.host = cfg_.Server.Host;
  o.port = cfg_.Server.Port;
  o.read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.Server.ReadTimeout);
  o.write_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.Server.WriteTimeout);
  o.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.Server.IdleTimeout);
  // One I/O thread per core: the liveness probe runs on them, and on 8 cores
  // 8 threads served it faster than 3, 4 or 6 with the staff routes no slower.
  o.io_threads = std::max<size_t>(2, std::thread::hardware_concurrency());
  o.max_connections = static_cast<size_t>(std::max(1, cfg_.Server.MaxConnections));
  // One address cannot take every connection; a trusted proxy speaks for
  // many clients and has no such cap.
  o.max_connections_per_ip = static_cast<size_t>(std::max(1, cfg_.Server.MaxConnectionsPerIP));
  auto trusted = std::make_shared<const middleware::TrustedProxies>(cfg_.Server.TrustedProxies);
  o.unlimited_peer = [trusted](const std::string& ip) {
    auto address = middleware::IPAddr::Parse(ip);
    return address && trusted->Contains(*address);
  };

  // The probes have pools of their own, so that they answer while request
  // work queues; password hashing has a lane of its own, fair between client
  // addresses and bounded (hash_lane.hpp), so that logins cannot take every
  // request worker nor one client every login. One thread per two cores
  // (at least two): each hash runs on two, so that more would only slow
  // every hash, and a login's wait is about two hashes. The lane's refusals
  // are answered on the general pool.
  liveWorkers_ = std::make_unique<platform::WorkerPool>(1);
  probeWorkers_ = std::make_unique<platform::WorkerPool>(2);
  hashLane_ = std::make_unique<HashLane>(cfg_, std::max<size_t>(2, std::thread::hardware_concurrency() / 2), trusted,
                                         *workers_, *timers_, *rules_);
  platform::WorkerPool* general = workers_.get();
  platform::WorkerPool* live = liveWorkers_.get();
  platform::WorkerPool* probe = probeWorkers_.get();
  HashLane* hashing = hashLane_.get();
  const RouteRules* rules = rules_.get();
  o.dispatch = [general, live, probe, hashing, rules](const platform::http::Request& req, std::function<void()> task) {
    platform::WorkerPool* pool = general;
    switch (ClassOrLookUp(req, *rules).lane) {
      case Lane::kLive:
        pool = live;
        break;
      case Lane::kProbe:
        pool = probe;
        break;
      case Lane::kHashing:
        return hashing->Dispatch(req, std::move(task));
      case Lane::kGeneral:
        break;
    }
    // A pool that is stopping still answers what is already in progress.
    if (!pool->Submit(task)) task();
  };
  o.run_inline = [rules](const platform::http::Request& req) { return ClassOrLookUp(req, *rules).runs_inline; };
  // A large body goes to the workers: its parsing would hold the I/O thread.
  o.run_on_loop = [rules](const platform::http::Request& req) {
    return RunsOnLoop(ClassOrLookUp(req, *rules), req.body->size());
  };
  // The stall detector names a request by its route's pattern (a path may
  // hold a person's number); by its path only when no route matched.
  o.route_name = [](const platform::http::Request& req) { return RouteNameOf(req); };

  // The upload limit plus room for the multipart framing, on upload routes
  // for a caller with a valid token; 1 MiB elsewhere.
  size_t upload_limit = static_cast<size_t>(std::max(1, cfg_.Storage.MaxSizeMB)) * 1024 * 1024 + kUploadFramingBytes;
  o.max_body_bytes = kSmallBodyBytes;
  auto tokens = std::make_shared<auth::JWTManager>(auth::NewJWTManager(
      {cfg_.JWT.SecretKey, cfg_.JWT.AccessTokenExpiry, cfg_.JWT.RefreshTokenExpiry, cfg_.JWT.Issuer}));
  // The head is classified once, as it arrives: its route, how it runs and,
  // for an upload, whether its token verifies; every step after reads that.
  o.classify = [tokens, rules, issuer = cfg_.JWT.Issuer](platform::http::Request& head) {
    ClassifyRequest(head, *rules, *tokens, issuer);
  };
  o.body_limit = [rules, upload_limit](const platform::http::Request& head) {
    return BodyLimitOf(ClassOrLookUp(head, *rules), upload_limit);
  };
  o.answer_without_body = [rules](const platform::http::Request& head) {
    return AnswerWithoutBody(ClassOrLookUp(head, *rules));
  };
  // Bodies held at once across all connections: 256 MiB, or eight uploads
  // at the limit when that is more; one client holds at most an eighth of
  // it (an upload at the limit fits), its client read as the rate limiter
  // reads it, so that a proxy's clients are told apart, and keyed as the
  // hashing lane keys it (an IPv6 client by its /64), so that one host's
  // many addresses hold one share.
  o.max_buffered_body_bytes = std::max<size_t>(256 * 1024 * 1024, 8 * upload_limit);
  o.max_buffered_body_bytes_per_client = o.max_buffered_body_bytes / 8;
  o.body_holder = [trusted](const platform::http::Request& head) {
    return HashLane::KeyOf(middleware::ClientIP(head, *trusted));
  };
  http_ = std::make_unique<platform::http::Server>(o, RootHandler());
}

platform::Expected<void> Server::Serve(const std::function<void(int)>& on_listening) {
  makeListener();
  std::string err = http_->ListenAndServe(on_listening);
  if (!err.empty()) return platform::Fail(err);
  return {};
}

bool Server::StopServing(std::chrono::milliseconds timeout) {
  if (!http_) return true;
  stopHashing();
  bool ok = shutdownWithin(timeout);
  if (!ok) http_->Close();
  drainBackground();
  return ok;
}

// A cancelled write whose outcome the database has not told yet holds its
// request (and its pool connection) until it does. Shortly before the window
// ends such waits are given up: those requests end with their outcome
// unknown, and are audited so, within the window.
bool Server::shutdownWithin(std::chrono::milliseconds window) {
  struct Stop {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto stop = std::make_shared<Stop>();
  const auto give_up = window - std::min<std::chrono::milliseconds>(window / 4, 5s);
  std::thread settles([stop, give_up, db = db_] {
    std::unique_lock lock(stop->mu);
    if (!stop->cv.wait_for(lock, give_up, [&] { return stop->done; }) && db) db->StopSettling();
  });
  const bool ok = http_->Shutdown(window);
  {
    std::lock_guard lock(stop->mu);
    stop->done = true;
  }
  stop->cv.notify_all();
  settles.join();
  return ok;
}

HashLane::Figures Server::HashingLane() const { return hashLane_ ? hashLane_->Count() : HashLane::Figures{}; }
size_t Server::HeldBodyBytes() const { return http_ ? http_->HeldBodyBytes() : 0; }

// The waiting logins would otherwise hold their connections, and so the
// stop, for as long as their hashes take; the ones in progress finish.
void Server::stopHashing() {
  if (hashLane_) hashLane_->Stop();
}

void Server::drainBackground() {
  // Handlers that outlived their answer (504) record when they return: let
  // them finish, then store what the areas and the audit trail still queue.
  stopHashing();
  if (workers_) workers_->Stop();
  if (probeWorkers_) probeWorkers_->Stop();
  if (liveWorkers_) liveWorkers_->Stop();
  table_.Drain();
  if (auditQueue_) auditQueue_->Drain();
}

platform::Expected<void> Server::Run() {
  std::string addr = cfg_.Server.Host + ":" + std::to_string(cfg_.Server.Port);
  auto outcome = std::make_shared<Outcome>();

  // SIGINT and SIGTERM are blocked in every thread (the entry blocks them
  // first); this thread takes the first one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread signals([outcome, set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    std::lock_guard lock(outcome->mu);
    if (!outcome->signal) outcome->signal = sig;
    outcome->cv.notify_all();
  });
  signals.detach();

  makeListener();
  std::thread listener([this, outcome, addr] {
    log::Info().Str("addr", addr).Str("env", cfg_.App.Environment).Msg("Starting HTTP server");
    auto res = Serve({});
    std::lock_guard lock(outcome->mu);
    outcome->listener = res ? std::string() : res.error().Text();
    outcome->cv.notify_all();
  });

  std::unique_lock lock(outcome->mu);
  outcome->cv.wait(lock, [&] { return outcome->listener.has_value() || outcome->signal.has_value(); });
  if (outcome->listener && !outcome->signal) {
    std::string err = *outcome->listener;
    lock.unlock();
    listener.join();
    if (!err.empty()) return platform::Fail(platform::Error(err).Wrap("server error"));
    return {};
  }
  int sig = *outcome->signal;
  lock.unlock();
  log::Info().Str("signal", sig == SIGINT ? "interrupt" : "terminated").Msg("Shutdown signal received");
  stopHashing();
  bool ok = http_ ? shutdownWithin(30s) : true;
  if (!ok) {
    log::Error().Err("context deadline exceeded").Msg("Graceful shutdown failed, forcing shutdown");
    http_->Close();
  }
  listener.join();
  drainBackground();
  log::Info().Msg("Server stopped gracefully");
  return {};
}

}  // namespace server
