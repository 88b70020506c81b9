#include "frame/server/chain.hpp"

#include <algorithm>
#include <chrono>

#include "frame/middleware/compress.hpp"
#include "frame/middleware/cors.hpp"
#include "frame/middleware/logger.hpp"
#include "frame/middleware/ratelimit.hpp"
#include "frame/middleware/recovery.hpp"
#include "frame/middleware/requestid.hpp"
#include "frame/middleware/strip_slashes.hpp"
#include "frame/middleware/timeout.hpp"
#include "frame/server/hash_lane.hpp"
#include "frame/server/listener_rules.hpp"

namespace server {

std::unique_ptr<middleware::RateLimiter> NewRateLimiter(const config::Config& cfg,
                                                        std::shared_ptr<database::RedisDB> redis) {
  auto limiter = std::make_unique<middleware::RateLimiter>(cfg.RateLimit.Requests, cfg.RateLimit.Duration_,
                                                           std::move(redis), cfg.Server.TrustedProxies);
  limiter->SetSkipPaths({"/health/live", "/health/ready", "/health"});
  return limiter;
}

namespace {

std::chrono::nanoseconds ImportTimeLimit(const config::Config& cfg) {
  return std::max<std::chrono::nanoseconds>(cfg.Server.WriteTimeout, std::chrono::seconds(kImportTimeLimitSeconds));
}

// The time limit step: the general limit, or the import's on its route.
platform::http::Middleware TimeLimit(const config::Config& cfg, platform::Timers& timers) {
  platform::http::Middleware general = middleware::Timeout(cfg.Server.WriteTimeout, timers);
  platform::http::Middleware import = middleware::Timeout(ImportTimeLimit(cfg), timers);
  return [general, import](platform::http::Handler next) -> platform::http::Handler {
    return [on_general = general(next), on_import = import(next)](platform::http::ResponseWriter& w,
                                                                  platform::http::Request& req) {
      if (HasImportTimeLimit(req.method, req.path)) {
        on_import(w, req);
      } else {
        on_general(w, req);
      }
    };
  };
}

}  // namespace

std::chrono::nanoseconds RequestTimeLimit(const config::Config& cfg, std::string_view method, std::string_view path) {
  return HasImportTimeLimit(method, path) ? ImportTimeLimit(cfg) : cfg.Server.WriteTimeout;
}

std::string RateLimitRetryAfter(const config::Config& cfg) {
  auto secs = std::chrono::ceil<std::chrono::seconds>(cfg.RateLimit.Duration_).count();
  return std::to_string(std::max<int64_t>(1, secs));
}

std::vector<platform::http::Middleware> GlobalChain(const config::Config& cfg, platform::Timers& timers,
                                                    middleware::RateLimiter& limiter) {
  middleware::RateLimiter* l = &limiter;
  return {
      middleware::RequestID,
      middleware::Recovery,
      middleware::LoggerWithSkipPaths({"/health/live", "/health/ready"}),
      middleware::CORS(cfg.CORS),
      TimeLimit(cfg, timers),
      AnswerLaneRefusals(cfg),
      [l](platform::http::Handler next) { return l->Limit(std::move(next)); },
      middleware::Compress,
      middleware::StripSlashes,
  };
}

}  // namespace server
