#pragma once
// The audit recorder of the staff routes: one entry per answered request,
// handed to a bounded queue that a few writer threads store in batches, so
// the request never waits for the database.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/uuid.hpp"

namespace audit {
class AuditService;
}

namespace middleware {

// Entries waiting to be stored, and the threads that store them.
//
// Writers: one stores while it keeps up; when a whole batch waits behind the
// one being stored, another writer takes it, up to `writers` side by side
// (each on a connection of the pool's), so the trail keeps up with the
// server's peak: the server answers reads faster than one writer stores
// their entries. Each batch is taken in the order of
// arrival; with one writer the entries are stored in that order, with
// several a batch may be stored before the one taken just before it.
//
// A batch the database refuses falls back to one statement per entry, so a
// bad entry costs only itself. A batch that fails because the database cannot
// be reached (a restart, a lost connection) goes back to the queue and is
// tried again, after retry_initial and then twice as long each time up to
// retry_max (a second: the trail resumes about a second after the database
// answers again), until the database is back; meanwhile new entries keep
// queueing, and one writer tries for all.
//
// What a full queue gives up: up to capacity every entry is held. Beyond it
// the entries of requests that failed or only read give way: a new one is
// dropped, and an entry of a request that stored something takes the place of
// the latest of them. Entries of stored writes alone may exceed capacity, up
// to stored_capacity, a hard bound on the memory held while the database takes
// nothing (a stored write's entry is the one the trail must not lose, and a
// request never waits for the trail); only beyond that is such an entry
// dropped. Drops are counted and logged as one line per drop_report_interval
// ("Audit queue full, entry dropped", with the count), not one per entry.
// Entries are taken in the order they came, whatever their kind.
//
// Drain stores what is queued but waits at most drain_timeout for it; what is
// still unstored then is logged as lost. Entries that come while it stores
// are stored too; only once the writers have ended is an entry refused.
class AuditQueue {
 public:
  // What an entry records; it decides what a full queue gives up first.
  enum class Kind : uint8_t {
    kFailedOrRead,  // the request stored nothing
    kStoredWrite,   // the request stored something
  };
  struct Options {
    size_t capacity = 10000;         // entries held at most but those of stored writes
    size_t stored_capacity = 50000;  // entries of stored writes held at most (at least capacity)
    size_t batch_size = 500;         // entries stored by one statement at most
    size_t writers = 4;              // batches stored side by side at most
    std::chrono::milliseconds retry_initial{100};
    std::chrono::milliseconds retry_max{1000};
    std::chrono::milliseconds drain_timeout{10000};
    std::chrono::milliseconds drop_report_interval{1000};
  };

  explicit AuditQueue(std::shared_ptr<audit::AuditService> auditService);
  AuditQueue(std::shared_ptr<audit::AuditService> auditService, Options options);
  // Drains.
  ~AuditQueue();
  AuditQueue(const AuditQueue&) = delete;
  AuditQueue& operator=(const AuditQueue&) = delete;

  // Queues an entry without ever blocking; false when it was dropped (the
  // queue full as above, or its writers ended: a warning per entry then).
  bool Push(audit::AuditLog entry, Kind kind = Kind::kFailedOrRead);
  // Stores every queued entry (and those that come meanwhile) and ends the
  // writers; gives up on what the database has not taken within
  // drain_timeout. Safe to call more than once; later calls return at once.
  void Drain();
  // Entries queued or being stored right now.
  [[nodiscard]] size_t Pending() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    uint64_t seq;  // the order of arrival
    audit::AuditLog entry;
  };
  // Drops not yet logged.
  struct Dropped {
    size_t failed_or_read = 0, stored_writes = 0;
  };
  void Run();
  // Puts a batch's entries not yet stored (the last ones of it) back in
  // their places by arrival; under mu_.
  void PutBack(std::vector<audit::AuditLog>& batch, const std::vector<std::pair<uint64_t, Kind>>& order);
  // The drops to log now, when there are any and the interval since the
  // last line has passed (or force); under mu_.
  std::optional<Dropped> TakeDrops(Clock::time_point now, bool force);
  static void LogDrops(const Dropped& d);
  [[nodiscard]] size_t Queued() const { return stored_.size() + others_.size(); }

  std::shared_ptr<audit::AuditService> auditService_;
  const Options options_;
  // The writer's context: no request's end cancels it; Drain gives it the
  // drain deadline.
  const platform::ContextPtr ctx_ = platform::Context::Background();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Each in the order of arrival.
  std::deque<Held> stored_;
  std::deque<Held> others_;
  uint64_t next_seq_ = 0;
  size_t in_flight_ = 0;  // entries of the batches being stored
  size_t busy_ = 0;       // writers storing a batch
  size_t running_ = options_.writers;
  bool closed_ = false;
  Clock::time_point drain_deadline_{};
  // The database could not be reached at the last try: the next is due at
  // retry_at_, by one writer (probing_) for all.
  bool waiting_ = false;
  bool probing_ = false;
  Clock::time_point retry_at_{};
  std::chrono::milliseconds backoff_;
  platform::Error last_failure_;
  Dropped dropped_;
  std::optional<Clock::time_point> last_drop_line_;
  std::mutex join_mu_;
  std::vector<std::thread> writers_;
};

// Whether the request stored something, as its entry tells and its context
// knows: it committed (the context settled), or it is a write (create,
// update, delete) answered 2xx.
bool StoredSomething(const platform::http::Request& req, const audit::AuditLog& entry);

// The error_message of the entry of a request whose write may have committed
// while the server could not learn whether (OutcomeUnknown); its status is
// the one its client got.
inline constexpr std::string_view kOutcomeUnknown =
    "outcome unknown: the server stopped before learning whether the write was stored";

// The recorder. Requests whose URL path is one of skipPaths, or does not
// begin with "/api/", pass unrecorded; so does everything when queue is null.
// The entry names the caller the staff gate set (middleware::CallerOf).
// The entry is built after the rest of the chain has returned (a request
// that throws leaves none) and queued; a request its client closed before
// anything of it committed has status 499, and one the time limit answered
// before anything committed 504 (LoggedStatus: a request that stored
// something keeps its handler's status). The entry is queued as a stored
// write's when StoredSomething, or when its outcome is unknown (its
// error_message then kOutcomeUnknown). The client address follows the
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
