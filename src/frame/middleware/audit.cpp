#include "frame/middleware/audit.hpp"

#include "platform/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include "frame/audit/service.hpp"
#include "frame/middleware/auth.hpp"
#include "frame/middleware/logger.hpp"
#include "platform/log/log.hpp"

namespace middleware {

namespace log = platform::log;
using platform::http::Request;
using platform::http::ResponseWriter;

// ---------------------------------------------------------------- the queue

AuditQueue::AuditQueue(std::shared_ptr<audit::AuditService> auditService)
    : AuditQueue(std::move(auditService), Options{}) {}

namespace {
AuditQueue::Options Normalised(AuditQueue::Options o) {
  o.capacity = std::max<size_t>(o.capacity, 1);
  o.stored_capacity = std::max(o.stored_capacity, o.capacity);
  o.batch_size = std::max<size_t>(o.batch_size, 1);
  o.writers = std::max<size_t>(o.writers, 1);
  o.retry_max = std::max(o.retry_max, o.retry_initial);
  o.drop_report_interval = std::max(o.drop_report_interval, std::chrono::milliseconds(1));
  return o;
}
}  // namespace

AuditQueue::AuditQueue(std::shared_ptr<audit::AuditService> auditService, Options options)
    : auditService_(std::move(auditService)), options_(Normalised(options)), backoff_(options_.retry_initial) {
  writers_.reserve(options_.writers);
  for (size_t i = 0; i < options_.writers; ++i) writers_.emplace_back([this] { Run(); });
}

AuditQueue::~AuditQueue() { Drain(); }

bool AuditQueue::Push(audit::AuditLog entry, Kind kind) {
  std::optional<Dropped> report;
  bool closed = false;
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (running_ == 0) {
      closed = true;
    } else if (kind == Kind::kFailedOrRead) {
      if (Queued() < options_.capacity) {
        others_.push_back({next_seq_++, std::move(entry)});
        queued = true;
      } else {
        ++dropped_.failed_or_read;
      }
    } else {
      if (Queued() >= options_.capacity && !others_.empty()) {
        // The latest entry of a failure or read makes room.
        others_.pop_back();
        ++dropped_.failed_or_read;
      }
      if (stored_.size() < options_.stored_capacity) {
        stored_.push_back({next_seq_++, std::move(entry)});
        queued = true;
      } else {
        ++dropped_.stored_writes;
      }
    }
    if (!closed) report = TakeDrops(Clock::now(), false);
    // A writer is woken when none is storing, or when a whole batch waits
    // for a second one; otherwise the next to finish takes what came.
    wake = queued && (busy_ == 0 || Queued() >= options_.batch_size);
  }
  if (closed) {
    // Only after the writers ended, so few: a line each.
    log::Warn().Str("action", entry.action).Msg("Audit queue closed, entry dropped");
    return false;
  }
  if (report) LogDrops(*report);
  if (wake) cv_.notify_one();
  return queued;
}

std::optional<AuditQueue::Dropped> AuditQueue::TakeDrops(Clock::time_point now, bool force) {
  if (dropped_.failed_or_read == 0 && dropped_.stored_writes == 0) return std::nullopt;
  if (!force && last_drop_line_ && now - *last_drop_line_ < options_.drop_report_interval) return std::nullopt;
  last_drop_line_ = now;
  return std::exchange(dropped_, Dropped{});
}

void AuditQueue::LogDrops(const Dropped& d) {
  // An entry of a stored write lost is an error; others giving way, a warning.
  log::At(d.stored_writes > 0 ? log::Level::Error : log::Level::Warn)
      .Int("dropped", static_cast<int64_t>(d.failed_or_read + d.stored_writes))
      .Int("stored_writes", static_cast<int64_t>(d.stored_writes))
      .Msg("Audit queue full, entry dropped");
}

void AuditQueue::Drain() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      drain_deadline_ = Clock::now() + options_.drain_timeout;
      // Also ends a statement or connection attempt still running then.
      ctx_->SetDeadline(drain_deadline_);
    }
  }
  cv_.notify_all();
  std::lock_guard join_lock(join_mu_);
  for (auto& w : writers_)
    if (w.joinable() && w.get_id() != std::this_thread::get_id()) w.join();
}

size_t AuditQueue::Pending() const {
  std::lock_guard lock(mu_);
  return Queued() + in_flight_;
}

void AuditQueue::PutBack(std::vector<audit::AuditLog>& batch, const std::vector<std::pair<uint64_t, Kind>>& order) {
  // StoreBatch left the entries not yet stored, the last ones of the batch.
  // They are older than what came since; another writer's batch may have
  // gone back meanwhile, so each goes to its place by arrival.
  const size_t kept = batch.size();
  for (size_t k = 0; k < kept; ++k) {
    const auto [seq, kind] = order[order.size() - kept + k];
    auto& to = kind == Kind::kStoredWrite ? stored_ : others_;
    auto at = std::lower_bound(to.begin(), to.end(), seq, [](const Held& h, uint64_t s) { return h.seq < s; });
    to.insert(at, {seq, std::move(batch[k])});
  }
}

void AuditQueue::Run() {
  std::vector<audit::AuditLog> batch;
  std::vector<std::pair<uint64_t, Kind>> order;  // of each entry of the batch
  std::unique_lock lock(mu_);
  // Entries for this writer to take: any while the database answers; while
  // it is away, only when the next try is due and no other writer is trying.
  const auto ready = [this] {
    if (Queued() == 0) return false;
    if (!waiting_) return true;
    return !probing_ && Clock::now() >= retry_at_;
  };
  // Stopping, the database away past the drain's deadline, and no batch out.
  const auto give_up = [this] {
    return closed_ && waiting_ && in_flight_ == 0 && Queued() > 0 && Clock::now() >= drain_deadline_;
  };
  const auto wake = [&] { return ready() || (closed_ && Queued() == 0) || give_up(); };
  for (;;) {
    // The wait ends for work, for the end, at the next try, at the drain's
    // deadline, and when drops not yet logged are due (logged within their
    // interval, even when nothing else comes). A writer storing a batch wakes
    // the others when it is done.
    std::optional<Clock::time_point> until;
    const auto sooner = [&](Clock::time_point t) { until = until ? std::min(*until, t) : t; };
    if (waiting_ && !probing_ && Queued() > 0) sooner(retry_at_);
    if (closed_ && waiting_ && in_flight_ == 0) sooner(drain_deadline_);
    if (dropped_.failed_or_read + dropped_.stored_writes > 0 && last_drop_line_)
      sooner(*last_drop_line_ + options_.drop_report_interval);
    // One wait, then everything is looked at again (the next due time too).
    if (!wake()) {
      if (until) {
        cv_.wait_until(lock, *until);
      } else {
        cv_.wait(lock);
      }
    }
    if (auto report = TakeDrops(Clock::now(), closed_ && Queued() == 0 && in_flight_ == 0)) {
      lock.unlock();
      LogDrops(*report);
      lock.lock();
    }
    if (closed_ && Queued() == 0) {
      // Drained (what other writers still store is theirs to finish). The
      // last writer to end refuses what comes after.
      std::optional<Dropped> report;
      if (--running_ == 0) report = TakeDrops(Clock::now(), true);
      cv_.notify_all();
      lock.unlock();
      if (report) LogDrops(*report);
      return;
    }
    if (give_up()) {
      const size_t lost = Queued();
      stored_.clear();
      others_.clear();
      auto report = TakeDrops(Clock::now(), true);
      const platform::Error cause = last_failure_;
      cv_.notify_all();
      lock.unlock();
      if (report) LogDrops(*report);
      log::Error()
          .Err(cause)
          .Int("entries", static_cast<int64_t>(lost))
          .Msg("Audit database unreachable at shutdown, entries lost");
      lock.lock();
      continue;
    }
    if (!ready()) continue;

    // The oldest entries, in the order they came.
    const size_t n = std::min(Queued(), options_.batch_size);
    batch.clear();
    order.clear();
    batch.reserve(n);
    order.reserve(n);
    while (batch.size() < n) {
      const bool stored = !stored_.empty() && (others_.empty() || stored_.front().seq < others_.front().seq);
      auto& from = stored ? stored_ : others_;
      order.emplace_back(from.front().seq, stored ? Kind::kStoredWrite : Kind::kFailedOrRead);
      batch.push_back(std::move(from.front().entry));
      from.pop_front();
    }
    in_flight_ += n;
    ++busy_;
    const bool probe = waiting_;
    if (probe) probing_ = true;
    // A whole batch still waits: another writer takes it meanwhile.
    if (!waiting_ && Queued() >= options_.batch_size) cv_.notify_one();
    lock.unlock();

    platform::Expected<size_t> stored = 0;
    bool failed = false;
    try {
      stored = auditService_->StoreBatch(*ctx_, batch);
    } catch (const std::exception& e) {
      log::Error().Err(e.what()).Int("entries", static_cast<int64_t>(batch.size())).Msg("Audit writer failed");
      failed = true;
    } catch (...) {
      log::Error().Int("entries", static_cast<int64_t>(batch.size())).Msg("Audit writer failed");
      failed = true;
    }

    lock.lock();
    in_flight_ -= n;
    --busy_;
    if (probe) probing_ = false;
    if (failed || stored) {
      if (!failed && waiting_) {
        waiting_ = false;
        backoff_ = options_.retry_initial;
        cv_.notify_all();
        lock.unlock();
        log::Info().Msg("Audit database reachable again");
        lock.lock();
      } else if (closed_) {
        cv_.notify_all();
      }
      continue;
    }

    // The database cannot be reached: what it did not take goes back to the
    // queue, where it came from, and is subject to its rules. The next try
    // (this writer's or another's) waits for the backoff: after
    // retry_initial, then twice as long each time up to retry_max. A batch
    // taken before the first failure was seen changes nothing of it.
    PutBack(batch, order);
    last_failure_ = stored.error();
    const bool first = !waiting_;
    if (first || probe) {
      retry_at_ = Clock::now() + backoff_;
      backoff_ = std::min(backoff_ * 2, options_.retry_max);
    }
    waiting_ = true;
    cv_.notify_all();
    if (first) {
      const size_t pending = Queued() + in_flight_;
      lock.unlock();
      log::Warn()
          .Err(stored.error())
          .Int("entries", static_cast<int64_t>(pending))
          .Msg("Audit database unreachable, retrying");
      lock.lock();
    }
  }
}

// ---------------------------------------------------------------- the entry

std::string methodToAction(std::string_view method) {
  std::string m(method);
  for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (m == "GET") return "view";
  if (m == "POST") return "create";
  if (m == "PUT" || m == "PATCH") return "update";
  if (m == "DELETE") return "delete";
  return "unknown";
}

std::string pathToResourceType(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (;;) {
    size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != "v1") continue;
    std::string_view r = parts[i + 1];
    if (size_t brace = r.find('{'); brace != std::string_view::npos) r = r.substr(0, brace);
    if (!r.empty() && r.back() == 's') r.remove_suffix(1);
    return std::string(r);
  }
  return {};
}

namespace {

// The client's texts as the database takes them (platform::StorableText):
// otherwise a request could keep its own entry out of the table with one bad
// byte in its path or user agent.
std::optional<std::string> NonEmpty(std::string s) {
  if (s.empty()) return std::nullopt;
  return platform::StorableText(std::move(s));
}
}  // namespace

audit::AuditLog buildAuditEntry(const Request& req, int statusCode, const std::optional<platform::Uuid>& userID,
                                const std::optional<platform::Uuid>& puskesmasID, const TrustedProxies& trusted) {
  audit::AuditLog e;
  e.action = methodToAction(req.method);
  e.resource_type = NonEmpty(pathToResourceType(req.path));
  e.method = NonEmpty(req.method);
  e.path = NonEmpty(req.path);
  e.ip_address = NonEmpty(ClientIP(req, trusted));
  e.user_agent = NonEmpty(req.Header("User-Agent"));
  e.status_code = statusCode;
  e.user_id = userID;
  e.puskesmas_id = puskesmasID;
  return e;
}

bool StoredSomething(const Request& req, const audit::AuditLog& entry) {
  if (req.Ctx().Settled()) return true;
  const bool write = entry.action == "create" || entry.action == "update" || entry.action == "delete";
  return write && entry.status_code >= 200 && entry.status_code < 300;
}

// ---------------------------------------------------------------- the recorder

namespace {
struct RecorderState {
  std::shared_ptr<AuditQueue> queue;
  std::unordered_set<std::string> skip;
  TrustedProxies trusted;
};
}  // namespace

platform::http::Middleware Audit(std::shared_ptr<AuditQueue> queue, std::vector<std::string> skipPaths,
                                 TrustedProxies trusted) {
  auto state = std::make_shared<const RecorderState>(
      RecorderState{std::move(queue), {skipPaths.begin(), skipPaths.end()}, std::move(trusted)});
  return [state](platform::http::Handler next) -> platform::http::Handler {
    return [state, next = std::move(next)](ResponseWriter& w, Request& req) {
      if (!state->queue || state->skip.contains(req.path) || !req.path.starts_with("/api/")) {
        next(w, req);
        return;
      }
      platform::http::StatusRecorder recorder(w);
      // An exception passes straight through: a request that throws is not recorded.
      next(recorder, req);
      const Caller* caller = CallerOf(req.Ctx());
      audit::AuditLog entry =
          buildAuditEntry(req, LoggedStatus(req, recorder.Status()), caller ? caller->user_id : std::nullopt,
                          caller ? caller->puskesmas_id : std::nullopt, state->trusted);
      auto kind = StoredSomething(req, entry) ? AuditQueue::Kind::kStoredWrite : AuditQueue::Kind::kFailedOrRead;
      if (OutcomeUnknown(req)) {
        // It may have stored something: kept as a stored write's entry is.
        entry.error_message = std::string(kOutcomeUnknown);
        kind = AuditQueue::Kind::kStoredWrite;
      }
      state->queue->Push(std::move(entry), kind);
    };
  };
}

}  // namespace middleware
