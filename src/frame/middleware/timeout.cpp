#include "frame/middleware/timeout.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "frame/middleware/recovery.hpp"
#include "frame/response/response.hpp"

namespace middleware {

namespace {

using platform::http::Headers;
using platform::http::Request;
using platform::http::ResponseWriter;

// What the handler's thread and the timer share; `real` may be touched only
// under `mu` and only while `closed` is false.
struct TimeoutState {
  std::mutex mu;
  ResponseWriter* real = nullptr;
  bool written = false;
  bool timed_out = false;
  // The answer is final (the step returned or the time limit answered):
  // every later write is refused.
  bool closed = false;
  platform::Context::Clock::time_point deadline;
  // The request's context: once a write of the request committed, its
  // deadline lies later (the time the answer to that write is given).
  platform::ContextPtr ctx;
  // The timer in force (a commit moves it to the later deadline).
  uint64_t timer = 0;

  // Under mu, while not closed: the time limit answers (504 unless the
  // handler began its answer) and the answer becomes final.
  void ExpireLocked() {
    if (!written) {
      timed_out = true;
      // What the client got, whatever the handler writes later: an unstored
      // request is logged and audited with it.
      ctx->MarkAnswered(504);
      response::Err(*real, 504, "Request timeout", {});
    }
    closed = true;
    real->Finish();
    real = nullptr;
  }
  // A handler that begins its answer after the deadline lost the race with
  // the timer thread, which may run late: the deadline decides, not which
  // thread got there first.
  bool PastDeadlineLocked() const {
    return !written && platform::Context::Clock::now() >= ctx->Deadline().value_or(deadline);
  }
};

// The writer handed to the rest of the chain. It keeps its own header map,
// a copy of the real writer's, and hands it over when the status passes
// through, so nothing reaches the real writer outside the lock.
class TimeoutWriter final : public ResponseWriter {
 public:
  TimeoutWriter(std::shared_ptr<TimeoutState> state, Headers headers)
      : state_(std::move(state)), headers_(std::move(headers)) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    std::lock_guard lock(state_->mu);
    if (state_->timed_out || state_->closed) return;
    if (state_->PastDeadlineLocked()) return state_->ExpireLocked();
    PassHeaders();
    state_->real->WriteHeader(status);
  }

  size_t Write(std::string_view data) override {
    std::lock_guard lock(state_->mu);
    // Refused: "context deadline exceeded" in the writer's terms.
    if (state_->timed_out || state_->closed) return 0;
    if (state_->PastDeadlineLocked()) {
      state_->ExpireLocked();
      return 0;
    }
    PassHeaders();
    return state_->real->Write(data);
  }

  size_t WriteOwned(std::string&& data) override {
    std::lock_guard lock(state_->mu);
    if (state_->timed_out || state_->closed) return 0;
    PassHeaders();
    return state_->real->WriteOwned(std::move(data));
  }

 private:
  void PassHeaders() {
    if (state_->written) return;
    state_->written = true;
    state_->real->Header() = headers_;
  }

  std::shared_ptr<TimeoutState> state_;
  Headers headers_;
};

// At the deadline: answer 504 unless the handler began its answer, make the
// answer final either way, and cancel the context. A request whose write
// committed meanwhile has a later deadline, the time its answer is given:
// the timer moves there. `real` stays valid while the step has not returned,
// and the step closes the state under the lock before it returns.
void Arm(platform::Timers& timers, const std::shared_ptr<TimeoutState>& state,
         platform::Context::Clock::time_point at) {
  uint64_t id = timers.Schedule(at, [&timers, state] {
    std::optional<platform::Context::Clock::time_point> later;
    {
      std::lock_guard lock(state->mu);
      if (state->closed) return;
      if (auto d = state->ctx->Deadline(); d && *d > platform::Context::Clock::now()) {
        later = *d;
      } else {
        state->ExpireLocked();
      }
    }
    if (later) return Arm(timers, state, *later);
    state->ctx->Cancel();
  });
  std::lock_guard lock(state->mu);
  state->timer = id;
}

}  // namespace

platform::http::Middleware Timeout(std::chrono::nanoseconds limit, platform::Timers& timers) {
  return [limit, &timers](platform::http::Handler next) -> platform::http::Handler {
    return [limit, &timers, next = std::move(next)](ResponseWriter& w, Request& req) {
      using Clock = platform::Context::Clock;
      const Clock::time_point now = Clock::now();
      Clock::time_point deadline = now + std::chrono::duration_cast<Clock::duration>(limit);
      // A deadline already set earlier stays (one set when the request was
      // queued: the time it waited counts).
      if (auto existing = req.Ctx().Deadline(); existing && *existing < deadline) {
        deadline = *existing;
      } else {
        req.Ctx().SetDeadline(deadline);
      }
      // The limit passed before the request's turn came: it answers as the
      // timer would, and nothing of the rest runs.
      if (deadline <= now) {
        req.Ctx().MarkAnswered(504);
        response::Err(w, 504, "Request timeout", {});
        req.Ctx().Cancel();
        return;
      }

      auto state = std::make_shared<TimeoutState>();
      state->real = &w;
      state->deadline = deadline;
      state->ctx = req.ctx;
      TimeoutWriter tw(state, w.Header());
      Arm(timers, state, deadline);

      try {
        next(tw, req);
      } catch (...) {
        LogPanic(req, PanicText(std::current_exception()), StackTrace());
        bool begun;
        {
          std::lock_guard lock(state->mu);
          begun = state->written;
        }
        if (!begun) response::UnexpectedError(tw);
      }
      uint64_t timer;
      {
        std::lock_guard lock(state->mu);
        state->closed = true;
        state->real = nullptr;
        timer = state->timer;
      }
      timers.Cancel(timer);
      // Ends whatever still runs under the context.
      req.Ctx().Cancel();
    };
  };
}

}  // namespace middleware
