#pragma once
// The steps every request passes before the router, as the server runs them
// (the chain test runs the same steps).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/config/config.hpp"
#include "platform/http/http.hpp"

namespace platform {
class Timers;
}
namespace database {
class RedisDB;
}
namespace middleware {
class RateLimiter;
}

namespace server {

class RouteRules;

// The rate limiter of the chain: the configured budget per client; the
// paths of the routes declared Uncounted() (or Quiet()) never counted. A
// null `redis` counts in memory.
std::unique_ptr<middleware::RateLimiter> NewRateLimiter(const config::Config& cfg,
                                                        std::shared_ptr<database::RedisDB> redis,
                                                        const RouteRules& rules);

// The time limit of a request: the general limit (the write time-out), or
// its route's TimeLimit() when that is longer.
std::chrono::nanoseconds RequestTimeLimit(const config::Config& cfg, const RouteRules& rules, std::string_view method,
                                          std::string_view path);
// The same for a request, from its class (HeadClass) when the listener
// classified it.
std::chrono::nanoseconds RequestTimeLimit(const config::Config& cfg, const RouteRules& rules,
                                          const platform::http::Request& req);

// The "Retry-After" of the rate limiter's 429: its window in whole seconds,
// rounded up, never 0.
std::string RateLimitRetryAfter(const config::Config& cfg);

// Outermost first: request id, recovery, logger (the paths of the routes
// declared Quiet() unlogged), CORS, time limit (as the routes declare),
// the refusals of the password hashing lane (hash_lane.hpp), rate limit,
// compression, trailing slashes. `timers`, `limiter` and `rules` must
// outlive the handlers built from the chain.
std::vector<platform::http::Middleware> GlobalChain(const config::Config& cfg, platform::Timers& timers,
                                                    middleware::RateLimiter& limiter, const RouteRules& rules);

}  // namespace server
