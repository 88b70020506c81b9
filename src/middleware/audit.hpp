#pragma once
// The audit recorder of the staff routes: one entry per answered request,
// handed to a bounded queue that one writer task stores in batches, so the
// request never waits for the database.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "middleware/client_ip.hpp"
#include "model/audit_log.hpp"
#include "platform/http/http.hpp"

namespace service {
class AuditService;
}

namespace middleware {

// Entries waiting to be stored, and the one thread that stores them.
class AuditQueue {
 public:
  struct Options {
    size_t capacity = 10000;  // entries held at most; more are dropped
    size_t batch_size = 100;  // entries stored by one statement at most
  };

  explicit AuditQueue(std::shared_ptr<service::AuditService> auditService);
  AuditQueue(std::shared_ptr<service::AuditService> auditService, Options options);
  // Drains.
  ~AuditQueue();
  AuditQueue(const AuditQueue&) = delete;
  AuditQueue& operator=(const AuditQueue&) = delete;

  // Queues an entry without ever blocking. When the queue is full, or
  // drained already, the entry is dropped with a warning and false given.
  bool Push(model::AuditLog entry);
  // Stops taking entries, stores every queued one and ends the writer.
  // Safe to call more than once; later calls return at once.
  void Drain();
  // Entries queued or being stored right now.
  [[nodiscard]] size_t Pending() const;

 private:
  void Run();

  std::shared_ptr<service::AuditService> auditService_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<model::AuditLog> queue_;
  size_t in_flight_ = 0;
  bool closed_ = false;
  std::mutex join_mu_;
  std::thread writer_;
};

// The recorder. Requests whose URL path is one of skipPaths, or does not
// begin with "/api/", pass unrecorded; so does everything when queue is null.
// The entry is built after the rest of the chain has returned (a request
// that throws leaves none) and queued. The client address follows the
// trusted-proxy rule of ClientIP.
platform::http::Middleware Audit(std::shared_ptr<AuditQueue> queue, std::vector<std::string> skipPaths,
                                 TrustedProxies trusted);

// The recorder's entry for an answered request.
model::AuditLog buildAuditEntry(const platform::http::Request& req, int statusCode, const std::string& userID,
                                const std::string& puskesmasID, const TrustedProxies& trusted);
// "view", "create", "update", "delete" or "unknown" for a method (any case).
std::string methodToAction(std::string_view method);
// The part after "v1" in the path, cut at "{" and without one final "s";
// empty when there is none.
std::string pathToResourceType(std::string_view path);

}  // namespace middleware
