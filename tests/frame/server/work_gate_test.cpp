// The gate of bounded work over the whole server: every route of the route
// table that names it (.Bounded()) gives the server's one busy answer while
// the gate is full, as the hashing lane does when it is full; the requests
// the route does not bound are served meanwhile, and once the places are
// given back the bounded ones run again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/kit/table.hpp"
#include "frame/server/server.hpp"
#include "frame/server/work_gate.hpp"
#include "platform/context.hpp"
#include "platform/slots.hpp"
#include "platform/uuid.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::TestServer;

const std::string kBusyBody = "{\"success\":false,\"message\":\"Server busy, try again later\"}\n";
constexpr const char* kCentre = "00000000-0000-4000-8000-000000000001";  // seeded

// Every place of the gate taken, running and waiting, by threads of the
// test until Release.
class Holders {
 public:
  explicit Holders(platform::Slots& places) : places_(places) {
    // One more each time, until one is refused: the gate is full.
    for (size_t held = 0;; ++held) {
      auto refused = std::make_shared<std::atomic<bool>>(false);
      threads_.emplace_back([this, refused] {
        auto place = places_.Enter(*ctx_);
        if (place.outcome() == platform::Slots::Outcome::Busy) refused->store(true);
        // A place held, or one waited for, until the test ends.
        while (place.Held() && !ctx_->Done()) std::this_thread::sleep_for(5ms);
      });
      auto end = std::chrono::steady_clock::now() + 20s;
      while (!refused->load() && places_.Running() + places_.Waiting() <= held &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(2ms);
      if (refused->load()) break;
      EXPECT_EQ(places_.Running() + places_.Waiting(), held + 1);
      if (held > 1024) {
        ADD_FAILURE() << "the gate takes more than 1,024";
        break;
      }
    }
    running_ = places_.Running();
    waiting_ = places_.Waiting();
  }
  ~Holders() { Release(); }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

  void Release() {
    ctx_->Cancel();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  [[nodiscard]] size_t Running() const { return running_; }
  [[nodiscard]] size_t Waiting() const { return waiting_; }

 private:
  platform::Slots& places_;
  std::shared_ptr<platform::Context> ctx_ = platform::Context::Background();
  std::vector<std::thread> threads_;
  size_t running_ = 0, waiting_ = 0;
};

// A request of a bounded route: its path values any UUID, and the query
// value that picks it when the route bounds only some of its requests.
struct Bounded {
  std::string what;
  testsupport::HttpRequest req;
};

std::vector<Bounded> BoundedRequests(TestServer& srv, bool picked) {
  const std::vector<std::string> headers = {testsupport::Bearer(
      testsupport::StaffToken(srv.Config(), std::vector<std::string>{"*"}, platform::Uuid::New().String(), kCentre))};
  std::vector<Bounded> out;
  for (const auto& r : srv.Server().Routes()) {
    if (!r.bounded) continue;
    std::string path = r.path;
    for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{'))
      path.replace(open, path.find('}', open) - open + 1, platform::Uuid::New().String());
    const std::string what = r.method + " " + r.path;
    if (r.bounded->query.empty()) {
      if (picked) out.push_back({what, {r.method, path, "", headers}});
      continue;
    }
    if (!picked) {
      out.push_back({what + " (no " + r.bounded->query + ")", {r.method, path, "", headers}});
      continue;
    }
    for (const auto& v : r.bounded->values)
      out.push_back(
          {what + "?" + r.bounded->query + "=" + v, {r.method, path + "?" + r.bounded->query + "=" + v, "", headers}});
  }
  return out;
}

TEST(WorkGate, EveryBoundedRouteGivesTheOneBusyAnswerWhileTheGateIsFull) {
  TestServer srv;
  const auto bounded = BoundedRequests(srv, true);
  ASSERT_FALSE(bounded.empty()) << "no route names the gate";
  auto holders = std::make_unique<Holders>(srv.Server().BoundedWork().Places());
  EXPECT_GE(holders->Running(), 2u);
  EXPECT_EQ(holders->Waiting(), 2 * holders->Running());

  for (const auto& b : bounded) {
    SCOPED_TRACE(b.what);
    auto res = srv.Do(b.req);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.Header("retry-after"), "5");
    EXPECT_EQ(res.body, kBusyBody);
  }
  // What a route does not bound is served meanwhile.
  for (const auto& b : BoundedRequests(srv, false)) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(srv.Do(b.req).status, 200);
  }

  holders.reset();
  for (const auto& b : bounded) {
    SCOPED_TRACE(b.what);
    auto res = srv.Do(b.req);
    EXPECT_EQ(res.status, 200) << res.body;
  }
  EXPECT_EQ(srv.Server().BoundedWork().Places().Running(), 0u);
  EXPECT_EQ(srv.Server().BoundedWork().Places().Waiting(), 0u);
}

// The gate alone: a request past the places waiting gets the busy answer at
// once, one whose time limit passes while it waits answers 504 unrun, and
// one that enters runs.
TEST(WorkGate, TurnsOfOneGate) {
  auto gate = std::make_shared<server::WorkGate>(1, 1);
  int ran = 0;
  platform::http::Handler h = gate->InTurn([&ran](platform::http::ResponseWriter& w, platform::http::Request&) {
    ++ran;
    w.Write("ran");
  });
  auto run = [&](std::chrono::milliseconds limit) {
    platform::http::Request req;
    req.ctx = platform::Context::Background();
    req.ctx->SetDeadline(platform::Context::Clock::now() + limit);
    platform::http::BufferedResponse w;
    h(w, req);
    return std::pair{w.Status(), std::string(w.BodyRef())};
  };
  EXPECT_EQ(run(5s), (std::pair{200, std::string("ran")}));

  auto held = platform::Context::Background();
  auto place = gate->Places().Enter(*held);
  ASSERT_TRUE(place.Held());
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    auto p = gate->Places().Enter(*held);
    entered = p.Held();
  });
  while (gate->Places().Waiting() == 0 && !entered) std::this_thread::sleep_for(1ms);
  auto busy = run(5s);
  EXPECT_EQ(busy.first, 503);
  EXPECT_EQ(busy.second, kBusyBody);
  held->Cancel();  // the waiter leaves
  waiter.join();
  EXPECT_EQ(run(50ms), (std::pair{504, std::string("{\"success\":false,\"message\":\"Request timeout\"}\n")}));
  EXPECT_EQ(ran, 1);
}

}  // namespace
