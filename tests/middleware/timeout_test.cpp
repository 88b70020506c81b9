/*
 * Runs handlers on a worker pool under a time limit and checks who gets to answer. The calling
 * thread waits for the worker; if the limit passes first, it sends a 504 and returns while the
 * handler may still be running, and from then on that handler's writes are refused. To make this
 * repeatable, tests block the worker on a promise, let the step answer, then release the worker
 * and read what it reports back. The last test covers the pool itself, whose rule of finishing
 * queued work the others rely on.
 */
#include "middleware/timeout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <stdexcept>

#include "middleware/requestid.hpp"
#include "platform/log/log.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::BufferedResponse;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

// Parses the captured log into one JSON object per line. It relies on each entry ending in a
// newline, because the search moves on from the newline it found.
std::vector<boost::json::object> Lines(const std::string& sink) {
  std::vector<boost::json::object> out;
  size_t start = 0;
  while (start < sink.size()) {
    size_t nl = sink.find('\n', start);
    out.push_back(boost::json::parse(sink.substr(start, nl - start)).as_object());
    start = nl + 1;
  }
  return out;
}

Request Get(const std::string& path) {
  Request req;
  req.method = "GET";
  req.path = req.route_path = req.target = path;
  return req;
}

// What a worker did after the step returned, reported back to the test.
struct Late {
  // The test sets release; the worker sets the other two. Waiting on their futures also makes sure
  // the worker has got that far before the test checks its results.
  std::promise<void> release;
  std::promise<size_t> wrote;
  std::promise<std::string> ctx_err;
};

TEST(Timeout, AnswersGatewayTimeoutAndDropsTheLateWrite) {
  platform::WorkerPool pool(2);
  Late late;
  auto released = late.release.get_future().share();
  Handler slow = [&, released](ResponseWriter& w, Request& req) {
    // Set before the limit passes but never sent, so its absence from the 504 shows that the
    // worker's headers are kept apart from the real answer.
    w.Header().Set("X-From-Worker", "1");
    // Waits until the limit has passed and the step has answered.
    released.wait();
    late.ctx_err.set_value(req.Ctx().Err());
    w.Header().Set("Content-Type", "text/plain");
    late.wrote.set_value(w.Write("too late"));
  };
  // RequestID wraps the time limit, so the 504 written by the step carries the request's id too.
  auto h = middleware::RequestID(middleware::Timeout(50ms, pool)(slow));
  Request req = Get("/slow");
  req.headers.Set("X-Request-ID", "rid-t");
  {
    BufferedResponse res;
    h(res, req);
    EXPECT_EQ(res.Status(), 504);
    EXPECT_EQ(res.BodyRef(), "{\"success\":false,\"message\":\"Request timeout\"}\n");
    EXPECT_EQ(res.SentHeaders().Get("X-Request-ID"), "rid-t");
    EXPECT_FALSE(res.SentHeaders().Has("X-From-Worker"));
    EXPECT_TRUE(req.Ctx().Done());
    // The real writer goes away here, as it does when the connection sends it.
  }
  // Released only after the response object is gone. A late write that still reached it would
  // touch a destroyed object, so it has to be stopped before that.
  late.release.set_value();
  // Zero bytes taken is how a handler learns that its answer no longer counts.
  EXPECT_EQ(late.wrote.get_future().get(), 0u);
  EXPECT_EQ(late.ctx_err.get_future().get(), "context canceled");
}

TEST(Timeout, FastHandlerAnswersThroughWithItsHeaders) {
  platform::WorkerPool pool(1);
  std::optional<platform::Context::Clock::time_point> deadline;
  auto h = middleware::Timeout(5s, pool)([&](ResponseWriter& w, Request& req) {
    deadline = req.Ctx().Deadline();
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Total-Count", "7");
    w.WriteHeader(201);
    w.Write("{}");
  });
  Request req = Get("/fast");
  BufferedResponse res;
  // Set before the step runs, as an outer layer would do; the headers of the worker must be added
  // to it, not replace it.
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
  platform::WorkerPool pool(1);
  auto early = platform::Context::Clock::now() + 1h;
  std::optional<platform::Context::Clock::time_point> seen;
  // The limit of 24 hours is later than the request's own deadline of one hour, so the earlier one
  // must stand. The limit can shorten a deadline but not extend it.
  auto h = middleware::Timeout(24h, pool)([&](ResponseWriter&, Request& req) { seen = req.Ctx().Deadline(); });
  Request req = Get("/x");
  req.Ctx().SetDeadline(early);
  BufferedResponse res;
  h(res, req);
  // An empty optional is not equal to a time, so this also fails if the handler did not run.
  EXPECT_EQ(seen, early);
}

TEST(Timeout, AnswerBegunBeforeTheLimitIsKeptAndLaterWritesAreRefused) {
  platform::WorkerPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<size_t> wrote;
  auto h = middleware::Timeout(50ms, pool)([&, released](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    // The answer has begun before the 50 ms are over, so the step can no longer turn it into a
    // 504. It sends what was written so far and closes the writer.
    w.Write("first ");
    released.wait();
    wrote.set_value(w.Write("second"));
  });
  Request req = Get("/stream");
  {
    BufferedResponse res;
    h(res, req);
    EXPECT_EQ(res.Status(), 200);
    EXPECT_EQ(res.BodyRef(), "first ");
  }
  release.set_value();
  EXPECT_EQ(wrote.get_future().get(), 0u);
}

class TimeoutLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::Setup(false);
    platform::log::CaptureForTesting(&sink);
  }
  // The log must stop writing to sink before the fixture, and the string with it, is destroyed.
  void TearDown() override { platform::log::CaptureForTesting(nullptr); }
  std::string sink;
};

TEST_F(TimeoutLogTest, PanicInTheWorkerIsAnsweredLikeRecovery) {
  platform::WorkerPool pool(1);
  auto h = middleware::RequestID(
      middleware::Timeout(5s, pool)([](ResponseWriter&, Request&) -> void { throw std::logic_error("worker boom"); }));
  Request req = Get("/panic");
  req.method = "DELETE";
  req.headers.Set("X-Request-ID", "rid-p");
  BufferedResponse res;
  h(res, req);
  EXPECT_EQ(res.Status(), 500);
  // The client gets a general message; the text of the exception appears only in the log line
  // checked below.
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

TEST(Timeout, ARequestStillQueuedAtItsLimitIsNotRun) {
  // A single worker, so that the blocking task keeps the request in the queue until its limit has
  // passed.
  platform::WorkerPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  // Occupy the only worker.
  pool.Submit([released] { released.wait(); });
  std::atomic<bool> ran{false};
  auto h = middleware::Timeout(30ms, pool)([&](ResponseWriter&, Request&) { ran = true; });
  Request req = Get("/queued");
  BufferedResponse res;
  h(res, req);
  EXPECT_EQ(res.Status(), 504);
  release.set_value();
  // Stop lets queued tasks finish first, so the abandoned request has had its turn before ran is
  // checked. Without this the check could pass merely by being early. The release above has to
  // come first, or the worker would never end.
  pool.Stop();
  EXPECT_FALSE(ran);
}

TEST(Timeout, CancellationFromOutsideEndsTheWait) {
  platform::WorkerPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  // With a limit of one hour, only the cancellation can end the wait in time.
  auto h = middleware::Timeout(1h, pool)([released](ResponseWriter&, Request&) { released.wait(); });
  Request req = Get("/gone");
  // The thread gets its own shared pointer, so the context stays alive for as long as it may
  // cancel it.
  auto ctx = req.ctx;
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  BufferedResponse res;
  h(res, req);
  canceller.join();
  EXPECT_EQ(res.Status(), 504);
  release.set_value();
}

TEST(WorkerPool, RunsEveryQueuedTaskBeforeStopping) {
  std::atomic<int> n{0};
  {
    // The pool's destructor finishes the queue at the end of the block, so n is complete when it
    // is read after it.
    platform::WorkerPool pool(3);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Submit([&] { ++n; }));
    // A task that throws must not bring down its worker or the process.
    pool.Submit([] { throw std::runtime_error("ignored"); });
  }
  EXPECT_EQ(n, 100);
  platform::WorkerPool stopped(1);
  stopped.Stop();
  // After Stop a task is refused with false, so the caller can tell that it will not run.
  EXPECT_FALSE(stopped.Submit([] {}));
}

}  // namespace
