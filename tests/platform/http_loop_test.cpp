// The listener's I/O loops: the stall detector, and a shutdown that answers
// what reaches it and waits for the handlers its fibers still run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/context.hpp"
#include "platform/fiber.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "support/http_listener.hpp"
#include "support/log_lines.hpp"
#include "support/raw_http.hpp"

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::ServerOptions;
using testsupport::Listener;
using testsupport::RawConn;
using namespace std::chrono_literals;

namespace {

// Every request on a fiber of its I/O thread, as the frame runs a route
// that waits only through the fibers.
ServerOptions OnFibers() {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.io_threads = 2;
  o.request_threads = 2;
  o.run_on_loop = [](const Request&) { return true; };
  return o;
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

constexpr const char* kStalled = "I/O thread stalled: its loop has not come round";

// A handler that holds its loop's thread for 400 ms is warned of once, by
// the thread and the route, also when it holds it after a wake-up that
// another thread posted (the end of an offloaded call); the quick requests
// beside it are not.
TEST(HttpLoop, AStalledLoopIsWarnedOfOnceByItsThreadAndRoute) {
  std::string sink;
  platform::log::CaptureForTesting(&sink);
  {
    ServerOptions o = OnFibers();
    o.route_name = [](const Request& r) {
      if (r.path.starts_with("/stall/")) return std::string("/stall/{id}");
      if (r.path.starts_with("/woken/")) return std::string("/woken/{id}");
      return r.path;
    };
    Listener l(o, [](ResponseWriter& w, Request& r) {
      if (r.path.starts_with("/woken/")) platform::fiber::Offload([] { std::this_thread::sleep_for(20ms); });
      if (r.path.starts_with("/stall/") || r.path.starts_with("/woken/")) {
        const auto until = std::chrono::steady_clock::now() + 400ms;
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      w.Write("ok");
    });
    RawConn quick(l.Port());
    ASSERT_TRUE(quick.Send(Get("/quick")));
    EXPECT_EQ(quick.Read().status, 200);
    RawConn stall(l.Port());
    ASSERT_TRUE(stall.Send(Get("/stall/42")));
    EXPECT_EQ(stall.Read().status, 200);
    ASSERT_TRUE(quick.Send(Get("/quick")));
    EXPECT_EQ(quick.Read().status, 200);
    ASSERT_TRUE(stall.Send(Get("/woken/43")));
    EXPECT_EQ(stall.Read().status, 200);
    EXPECT_TRUE(l.Stop());
  }
  platform::log::CaptureForTesting(nullptr);
  std::map<std::string, int> warned;
  for (const auto& line : testsupport::Lines(sink)) {
    if (line.at("message").as_string() != kStalled) continue;
    const auto* route = line.if_contains("route");
    if (!route) continue;
    ++warned[std::string(route->as_string())];
    EXPECT_EQ(line.at("level").as_string(), "warn");
    EXPECT_EQ(line.at("method").as_string(), "GET");
    // The second connection was placed on the second thread.
    EXPECT_EQ(line.at("thread").to_number<int64_t>(), 1);
    EXPECT_GE(line.at("stalled_ms").to_number<int64_t>(), 200);
  }
  EXPECT_EQ(warned, (std::map<std::string, int>{{"/stall/{id}", 1}, {"/woken/{id}", 1}})) << sink;
}

// A keep-alive request sent once shutdown began is answered, with
// Connection: close, and not dropped with its idle connection.
TEST(HttpLoop, AKeepAliveRequestSentAfterShutdownBeganIsAnswered) {
  auto l = std::make_unique<Listener>(OnFibers(), [](ResponseWriter& w, Request&) { w.Write("ok"); });
  RawConn c(l->Port());
  ASSERT_TRUE(c.Send(Get("/a")));
  auto first = c.Read();
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.Header("connection"), "close");
  std::thread stop([&] { EXPECT_TRUE(l->Stop()); });
  // The shutdown reaches the idle connection first.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.Send(Get("/b")));
  auto second = c.Read();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(second.Header("connection"), "close");
  stop.join();
}

// A handler that answered before it ended (as the time limit answers for
// one) and runs on is cancelled by the shutdown, which lets its loop run
// until it has ended.
TEST(HttpLoop, ShutdownCancelsAndWaitsForAHandlerThatOutlivedItsAnswer) {
  std::atomic<bool> ended{false}, cancelled{false};
  auto l = std::make_unique<Listener>(OnFibers(), [&](ResponseWriter& w, Request& r) {
    w.WriteHeader(504);
    w.Finish();
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!r.Ctx().Done() && std::chrono::steady_clock::now() < give_up)
      platform::fiber::SleepUntil(std::chrono::steady_clock::now() + 10ms);
    cancelled = r.Ctx().Done();
    // One more wait on the loop, as a settle would.
    platform::fiber::SleepUntil(std::chrono::steady_clock::now() + 20ms);
    ended = true;
  });
  {
    RawConn c(l->Port());
    ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 504);
  }
  EXPECT_TRUE(l->Stop());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(cancelled);
  l.reset();
}

}  // namespace
