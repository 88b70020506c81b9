/*
 * Checks that the recovery middleware turns an exception from the handler into a 500 answer and
 * one log line, and stays out of the way otherwise. The fixture captures the log in a string that
 * Lines parses. A request made by Get passes through Recovery into a handler that throws, or
 * answers normally, and the test then compares the buffered response with the captured log.
 */
#include "frame/middleware/recovery.hpp"

#include "support/log_lines.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "frame/middleware/logger.hpp"
#include "frame/middleware/requestid.hpp"
#include "platform/log/log.hpp"

namespace {

using platform::http::BufferedResponse;
using platform::http::Request;
using platform::http::ResponseWriter;

using testsupport::Lines;

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::Setup(false);
    // Hands over a pointer to sink; TearDown takes it back before the fixture is destroyed.
    platform::log::CaptureForTesting(&sink);
  }
  void TearDown() override { platform::log::CaptureForTesting(nullptr); }
  std::string sink;
};

// Fills the three path fields alike and sets a fixed request ID, which reaches the answer and the
// log only where RequestID is in the chain.
Request Get(const std::string& path) {
  Request req;
  req.method = "GET";
  req.path = req.route_path = req.target = path;
  req.headers.Set("X-Request-ID", "rid-1");
  return req;
}

TEST_F(RecoveryTest, AnswersFiveHundredAndLogsOncePerPanicWithoutAccessLine) {
  // The order of the chain: the logger sits inside recovery.
  auto h = middleware::RequestID(middleware::Recovery(middleware::LoggerWithSkipPaths({})(
      [](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); })));
  Request req = Get("/api/v1/boom");
  BufferedResponse res;
  h(res, req);

  EXPECT_EQ(res.Status(), 500);
  EXPECT_EQ(res.BodyRef(), "{\"success\":false,\"message\":\"An unexpected error occurred\"}\n");
  EXPECT_EQ(res.SentHeaders().Get("X-Request-ID"), "rid-1");
  auto lines = Lines(sink);
  // Exactly one line: the exception leaves the logger before it writes its access line, so what
  // remains is the line from Recovery.
  ASSERT_EQ(lines.size(), 1u) << sink;
  const auto& l = lines[0];
  EXPECT_EQ(l.at("level"), "error");
  EXPECT_EQ(l.at("message"), "Panic recovered");
  EXPECT_EQ(l.at("error"), "boom");
  EXPECT_FALSE(l.at("stack").as_string().empty());
  EXPECT_EQ(l.at("method"), "GET");
  EXPECT_EQ(l.at("path"), "/api/v1/boom");
  EXPECT_EQ(l.at("request_id"), "rid-1");
  // Fields in the order error, stack, method, path, request_id.
  std::vector<std::string> keys;
  for (const auto& kv : l) keys.emplace_back(kv.key());
  std::vector<std::string> want{"level", "error", "stack", "method", "path", "request_id", "time", "caller", "message"};
  EXPECT_EQ(keys, want);
}

TEST_F(RecoveryTest, DescribesExceptionsThatAreNotStdExceptions) {
  // A type with no text to report and no standard base, so the description can only fall back on
  // the type.
  struct Odd {};
  struct Case {
    std::function<void()> thrower;
    std::string want;
  } cases[] = {
      {[] { throw 42; }, "exception of type int"},
      {[] { throw std::string("text thrown"); }, "text thrown"},
      {[] { throw Odd{}; }, "exception of type"},
  };
  for (auto& c : cases) {
    // The fixture is set up once for the whole loop, so each case has to start from an empty log
    // to count its own line.
    sink.clear();
    auto h = middleware::Recovery([&](ResponseWriter&, Request&) { c.thrower(); });
    Request req = Get("/x");
    BufferedResponse res;
    h(res, req);
    EXPECT_EQ(res.Status(), 500);
    auto lines = Lines(sink);
    ASSERT_EQ(lines.size(), 1u);
    // Searches for a part of the text because the name of a local type such as Odd depends on the
    // compiler; the case for it checks just the words before the name.
    EXPECT_NE(std::string(lines[0].at("error").as_string()).find(c.want), std::string::npos) << lines[0].at("error");
  }
}

TEST_F(RecoveryTest, LeavesAnAnswerAlreadyBegun) {
  auto h = middleware::Recovery([](ResponseWriter& w, Request&) {
    w.WriteHeader(201);
    w.Write("partial");
    // Status and body are already under way here. Recovery may no longer replace them with a 500
    // or append its JSON, but it still logs the exception.
    throw std::runtime_error("late");
  });
  Request req = Get("/x");
  BufferedResponse res;
  h(res, req);
  EXPECT_EQ(res.Status(), 201);
  EXPECT_EQ(res.BodyRef(), "partial");
  EXPECT_EQ(Lines(sink).size(), 1u);
}

TEST_F(RecoveryTest, PassesNormalAnswersThrough) {
  auto h = middleware::Recovery([](ResponseWriter& w, Request&) { w.WriteHeader(418); });
  Request req = Get("/x");
  BufferedResponse res;
  h(res, req);
  EXPECT_EQ(res.Status(), 418);
  EXPECT_TRUE(sink.empty());
}

}  // namespace
