#pragma once
// The audit recorder of the staff routes: one entry per answered request,
// handed to a bounded queue that one writer task stores in batches, so the
// request never waits for the database.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame/audit/audit_log.hpp"
#include "frame/middleware/client_ip.hpp"
#include "platform/context.hpp"
#include "platform/http/http.hpp"
#include "platform/uuid.hpp"

namespace audit {
class AuditService;
}

namespace middleware {

// Entries waiting to be stored, and the one thread that stores them.
//
// A batch the database refuses falls back to one statement per entry, so a
// bad entry costs only itself. A batch that fails because the database cannot
// be reached (a restart, a lost connection) is kept and tried again, after
// retry_initial and then twice as long each time up to retry_max, until the
// database is back; meanwhile new entries keep queueing up to capacity.
// Drain stores what is queued but waits at most drain_timeout for it; what is
// still unstored then is logged as lost.
class AuditQueue {
 public:
  struct Options {
    size_t capacity = 10000;  // entries held at most; more are dropped
    size_t batch_size = 500;  // entries stored by one statement at most
    std::chrono::milliseconds retry_initial{100};
    std::chrono::milliseconds retry_max{5000};
    std::chrono::milliseconds drain_timeout{10000};
  };

  explicit AuditQueue(std::shared_ptr<audit::AuditService> auditService);
  AuditQueue(std::shared_ptr<audit::AuditService> auditService, Options options);
  // Drains.
  ~AuditQueue();
  AuditQueue(const AuditQueue&) = delete;
  AuditQueue& operator=(const AuditQueue&) = delete;

  // Queues an entry without ever blocking. When the queue is full, or
  // drained already, the entry is dropped with a warning and false given.
  bool Push(audit::AuditLog entry);
  // Stops taking entries, stores every queued one and ends the writer; gives
  // up on what the database has not taken within drain_timeout. Safe to call
  // more than once; later calls return at once.
  void Drain();
  // Entries queued or being stored right now.
  [[nodiscard]] size_t Pending() const;

 private:
  using Clock = std::chrono::steady_clock;
  void Run();
  // Stores the batch, waiting out an unreachable database; empties it.
  void Store(std::vector<audit::AuditLog>& batch);

  std::shared_ptr<audit::AuditService> auditService_;
  const Options options_;
  // The writer's context: no request's end cancels it; Drain gives it the
  // drain deadline.
  const platform::ContextPtr ctx_ = platform::Context::Background();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<audit::AuditLog> queue_;
  size_t in_flight_ = 0;
  bool closed_ = false;
  Clock::time_point drain_deadline_{};
  std::mutex join_mu_;
  std::thread writer_;
};

// The recorder. Requests whose URL path is one of skipPaths, or does not
// begin with "/api/", pass unrecorded; so does everything when queue is null.
// The entry names the caller the staff gate set (middleware::CallerOf).
// The entry is built after the rest of the chain has returned (a request
// that throws leaves none) and queued; a request its client closed before
// anything of it committed has status 499 (LoggedStatus). The client address follows the
// trusted-proxy rule of ClientIP.
platform::http::Middleware Audit(std::shared_ptr<AuditQueue> queue, std::vector<std::string> skipPaths,
                                 TrustedProxies trusted);

// The recorder's entry for an answered request, of the caller's user and
// centre (the staff gate's caller; none where it names none).
audit::AuditLog buildAuditEntry(const platform::http::Request& req, int statusCode,
                                const std::optional<platform::Uuid>& userID,
                                const std::optional<platform::Uuid>& puskesmasID, const TrustedProxies& trusted);
// "view", "create", "update", "delete" or "unknown" for a method (any case).
std::string methodToAction(std::string_view method);
// The part after "v1" in the path, cut at "{" and without one final "s";
// empty when there is none.
std::string pathToResourceType(std::string_view path);

}  // namespace middleware
