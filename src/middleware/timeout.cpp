#include "middleware/timeout.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "middleware/recovery.hpp"
#include "pkg/response/response.hpp"

namespace middleware {

namespace {

using platform::http::Headers;
using platform::http::Request;
using platform::http::ResponseWriter;

// What the waiting step and the worker share. The worker may outlive the
// step, so this is owned by both through a shared_ptr; `real` may be touched
// only under `mu` and only while `closed` is false.
struct TimeoutState {
  std::mutex mu;
  std::condition_variable cv;
  ResponseWriter* real = nullptr;
  bool written = false;
  bool timed_out = false;
  // The step has returned: the real writer is gone, every write is refused.
  bool closed = false;
  bool done = false;
  bool cancelled = false;
};

// The writer handed to the worker. It keeps its own header map, a copy of
// the real writer's taken when the worker starts, and hands it to the real
// writer when the status passes through; so the worker never reaches the
// real writer outside the lock.
class TimeoutWriter final : public ResponseWriter {
 public:
  TimeoutWriter(std::shared_ptr<TimeoutState> state, Headers headers)
      : state_(std::move(state)), headers_(std::move(headers)) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    std::lock_guard lock(state_->mu);
    if (state_->timed_out || state_->closed) return;
    PassHeaders();
    state_->real->WriteHeader(status);
  }

  size_t Write(std::string_view data) override {
    std::lock_guard lock(state_->mu);
    // Refused: "context deadline exceeded" in the writer's terms.
    if (state_->timed_out || state_->closed) return 0;
    PassHeaders();
    return state_->real->Write(data);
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

}  // namespace

platform::http::Middleware Timeout(std::chrono::nanoseconds limit, platform::WorkerPool& pool) {
  return [limit, &pool](platform::http::Handler next) -> platform::http::Handler {
    auto shared_next = std::make_shared<const platform::http::Handler>(std::move(next));
    return [limit, &pool, shared_next](ResponseWriter& w, Request& req) {
      using Clock = platform::Context::Clock;
      Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
      // A deadline already set earlier stays.
      if (auto existing = req.Ctx().Deadline(); existing && *existing < deadline) {
        deadline = *existing;
      } else {
        req.Ctx().SetDeadline(deadline);
      }

      auto state = std::make_shared<TimeoutState>();
      state->real = &w;
      auto tw = std::make_shared<TimeoutWriter>(state, w.Header());
      // The worker's own request: it may run on after this step has returned.
      auto copy = std::make_shared<Request>(req);

      // A cancellation from outside (the client went away) ends the wait too.
      uint64_t hook = req.Ctx().OnCancel([state] {
        {
          std::lock_guard lock(state->mu);
          state->cancelled = true;
        }
        state->cv.notify_all();
      });
      if (hook == 0) state->cancelled = true;  // cancelled before this step ran

      auto task = [state, tw, copy, shared_next] {
        bool skip;
        {
          std::lock_guard lock(state->mu);
          skip = state->closed;  // answered before a worker was free
        }
        if (!skip) {
          try {
            (*shared_next)(*tw, *copy);
          } catch (...) {
            LogPanic(*copy, PanicText(std::current_exception()), StackTrace());
            bool begun;
            {
              std::lock_guard lock(state->mu);
              begun = state->written;
            }
            if (!begun) response::InternalServerError(*tw, "An unexpected error occurred");
          }
        }
        {
          std::lock_guard lock(state->mu);
          state->done = true;
        }
        state->cv.notify_all();
      };
      if (!pool.Submit(task)) task();  // the pool is stopping: run here

      {
        std::unique_lock lock(state->mu);
        bool finished = state->cv.wait_until(lock, deadline, [&] { return state->done || state->cancelled; });
        if (!finished || !state->done) {
          if (!state->written) {
            state->timed_out = true;
            response::Err(w, 504, "Request timeout", {});
          }
        }
        // From here on the worker writes nothing: the real writer is valid
        // only until this step returns.
        state->closed = true;
        state->real = nullptr;
      }
      req.Ctx().RemoveHook(hook);
      // Ends whatever the worker still runs under the context (queries, Redis calls).
      req.Ctx().Cancel();
    };
  };
}

}  // namespace middleware
