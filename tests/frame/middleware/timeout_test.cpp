/*
 * Checks the timeout middleware together with the timers it relies on, and the worker pool. Where
 * the limit must strike, Running calls the handler on its own thread while the test waits for the
 * answer to finish, and promises hold the handler back until then. Where the handler returns at
 * once, the test calls it directly. The last tests use Timers and WorkerPool alone, checking
 * cancellation, draining and refusal after a stop.
 */
#include "frame/middleware/timeout.hpp"

#include "support/log_lines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <stdexcept>

#include <thread>
#include <vector>
#include "frame/middleware/requestid.hpp"
#include "platform/log/log.hpp"
#include "platform/timers.hpp"
#include "platform/worker_pool.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::BufferedResponse;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

using testsupport::Lines;

Request Get(const std::string& path) {
  Request req;
  req.method = "GET";
  req.path = req.route_path = req.target = path;
  return req;
}

// Runs the handler on a thread of its own, as the server does, and waits
// until the answer is finished (by the handler's return or by the limit).
struct Running {
  BufferedResponse res;
  std::promise<void> finished;
  std::thread thread;
  // Takes req by reference, so the request must outlive the thread. The test therefore declares it
  // before the Running object.
  void Start(Handler h, Request& req) {
    // Registered before the thread starts, so a fast finish cannot be missed. A second set_value
    // would throw, so the callback must run once even where the limit has finished the answer and
    // the thread calls Finish again.
    res.OnFinish([this] { finished.set_value(); });
    thread = std::thread([this, h, &req] {
      h(res, req);
      res.Finish();
    });
  }
  // May be called once per object, since a promise hands out its future a single time.
  void WaitFinished() { finished.get_future().wait(); }
  // Destroying a joinable std::thread ends the program, and the thread still uses res. A test must
  // release its handler before this point, or the join waits forever.
  ~Running() {
    if (thread.joinable()) thread.join();
  }
};

TEST(Timeout, AnswersGatewayTimeoutAndDropsTheLateWrite) {
  platform::Timers timers;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<size_t> wrote;
  std::promise<std::string> ctx_err;
  Handler slow = [&, released](ResponseWriter& w, Request& req) {
    // Set before the limit passes, yet it must not show up in the 504: the headers of an
    // unfinished handler are left out of the timeout answer.
    w.Header().Set("X-From-Worker", "1");
    released.wait();  // until the limit has passed and the step answered
    ctx_err.set_value(req.Ctx().Err());
    w.Header().Set("Content-Type", "text/plain");
    wrote.set_value(w.Write("too late"));
  };
  auto h = middleware::RequestID(middleware::Timeout(50ms, timers)(slow));
  Request req = Get("/slow");
  req.headers.Set("X-Request-ID", "rid-t");
  std::promise<void> cancelled;
  // Registered before the handler starts, so the cancellation cannot slip by unseen.
  req.Ctx().OnCancel([&] { cancelled.set_value(); });
  Running run;
  run.Start(h, req);
  run.WaitFinished();
  EXPECT_EQ(run.res.Status(), 504);
  EXPECT_EQ(run.res.BodyRef(), "{\"success\":false,\"message\":\"Request timeout\"}\n");
  EXPECT_EQ(run.res.SentHeaders().Get("X-Request-ID"), "rid-t");
  EXPECT_FALSE(run.res.SentHeaders().Has("X-From-Worker"));
  EXPECT_TRUE(req.Ctx().Done());
  // The timer's thread cancels the context just after finishing the answer;
  // the handler goes on only once it has.
  cancelled.get_future().wait();
  release.set_value();
  // Write reports 0 bytes once the answer is closed, which is how a late handler learns that its
  // output was dropped.
  EXPECT_EQ(wrote.get_future().get(), 0u);
  EXPECT_EQ(ctx_err.get_future().get(), "context canceled");
}

TEST(Timeout, FastHandlerAnswersThroughWithItsHeaders) {
  platform::Timers timers;
  std::optional<platform::Context::Clock::time_point> deadline;
  auto h = middleware::Timeout(5s, timers)([&](ResponseWriter& w, Request& req) {
    // Copied out from inside the handler, because that is where the limit set by the step must be
    // visible.
    deadline = req.Ctx().Deadline();
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Total-Count", "7");
    w.WriteHeader(201);
    w.Write("{}");
  });
  Request req = Get("/fast");
  BufferedResponse res;
  // Set on the outer writer before the step runs; it must be sent along with the headers the
  // handler adds.
  res.Header().Set("X-Request-ID", "outer");
  h(res, req);
  EXPECT_EQ(res.Status(), 201);
  EXPECT_EQ(res.BodyRef(), "{}");
  EXPECT_EQ(res.SentHeaders().Get("X-Total-Count"), "7");
  EXPECT_EQ(res.SentHeaders().Get("X-Request-ID"), "outer");
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GT(*deadline, platform::Context::Clock::now());
  // The step ends the context when it returns.
  EXPECT_EQ(req.Ctx().Err(), "context canceled");
}

TEST(Timeout, KeepsAnEarlierDeadline) {
  platform::Timers timers;
  auto early = platform::Context::Clock::now() + 1h;
  std::optional<platform::Context::Clock::time_point> seen;
  // The limit of 24 h would end later than the deadline of 1 h set on the request, so the handler
  // must still see the earlier one unchanged.
  auto h = middleware::Timeout(24h, timers)([&](ResponseWriter&, Request& req) { seen = req.Ctx().Deadline(); });
  Request req = Get("/x");
  req.Ctx().SetDeadline(early);
  BufferedResponse res;
  h(res, req);
  EXPECT_EQ(seen, early);
}

// A request whose deadline (set when it was queued) passed before the step
// began answers as the timer would, with the outer headers, and nothing
// after the step runs.
TEST(Timeout, DeadlinePassedWhileQueuedAnswers504WithoutRunningTheRest) {
  platform::Timers timers;
  std::atomic<int> ran{0};
  auto h = middleware::RequestID(middleware::Timeout(5s, timers)([&](ResponseWriter& w, Request&) {
    ran.fetch_add(1);
    w.Write("ran");
  }));
  Request req = Get("/login");
  req.headers.Set("X-Request-ID", "rid-q");
  // One millisecond in the past, so the step finds the deadline gone at once and the 5 s limit
  // plays no part.
  req.Ctx().SetDeadline(platform::Context::Clock::now() - 1ms);
  BufferedResponse res;
  h(res, req);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(res.Status(), 504);
  EXPECT_EQ(res.BodyRef(), "{\"success\":false,\"message\":\"Request timeout\"}\n");
  EXPECT_EQ(res.SentHeaders().Get("X-Request-ID"), "rid-q");
  EXPECT_EQ(req.Ctx().Err(), "context canceled");
}

TEST(Timeout, AnswerBegunBeforeTheLimitIsKeptAndLaterWritesAreRefused) {
  platform::Timers timers;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<size_t> wrote;
  // The answer is begun well within 50 ms and then held open. When the limit strikes, the status
  // and the first part stay, no 504 takes their place, and the second write returns 0.
  auto h = middleware::Timeout(50ms, timers)([&, released](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    w.Write("first ");
    released.wait();
    wrote.set_value(w.Write("second"));
  });
  Request req = Get("/stream");
  Running run;
  run.Start(h, req);
  run.WaitFinished();
  EXPECT_EQ(run.res.Status(), 200);
  EXPECT_EQ(run.res.BodyRef(), "first ");
  release.set_value();
  EXPECT_EQ(wrote.get_future().get(), 0u);
}

// Adds the log capture to the timeout tests that need it; sink is detached again in TearDown
// before it is destroyed.
class TimeoutLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::Setup(false);
    platform::log::CaptureForTesting(&sink);
  }
  void TearDown() override { platform::log::CaptureForTesting(nullptr); }
  std::string sink;
};

TEST_F(TimeoutLogTest, PanicIsAnsweredLikeRecovery) {
  platform::Timers timers;
  // There is no Recovery in this chain, so both the 500 and the log line come from the timeout
  // step itself.
  auto h = middleware::RequestID(middleware::Timeout(
      5s, timers)([](ResponseWriter&, Request&) -> void { throw std::logic_error("worker boom"); }));
  Request req = Get("/panic");
  req.method = "DELETE";
  req.headers.Set("X-Request-ID", "rid-p");
  BufferedResponse res;
  h(res, req);
  EXPECT_EQ(res.Status(), 500);
  EXPECT_EQ(res.BodyRef(), "{\"success\":false,\"message\":\"An unexpected error occurred\"}\n");
  EXPECT_EQ(res.SentHeaders().Get("X-Request-ID"), "rid-p");
  auto lines = Lines(sink);
  ASSERT_EQ(lines.size(), 1u) << sink;
  EXPECT_EQ(lines[0].at("level"), "error");
  EXPECT_EQ(lines[0].at("message"), "Panic recovered");
  EXPECT_EQ(lines[0].at("error"), "worker boom");
  EXPECT_FALSE(lines[0].at("stack").as_string().empty());
  EXPECT_EQ(lines[0].at("method"), "DELETE");
  EXPECT_EQ(lines[0].at("path"), "/panic");
  EXPECT_EQ(lines[0].at("request_id"), "rid-p");
}

TEST(Timers, RunAtTheirDeadlinesUnlessCancelled) {
  platform::Timers timers;
  std::promise<int> first;
  std::atomic<int> cancelled_ran{0};
  auto now = platform::Timers::Clock::now();
  // Due 20 ms before the other timer, so by the time that one has run, this one would have run too
  // had the cancel not worked.
  uint64_t c = timers.Schedule(now + 20ms, [&] { cancelled_ran = 1; });
  timers.Schedule(now + 40ms, [&] { first.set_value(2); });
  EXPECT_TRUE(timers.Cancel(c));
  EXPECT_EQ(first.get_future().get(), 2);
  EXPECT_EQ(cancelled_ran.load(), 0);
  // The timer is already gone, so a second cancel has nothing to remove and says so.
  EXPECT_FALSE(timers.Cancel(c));
}

TEST(WorkerPool, RunsEveryQueuedTaskBeforeStopping) {
  std::atomic<int> ran{0};
  {
    // The inner block makes the destructor run before the count is read. It has to finish all 100
    // tasks, although two threads cannot have taken them all by then.
    platform::WorkerPool pool(2);
    for (int i = 0; i < 100; ++i) pool.Submit([&] { ran++; });
  }
  EXPECT_EQ(ran.load(), 100);
}

// Tasks go to parked threads directly or wait in the queue when none is
// parked: from several submitters at once every task runs once, a stop
// wakes the parked threads, and nothing is taken after it.
TEST(WorkerPool, HandsTasksToParkedThreadsAndStopsThem) {
  std::atomic<int> ran{0};
  platform::WorkerPool pool(3);
  // Each round starts with parked threads and then floods them: 4 submitters with 250 tasks each
  // make 1000, and three rounds 3000.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(20ms);  // every thread parked
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t)
      submitters.emplace_back([&] {
        for (int i = 0; i < 250; ++i) EXPECT_TRUE(pool.Submit([&] { ran++; }));
      });
    for (auto& t : submitters) t.join();
  }
  // Gives the three threads time to finish and park again, so that Stop meets idle threads and has
  // to wake them.
  std::this_thread::sleep_for(20ms);
  pool.Stop();
  EXPECT_EQ(ran.load(), 3000);
  EXPECT_EQ(pool.Queued(), 0u);
  // After Stop the task is turned down rather than queued, so the count stays at 3000.
  EXPECT_FALSE(pool.Submit([&] { ran++; }));
  EXPECT_EQ(ran.load(), 3000);
}

}  // namespace
