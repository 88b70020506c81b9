#pragma once
// The lane of the routes that hash a password (.Hashing()): a few
// threads, fair between client addresses and bounded. The requests waiting
// take turns by client address (an IPv6 client by its /64), one each (so
// that one address's many logins hold up another's by at most one hash per
// address). An address whose requests failed lately (answered 401, counted
// by the lane over the last five minutes) gives way to one whose did not:
// the addresses with fewer recent failures are served first. Beyond 64
// waiting from one address a request answers 429 at once, as the rate
// limiter answers, and beyond 1,024 waiting in all 503 with Retry-After (a
// full lane makes room: the newest request of the address with the most
// recent failures, among equals of the one with the most waiting, answers
// 503 instead, so that an address with fewer is never shut out). The time
// spent waiting counts in the request's time limit: one whose limit passes
// while it waits answers 504 then, unhashed, and one whose client resets
// (its context cancelled by the listener) leaves the lane at once, unhashed
// too. A stop answers what still waits 503 at once. A request's chain runs
// on a thread of the lane's runners while a thread of the lane holds its
// turn; the turn ends when the chain ends or gives it back (kLaneTurn), and
// the chain may run on after that without holding a turn.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frame/config/config.hpp"
#include "platform/http/http.hpp"

namespace platform {
class FairQueue;
class Timers;
class WorkerPool;
}  // namespace platform
namespace middleware {
class TrustedProxies;
}

namespace server {

class RouteRules;

// What the lane answers for a request it does not hash, set on the
// request's context under kLaneRefusal; the chain's step (AnswerLaneRefusals)
// answers it.
enum class LaneRefusal {
  TooMany,  // 429 with the rate limiter's answer
  Busy,     // 503 with Retry-After
};
inline constexpr const char* kLaneRefusal = "server.lane_refusal";
// Set by the lane on the context of a request it runs: a
// std::function<void()> that counts a failure of the request's address. The
// refusal step calls it when the request answers 401.
inline constexpr const char* kLaneFailure = "server.lane_failure";
// Set by the lane on the context of a request it runs: a
// std::function<void()> that gives the request's turn back before its chain
// ends (a login once its password is checked), so that what the request
// still does (a wait, its statements) holds no turn. Later calls do nothing.
inline constexpr const char* kLaneTurn = "server.lane_turn";

// The chain's step that answers a refusal of the lane instead of the rest of
// the chain. It stands where the rate limiter answers its 429, so that the
// lane's 429 has the same headers and body. It also tells the lane of a
// request that answered 401 (kLaneFailure).
platform::http::Middleware AnswerLaneRefusals(const config::Config& cfg);

class HashLane {
 public:
  static constexpr size_t kWaitingPerClient = 64;  // a clinic's staff behind one address
  static constexpr size_t kWaitingInAll = 1024;
  // How long a failure counts against its address.
  static constexpr std::chrono::minutes kFailuresCount{5};
  // Runner threads beyond the turns: chains that gave their turn back and
  // still run (a login waiting out its account's cut-off, at most a second).
  static constexpr size_t kRunnersBeyondTurns = 64;

  // `refusals` answers the requests that leave the lane unhashed (its
  // threads only run the chain up to the refusal or the time limit);
  // `trusted` reads the client address as the rest of the chain reads it;
  // `timers` ends the waits at the time limit, the request's as `rules`
  // give it. Both pools, the timers and the rules must outlive the lane.
  HashLane(const config::Config& cfg, size_t threads, std::shared_ptr<const middleware::TrustedProxies> trusted,
           platform::WorkerPool& refusals, platform::Timers& timers, const RouteRules& rules);
  ~HashLane();
  HashLane(const HashLane&) = delete;
  HashLane& operator=(const HashLane&) = delete;

  // The listener's dispatch for a request of the lane. Runs on an I/O
  // thread: it never waits.
  void Dispatch(const platform::http::Request& req, std::function<void()> task);
  // Answers what still waits (503), lets the hashes in progress finish and
  // joins the threads; later requests answer 503 at once.
  void Stop();

  struct Figures {
    size_t threads = 0;
    size_t waiting = 0;
    size_t ran = 0;      // requests run (each hashes at most once or twice)
    size_t dropped = 0;  // requests answered without running
  };
  [[nodiscard]] Figures Count() const;

  // The key under which a client address waits: the address, or the /64 of
  // an IPv6 address (one client's usual share).
  static std::string KeyOf(const std::string& client_ip);

 private:
  class Failures;
  const config::Config cfg_;
  std::shared_ptr<const middleware::TrustedProxies> trusted_;
  platform::WorkerPool& refusals_;
  platform::Timers& timers_;
  const RouteRules& rules_;
  std::atomic<uint64_t> next_id_{0};
  std::shared_ptr<Failures> failures_;
  std::shared_ptr<platform::FairQueue> queue_;
  // The threads the chains run on: one for each turn, and room for the
  // chains that gave their turn back and still run.
  std::unique_ptr<platform::WorkerPool> runners_;
};

}  // namespace server
