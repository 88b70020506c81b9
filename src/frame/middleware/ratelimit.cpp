#include "frame/middleware/ratelimit.hpp"

#include <algorithm>

#include "frame/db/redis.hpp"
#include "frame/middleware/auth.hpp"
#include "frame/response/response.hpp"
#include "platform/auth/jwt.hpp"

namespace middleware {

RateLimiter::RateLimiter(int requests, std::chrono::nanoseconds window, std::shared_ptr<database::RedisDB> redis,
                         std::vector<std::string> trusted_proxies)
    : RateLimiter(requests, window, std::move(redis), std::move(trusted_proxies), Options{}) {}

RateLimiter::RateLimiter(int requests, std::chrono::nanoseconds window, std::shared_ptr<database::RedisDB> redis,
                         std::vector<std::string> trusted_proxies, Options options)
    : requests_(requests),
      duration_(window),
      redis_(std::move(redis)),
      trusted_(trusted_proxies),
      options_(options.now ? std::move(options) : Options{Clock::now, options.sweep_period}) {
  // "Retry-After" takes whole seconds: a fractional window is rounded up, and
  // the answer never says 0.
  auto secs = std::chrono::ceil<std::chrono::seconds>(duration_).count();
  retry_after_ = std::to_string(std::max<int64_t>(1, secs));
  sweeper_ = std::thread([this] { SweepLoop(); });
}

RateLimiter::~RateLimiter() {
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void RateLimiter::SetSkipPaths(std::vector<std::string> paths) {
  skip_paths_.store(std::make_shared<const std::vector<std::string>>(std::move(paths)));
}

size_t RateLimiter::Visitors() const {
  std::lock_guard lock(mu_);
  return visitors_.size();
}

void RateLimiter::Sweep() {
  std::lock_guard lock(mu_);
  Clock::time_point now = options_.now();
  std::erase_if(visitors_, [&](const auto& entry) { return now - entry.second.last_seen > duration_; });
}

void RateLimiter::SweepLoop() {
  std::unique_lock lock(stop_mu_);
  for (;;) {
    if (stop_cv_.wait_for(lock, options_.sweep_period, [this] { return stop_; })) return;
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

namespace {
// What the exchange found out of the bearer token, for the gates; a failed
// exchange is noted too, so that they answer without asking again.
void NoteTokenStanding(const platform::http::Request& req, std::string token, std::string account,
                       const platform::Expected<std::optional<database::RedisDB::TokenStanding>>& standing) {
  if (!standing) {
    TokenRevocation failed{std::move(token)};
    failed.failed = true;
    req.Ctx().SetValue(kTokenRevocation, std::move(failed));
    return;
  }
  if (!*standing) return;
  req.Ctx().SetValue(kTokenRevocation,
                     TokenRevocation{std::move(token), (*standing)->revoked, std::move(account), (*standing)->cutoff});
}
}  // namespace

bool RateLimiter::Allow(const platform::http::Request& req, const std::string& ip) {
  if (redis_) {
    // The revocation check of the bearer token rides in the same exchange,
    // so that the authentication step need not ask Redis again.
    std::optional<std::string> token = auth::BearerToken(req.Header("Authorization"));
    std::string account = token ? auth::UnverifiedUserID(*token).value_or("") : std::string();
    auto answer = redis_->IncrementRateLimitAndCheckToken(req.Ctx(), ip, duration_, token ? &*token : nullptr, account);
    if (token) NoteTokenStanding(req, std::move(*token), std::move(account), answer.token);
    if (!answer.count) return true;  // a Redis failure never blocks a client
    return *answer.count <= requests_;
  }
  std::lock_guard lock(mu_);
  Clock::time_point now = options_.now();
  auto it = visitors_.find(ip);
  if (it == visitors_.end() || now - it->second.last_seen > duration_) {
    visitors_[ip] = Visitor{1, now};
    return true;
  }
  // Refused requests count too and push the window on.
  it->second.count++;
  it->second.last_seen = now;
  return it->second.count <= requests_;
}

platform::http::Handler RateLimiter::Limit(platform::http::Handler next) {
  return [this, next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& req) {
    auto skip = skip_paths_.load();
    if (skip && std::find(skip->begin(), skip->end(), req.path) != skip->end()) {
      next(w, req);
      return;
    }
    if (!Allow(req, ClientIP(req, trusted_))) {
      w.Header().Set("Retry-After", retry_after_);
      response::TooManyRequests(w, "Rate limit exceeded. Please try again later.");
      return;
    }
    next(w, req);
  };
}

}  // namespace middleware
