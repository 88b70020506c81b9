#include "frame/middleware/audit.hpp"

#include "platform/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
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

AuditQueue::AuditQueue(std::shared_ptr<audit::AuditService> auditService, Options options)
    : auditService_(std::move(auditService)),
      options_{options.capacity == 0 ? 1 : options.capacity, options.batch_size == 0 ? 1 : options.batch_size,
               options.retry_initial, std::max(options.retry_max, options.retry_initial), options.drain_timeout} {
  writer_ = std::thread([this] { Run(); });
}

AuditQueue::~AuditQueue() { Drain(); }

bool AuditQueue::Push(audit::AuditLog entry) {
  const char* refusal = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refusal = "Audit queue closed, entry dropped";
    } else if (queue_.size() >= options_.capacity) {
      refusal = "Audit queue full, entry dropped";
    } else {
      queue_.push_back(std::move(entry));
    }
  }
  if (refusal) {
    log::Warn().Str("action", entry.action).Msg(refusal);
    return false;
  }
  cv_.notify_one();
  return true;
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
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

size_t AuditQueue::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + in_flight_;
}

void AuditQueue::Run() {
  for (;;) {
    std::vector<audit::AuditLog> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // drained and closed
      size_t n = std::min(queue_.size(), options_.batch_size);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      in_flight_ = n;
    }
    Store(batch);
    std::lock_guard lock(mu_);
    in_flight_ = 0;
  }
}

void AuditQueue::Store(std::vector<audit::AuditLog>& batch) {
  auto backoff = options_.retry_initial;
  bool waited = false;
  for (;;) {
    platform::Expected<size_t> stored = 0;
    try {
      stored = auditService_->StoreBatch(*ctx_, batch);
    } catch (const std::exception& e) {
      log::Error().Err(e.what()).Int("entries", static_cast<int64_t>(batch.size())).Msg("Audit writer failed");
      batch.clear();
      return;
    } catch (...) {
      log::Error().Int("entries", static_cast<int64_t>(batch.size())).Msg("Audit writer failed");
      batch.clear();
      return;
    }
    if (stored) {
      if (waited) log::Info().Msg("Audit database reachable again");
      return;
    }

    std::unique_lock lock(mu_);
    in_flight_ = batch.size();
    if (closed_ && Clock::now() >= drain_deadline_) {
      // Stopping, and the database did not come back in time.
      const size_t lost = batch.size() + queue_.size();
      queue_.clear();
      batch.clear();
      in_flight_ = 0;
      lock.unlock();
      log::Error()
          .Err(stored.error())
          .Int("entries", static_cast<int64_t>(lost))
          .Msg("Audit database unreachable at shutdown, entries lost");
      return;
    }
    if (!waited) {
      log::Warn()
          .Err(stored.error())
          .Int("entries", static_cast<int64_t>(batch.size() + queue_.size()))
          .Msg("Audit database unreachable, retrying");
      waited = true;
    }
    // New entries do not end the wait, a drain does (its deadline bounds it).
    auto until = Clock::now() + backoff;
    if (closed_ && drain_deadline_ < until) until = drain_deadline_;
    const bool was_closed = closed_;
    cv_.wait_until(lock, until, [&] { return closed_ != was_closed; });
    backoff = std::min(backoff * 2, options_.retry_max);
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

// The client's texts as the database takes them: a byte that starts no valid
// UTF-8 sequence, and NUL, become U+FFFD. Otherwise a request could keep its
// own entry out of the table with one bad byte in its path or user agent.
std::string StorableText(std::string s) {
  platform::ReplaceInvalidUtf8(s, 0, /*nul_is_invalid=*/true);
  return s;
}

std::optional<std::string> NonEmpty(std::string s) {
  if (s.empty()) return std::nullopt;
  return StorableText(std::move(s));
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
      state->queue->Push(buildAuditEntry(req, LoggedStatus(req, recorder.Status()),
                                         caller ? caller->user_id : std::nullopt,
                                         caller ? caller->puskesmas_id : std::nullopt, state->trusted));
    };
  };
}

}  // namespace middleware
