/*
 * Assembles the middleware around the router and computes the values that go with it: a request's
 * time limit and the limiter's retry delay. Route declarations are read while the chain is built,
 * for the skip lists and the set of time-out steps; per request, the class stored by the listener
 * picks the step. The hashing lane takes its deadline from RequestTimeLimit before the chain runs,
 * and both go through TimeLimitOf, so they agree on the limit.
 */
#include "frame/server/chain.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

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
                                                        std::shared_ptr<database::RedisDB> redis,
                                                        const RouteRules& rules) {
  auto limiter = std::make_unique<middleware::RateLimiter>(cfg.RateLimit.Requests, cfg.RateLimit.Duration_,
                                                           std::move(redis), cfg.Server.TrustedProxies);
  limiter->SetSkipPaths(rules.Uncounted());
  return limiter;
}

std::chrono::nanoseconds RequestTimeLimit(const config::Config& cfg, const RouteRules& rules, std::string_view method,
                                          std::string_view path) {
  return TimeLimitFor(rules, cfg.Server.WriteTimeout, method, path);
}

std::chrono::nanoseconds RequestTimeLimit(const config::Config& cfg, const RouteRules& rules,
                                          const platform::http::Request& req) {
  return TimeLimitOf(ClassOrLookUp(req, rules).route, cfg.Server.WriteTimeout);
}

namespace {

// The time limit step: one time-out step per limit the routes have, each
// request through the one of its route's limit.
platform::http::Middleware TimeLimit(const config::Config& cfg, platform::Timers& timers, const RouteRules& rules) {
  return [general = cfg.Server.WriteTimeout, &timers, &rules](platform::http::Handler next) -> platform::http::Handler {
    // Shared, so that copies of the returned handler use one map. It is filled before the handler
    // exists and only read afterwards, so concurrent requests need no lock.
    auto steps = std::make_shared<std::map<std::chrono::nanoseconds, platform::http::Handler>>();
    auto add = [&](std::chrono::nanoseconds limit) {
      // Routes with equal limits share one step. With a general limit of 30 s and routes declaring
      // 0, 10 and 120 s, the map holds two steps, 30 s and 120 s.
      if (!steps->contains(limit)) steps->emplace(limit, middleware::Timeout(limit, timers)(next));
    };
    add(general);
    for (const kit::RouteInfo& route : rules.Routes()) add(TimeLimitOf(&route, general));
    return [steps, &rules, general](platform::http::ResponseWriter& w, platform::http::Request& req) {
      // at() finds its key because the loop above used the same TimeLimitOf on each route, and a
      // request without a route gets the general limit, added first. A class made from other rules
      // could miss and throw.
      steps->at(TimeLimitOf(ClassOrLookUp(req, rules).route, general))(w, req);
    };
  };
}

}  // namespace

std::string RateLimitRetryAfter(const config::Config& cfg) {
  // Rounding up keeps a client from returning before the window ends: 1500 ms gives 2. A zero
  // window gives 0, which the next line raises to 1.
  auto secs = std::chrono::ceil<std::chrono::seconds>(cfg.RateLimit.Duration_).count();
  return std::to_string(std::max<int64_t>(1, secs));
}

std::vector<platform::http::Middleware> GlobalChain(const config::Config& cfg, platform::Timers& timers,
                                                    middleware::RateLimiter& limiter, const RouteRules& rules) {
  middleware::RateLimiter* l = &limiter;
  // A refusal of the lane returns without calling the next step, so it spends none of the client's
  // budget in the limiter, yet it still passes the logger and CORS.
  return {
      middleware::RequestID,
      middleware::Recovery,
      middleware::LoggerWithSkipPaths(rules.Unlogged()),
      middleware::CORS(cfg.CORS),
      TimeLimit(cfg, timers, rules),
      AnswerLaneRefusals(cfg),
      [l](platform::http::Handler next) { return l->Limit(std::move(next)); },
      middleware::Compress,
      middleware::StripSlashes,
  };
}

}  // namespace server
