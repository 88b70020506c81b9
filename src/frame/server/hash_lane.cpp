#include "frame/server/hash_lane.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <semaphore>
#include <unordered_map>

#include "frame/middleware/client_ip.hpp"
#include "frame/response/response.hpp"
#include "frame/server/chain.hpp"
#include "frame/server/work_gate.hpp"
#include "platform/fair_queue.hpp"
#include "platform/timers.hpp"
#include "platform/worker_pool.hpp"

namespace server {

namespace {
// The rest of the chain; a 401 is counted against the request's address
// when the lane runs it.
void RunCounted(const platform::http::Handler& next, platform::http::ResponseWriter& w, platform::http::Request& req) {
  const auto* failed = req.Ctx().ValueAs<std::function<void()>>(kLaneFailure);
  if (!failed) return next(w, req);
  platform::http::StatusRecorder seen(w);
  next(seen, req);
  if (seen.Status() == 401) (*failed)();
}
}  // namespace

platform::http::Middleware AnswerLaneRefusals(const config::Config& cfg) {
  return [retry_after = RateLimitRetryAfter(cfg)](platform::http::Handler next) -> platform::http::Handler {
    return [retry_after, next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& req) {
      const auto* refusal = req.Ctx().ValueAs<LaneRefusal>(kLaneRefusal);
      if (!refusal) return RunCounted(next, w, req);
      if (*refusal == LaneRefusal::TooMany) {
        w.Header().Set("Retry-After", retry_after);
        response::TooManyRequests(w, "Rate limit exceeded. Please try again later.");
        return;
      }
      // A full lane empties at some hashes a second per core.
      AnswerBusy(w);
    };
  };
}

namespace {
// The turn of a request that runs: held by a thread of the lane until the
// chain ends or gives it back, whichever comes first.
class Turn {
 public:
  void GiveBack() {
    if (!given_.exchange(true, std::memory_order_acq_rel)) back_.release();
  }
  void Wait() { back_.acquire(); }

 private:
  std::atomic<bool> given_{false};
  std::binary_semaphore back_{0};
};

// One request in the lane. The timer and the hook are set before the
// request is queued and undone once it leaves the queue by any way.
struct Waiting {
  std::function<void()> task;  // the listener's: runs the chain, finishes the answer
  platform::ContextPtr ctx;
  uint64_t timer = 0;
  uint64_t hook = 0;
  std::shared_ptr<Turn> turn = std::make_shared<Turn>();
};

// Runs the request's chain on the pool, with the refusal set when there is
// one (else it is past its time limit: 504).
void AnswerUnhashed(platform::WorkerPool& pool, const std::shared_ptr<Waiting>& w, const LaneRefusal* refusal) {
  if (refusal) w->ctx->SetValue(kLaneRefusal, *refusal);
  // A pool that is stopping: the answer is cheap enough for this thread.
  if (!pool.Submit([w] { w->task(); })) w->task();
}
}  // namespace

// The failures of each key over the last kFailuresCount: a key's count
// starts again once it has had none for that long. Read under the queue's
// lock at each turn; the keys of the past are swept as the map grows.
class HashLane::Failures {
 public:
  using Clock = std::chrono::steady_clock;

  void Note(const std::string& key) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    Count& c = counts_[key];
    c.n = Live(c, now) ? c.n + 1 : 1;
    c.last = now;
    if (counts_.size() < sweep_at_) return;
    std::erase_if(counts_, [&](const auto& kv) { return !Live(kv.second, now); });
    sweep_at_ = std::max<size_t>(kSweepFrom, 2 * counts_.size());
  }

  uint64_t Of(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    return it != counts_.end() && Live(it->second, Clock::now()) ? it->second.n : 0;
  }

 private:
  struct Count {
    uint64_t n = 0;
    Clock::time_point last;
  };
  static bool Live(const Count& c, Clock::time_point now) { return c.n > 0 && now - c.last < kFailuresCount; }
  static constexpr size_t kSweepFrom = 4096;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Count> counts_;
  size_t sweep_at_ = kSweepFrom;
};

std::string HashLane::KeyOf(const std::string& client_ip) {
  auto ip = middleware::IPAddr::Parse(client_ip);
  if (!ip || ip->IsV4()) return client_ip;
  std::fill(ip->bytes.begin() + 8, ip->bytes.end(), uint8_t{0});
  return ip->String() + "/64";
}

HashLane::HashLane(const config::Config& cfg, size_t threads, std::shared_ptr<const middleware::TrustedProxies> trusted,
                   platform::WorkerPool& refusals, platform::Timers& timers, const RouteRules& rules)
    : cfg_(cfg),
      trusted_(std::move(trusted)),
      refusals_(refusals),
      timers_(timers),
      rules_(rules),
      failures_(std::make_shared<Failures>()),
      queue_(std::make_shared<platform::FairQueue>(
          threads, platform::FairQueue::Limits{kWaitingPerClient, kWaitingInAll},
          [failures = failures_](const std::string& key) { return failures->Of(key); })),
      runners_(std::make_unique<platform::WorkerPool>(queue_->Size() + kRunnersBeyondTurns)) {}

HashLane::~HashLane() { Stop(); }

void HashLane::Stop() {
  // The turns first (each ends with its chain or earlier), then the chains.
  queue_->Stop();
  runners_->Stop();
}

HashLane::Figures HashLane::Count() const {
  return {queue_->Size(), queue_->Waiting(), queue_->Ran(), queue_->Dropped()};
}

void HashLane::Dispatch(const platform::http::Request& req, std::function<void()> task) {
  using Clock = platform::Context::Clock;
  using Queue = platform::FairQueue;
  static constexpr LaneRefusal kTooMany = LaneRefusal::TooMany, kBusy = LaneRefusal::Busy;

  auto w = std::make_shared<Waiting>();
  w->task = std::move(task);
  w->ctx = req.ctx;
  const std::string key = KeyOf(middleware::ClientIP(req, *trusted_));
  const uint64_t id = ++next_id_;
  // A 401 of the request counts against its address (AnswerLaneRefusals).
  w->ctx->SetValue(kLaneFailure, std::function<void()>([failures = failures_, key] { failures->Note(key); }));
  w->ctx->SetValue(kLaneTurn, std::function<void()>([turn = w->turn] { turn->GiveBack(); }));
  // The time limit runs from now: the chain's time limit step keeps this
  // earlier deadline, and answers 504 at once once it has passed.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(RequestTimeLimit(cfg_, rules_, req));
  w->ctx->SetDeadline(deadline);
  // At the deadline a request still waiting answers 504; a client that goes
  // away (the listener cancels the context on a reset) takes its request out
  // at once. Both only find it while it waits, and hold neither the request
  // nor the lane.
  auto withdraw = [queue = std::weak_ptr<Queue>(queue_), timers = &timers_, pool = &refusals_, key, id,
                   weak = std::weak_ptr<Waiting>(w)](const LaneRefusal* refusal) {
    std::shared_ptr<Queue> q = queue.lock();
    if (!q) return;
    std::optional<Queue::Task> out = q->Withdraw(key, id);
    std::shared_ptr<Waiting> x = weak.lock();  // held by `out` while it waits
    if (!out || !x) return;
    timers->Cancel(x->timer);
    x->ctx->RemoveHook(x->hook);
    AnswerUnhashed(*pool, x, refusal);
  };
  w->timer = timers_.Schedule(deadline, [withdraw] { withdraw(nullptr); });
  w->hook = w->ctx->OnCancel([withdraw] { withdraw(&kBusy); });

  // What each way out of the queue does first.
  auto leave = [this](Waiting& x) {
    timers_.Cancel(x.timer);
    x.ctx->RemoveHook(x.hook);
  };
  Queue::Task t;
  // The chain runs on a runner; this thread of the lane holds the turn
  // until the chain gives it back or ends.
  t.run = [w, leave, runners = runners_.get()] {
    leave(*w);
    if (!runners->Submit([w] {
          w->task();
          w->turn->GiveBack();
        }))
      return w->task();
    w->turn->Wait();
  };
  // Gone stale before the timer or the hook took it out.
  t.stale = [w] { return w->ctx->Done(); };
  t.drop = [this, w, leave](Queue::Drop why) {
    leave(*w);
    switch (why) {
      case Queue::Drop::Evicted:
        return AnswerUnhashed(refusals_, w, &kBusy);
      case Queue::Drop::Stale:
        // Past its time limit it runs up to the time limit step (504).
        if (auto d = w->ctx->Deadline(); d && Clock::now() >= *d) return w->task();
        [[fallthrough]];
      case Queue::Drop::Stopping:
        w->ctx->SetValue(kLaneRefusal, kBusy);
        return w->task();
    }
  };

  Queue::Admitted admitted = queue_->Submit(key, id, std::move(t));
  if (admitted.admission == Queue::Admission::Queued) {
    if (admitted.evicted.drop) admitted.evicted.drop(Queue::Drop::Evicted);
    return;
  }
  leave(*w);
  AnswerUnhashed(refusals_, w, admitted.admission == Queue::Admission::KeyFull ? &kTooMany : &kBusy);
}

}  // namespace server
