#pragma once
// Limits each client address to a budget of requests per window, counted in
// Redis when there is a Redis handle and in memory otherwise.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "frame/middleware/client_ip.hpp"
#include "platform/http/http.hpp"

namespace database {
class RedisDB;
}

namespace middleware {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Settings a test may change; production uses the defaults.
  struct Options {
    std::function<Clock::time_point()> now;  // the clock (default steady_clock::now)
    std::chrono::nanoseconds sweep_period{std::chrono::seconds(60)};
  };

  // Starts the sweep thread. A null `redis` means counting in memory.
  RateLimiter(int requests, std::chrono::nanoseconds window, std::shared_ptr<database::RedisDB> redis,
              std::vector<std::string> trusted_proxies);
  RateLimiter(int requests, std::chrono::nanoseconds window, std::shared_ptr<database::RedisDB> redis,
              std::vector<std::string> trusted_proxies, Options options);
  // Stops the sweep thread.
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Replaces the paths that are never limited.
  void SetSkipPaths(std::vector<std::string> paths);
  // The limiting step. The limiter must outlive the handler.
  platform::http::Handler Limit(platform::http::Handler next);

  // Removes every in-memory entry idle for longer than one window.
  void Sweep();
  // In-memory entries (tests).
  [[nodiscard]] size_t Visitors() const;

 private:
  struct Visitor {
    int64_t count = 0;
    Clock::time_point last_seen;
  };

  bool Allow(const platform::http::Request& req, const std::string& ip);
  void SweepLoop();

  const int requests_;
  const std::chrono::nanoseconds duration_;
  const std::shared_ptr<database::RedisDB> redis_;
  const TrustedProxies trusted_;
  const Options options_;
  std::string retry_after_;

  // Guards visitors_; every use takes it exclusively.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Visitor> visitors_;
  std::atomic<std::shared_ptr<const std::vector<std::string>>> skip_paths_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread sweeper_;
};

}  // namespace middleware
