/*
 * Builds the rate limiter and the ordered middleware list for the server. The limiter is made
 * first and belongs to whoever called NewRateLimiter; the chain only borrows it by address. It
 * must therefore outlive each handler that the chain has wrapped.
 */
#include "server/chain.hpp"

#include "middleware/compress.hpp"
#include "middleware/cors.hpp"
#include "middleware/logger.hpp"
#include "middleware/ratelimit.hpp"
#include "middleware/recovery.hpp"
#include "middleware/requestid.hpp"
#include "middleware/strip_slashes.hpp"
#include "middleware/timeout.hpp"

namespace server {

std::unique_ptr<middleware::RateLimiter> NewRateLimiter(const config::Config& cfg,
                                                        std::shared_ptr<database::RedisDB> redis) {
  auto limiter = std::make_unique<middleware::RateLimiter>(cfg.RateLimit.Requests, cfg.RateLimit.Duration_,
                                                           std::move(redis), cfg.Server.TrustedProxies);
  // This list holds /health as well, which the logger's skip list in GlobalChain lacks, so /health
  // is exempt here but not there.
  limiter->SetSkipPaths({"/health/live", "/health/ready", "/health"});
  return limiter;
}

std::vector<platform::http::Middleware> GlobalChain(const config::Config& cfg, platform::Timers& timers,
                                                    middleware::RateLimiter& limiter) {
  // The lambda copies this pointer, not the reference parameter, which is gone once the function
  // returns.
  middleware::RateLimiter* l = &limiter;
  return {
      middleware::RequestID,
      middleware::Recovery,
      middleware::LoggerWithSkipPaths({"/health/live", "/health/ready"}),
      middleware::CORS(cfg.CORS),
      middleware::Timeout(cfg.Server.WriteTimeout, timers),
      [l](platform::http::Handler next) { return l->Limit(std::move(next)); },
      middleware::Compress,
      middleware::StripSlashes,
  };
}

}  // namespace server
