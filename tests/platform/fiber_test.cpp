// Fibers on one thread: they wait on descriptors, pauses and waiters without
// holding the thread, and waiters serve threads and fibers alike.
#include "platform/fiber.hpp"
#include "platform/resolve.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fiber = platform::fiber;
using Clock = fiber::Clock;
using namespace std::chrono_literals;

namespace {

// A loop of one thread for the fibers under test: posted steps, timers and
// descriptor watches, run by poll().
class TestLoop final : public fiber::Loop {
 public:
  // Only notes the watch; polling happens in RunUntil. watches_ and timers_ are not guarded by
  // mu_, so WatchFd and At must be called on the thread that runs the loop.
  void WatchFd(int fd, short events, Clock::time_point until, std::function<void(short)> done) override {
    watches_.push_back({fd, events, until, std::move(done)});
  }
  void At(Clock::time_point until, std::function<void()> done) override { timers_.push_back({until, std::move(done)}); }
  // May be called from other threads, as mu_ guards posted_. It does not interrupt a poll under
  // way, but that poll lasts 1 ms at most, so the step runs in the next round.
  void Post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }

  // Runs steps until `finished` holds; false when 10 s pass first.
  bool RunUntil(const std::function<bool()>& finished) {
    // The limit is checked only between rounds, so a step that blocks the thread holds the loop
    // past it.
    const auto end = Clock::now() + 10s;
    while (!finished()) {
      if (Clock::now() > end) return false;
      std::vector<std::function<void()>> posted;
      {
        std::lock_guard lock(mu_);
        // Steps are taken out under the lock and run without it. A step that posts again would
        // otherwise lock mu_ twice on one thread; now its post waits in posted_ for the next
        // round.
        posted.swap(posted_);
      }
      for (auto& fn : posted) fn();
      // A timer's callback may call At, which would grow the list while it is walked. With the old
      // list moved out, new timers and those not yet due gather in timers_ for the next round.
      auto timers = std::move(timers_);
      timers_.clear();
      for (auto& t : timers) {
        if (t.until <= Clock::now()) {
          t.done();
        } else {
          timers_.push_back(std::move(t));
        }
      }
      // fds[i] belongs to watches_[i], so no watch may be added between here and the move below.
      std::vector<pollfd> fds;
      for (const auto& w : watches_) fds.push_back({w.fd, w.events, 0});
      // The 1 ms limit lets posts and timers be looked at again even when no descriptor stirs.
      // With no watches this is just a 1 ms sleep.
      poll(fds.data(), fds.size(), 1);
      auto watches = std::move(watches_);
      watches_.clear();
      for (size_t i = 0; i < watches.size(); ++i) {
        // A hang-up or error alone leaves this 0, and the watch then stays until its time. The
        // callback gets 0 only when the time ran out.
        const short seen = fds[i].revents & (POLLIN | POLLOUT);
        if (seen || watches[i].until <= Clock::now()) {
          watches[i].done(seen);
        } else {
          watches_.push_back(std::move(watches[i]));
        }
      }
    }
    return true;
  }

 private:
  struct Watch {
    int fd;
    short events;
    Clock::time_point until;
    std::function<void(short)> done;
  };
  struct Timer {
    Clock::time_point until;
    std::function<void()> done;
  };
  std::vector<Watch> watches_;
  std::vector<Timer> timers_;
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
};

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close(r);
    close(w);
  }
  void Put(char c) const { EXPECT_EQ(write(w, &c, 1), 1); }
  // Blocks the whole thread while the pipe is empty, so on a fiber it may be called only after
  // WaitFd reported POLLIN.
  char Take() const {
    char c = 0;
    EXPECT_EQ(read(r, &c, 1), 1);
    return c;
  }
};

}  // namespace

TEST(Fiber, FibersTakeTurnsOnOneThreadWhileTheyWaitOnDescriptors) {
  TestLoop loop;
  Pipe ping, pong;
  std::vector<std::string> steps;
  std::vector<std::thread::id> threads;
  int ended = 0;
  EXPECT_FALSE(fiber::OnFiber());
  // Start runs the body at once, up to its first wait, and then returns. The body refers to the
  // test's locals, which must therefore outlive the fiber.
  fiber::Start(loop, [&] {
    EXPECT_TRUE(fiber::OnFiber());
    threads.push_back(std::this_thread::get_id());
    steps.push_back("a waits");
    EXPECT_EQ(fiber::WaitFd(ping.r, POLLIN, Clock::now() + 5s), POLLIN);
    steps.push_back(std::string("a got ") + ping.Take());
    pong.Put('y');
    ++ended;
  });
  fiber::Start(loop, [&] {
    threads.push_back(std::this_thread::get_id());
    steps.push_back("b sends");
    // Makes the first fiber's descriptor readable but does not switch to it; that fiber goes on
    // only once the loop polls.
    ping.Put('x');
    EXPECT_EQ(fiber::WaitFd(pong.r, POLLIN, Clock::now() + 5s), POLLIN);
    steps.push_back(std::string("b got ") + pong.Take());
    ++ended;
  });
  // Both started, both waiting: the thread is back here.
  EXPECT_EQ(steps, (std::vector<std::string>{"a waits", "b sends"}));
  ASSERT_TRUE(loop.RunUntil([&] { return ended == 2; }));
  // The second fiber cannot overtake the first here: pong stays empty until the first has read 'x'
  // and put 'y'.
  EXPECT_EQ(steps, (std::vector<std::string>{"a waits", "b sends", "a got x", "b got y"}));
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[1], std::this_thread::get_id());
}

TEST(Fiber, PausesAndTimedOutWaitsEndInTheirOrder) {
  TestLoop loop;
  Pipe idle;
  std::vector<int> woke;
  // Started out of order, so waking in the order of starting would give 30, 10, 20 and fail.
  for (int ms : {30, 10, 20}) {
    // ms is captured by value because the loop variable is gone when the fiber wakes.
    fiber::Start(loop, [&, ms] {
      fiber::SleepUntil(Clock::now() + std::chrono::milliseconds(ms));
      woke.push_back(ms);
    });
  }
  // Starts at -1 so that the 0 of a timed-out wait can be told from a wait that never returned.
  short seen = -1;
  fiber::Start(loop, [&] {
    seen = fiber::WaitFd(idle.r, POLLIN, Clock::now() + 40ms);
    woke.push_back(40);
  });
  ASSERT_TRUE(loop.RunUntil([&] { return woke.size() == 4; }));
  EXPECT_EQ(woke, (std::vector<int>{10, 20, 30, 40}));
  EXPECT_EQ(seen, 0);  // nothing came: its time
}

TEST(Fiber, OffAFiberTheWaitsBlockTheThread) {
  Pipe p;
  auto start = Clock::now();
  EXPECT_EQ(fiber::WaitFd(p.r, POLLIN, start + 20ms), 0);
  EXPECT_GE(Clock::now() - start, 20ms);
  p.Put('z');
  // The byte is already in the pipe, so this returns at once and not after 5 s.
  EXPECT_EQ(fiber::WaitFd(p.r, POLLIN, Clock::now() + 5s) & POLLIN, POLLIN);
  start = Clock::now();
  fiber::SleepUntil(start + 10ms);
  EXPECT_GE(Clock::now() - start, 10ms);
}

// A pool of tokens handed out one at a time by another thread, waited for by
// fibers of the loop and by plain threads.
TEST(Fiber, WaitersServeFibersAndThreadsAlike) {
  TestLoop loop;
  std::mutex mu;
  fiber::Waiters waiters;
  int tokens = 0;
  std::atomic<int> served{0};
  auto take = [&] {
    // Wait gives the lock up while it waits and holds it again on return, so the check and the
    // decrement are one step. The check is repeated because a notice does not reserve a token:
    // another taker may have come first.
    std::unique_lock lock(mu);
    while (tokens == 0) waiters.Wait(lock, Clock::now() + 5s);
    --tokens;
    served.fetch_add(1);
  };
  constexpr int kFibers = 40, kThreads = 4;
  for (int i = 0; i < kFibers; ++i) fiber::Start(loop, take);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(take);
  std::thread giver([&] {
    for (int i = 0; i < kFibers + kThreads; ++i) {
      std::this_thread::sleep_for(1ms);
      {
        // Changed under mu, so a taker cannot miss the token between seeing zero and starting to
        // wait.
        std::lock_guard lock(mu);
        ++tokens;
      }
      waiters.NotifyOne();
    }
  });
  // The loop drives only the 40 fibers; the 4 threads run by themselves. All 44 add to served,
  // which is atomic for that reason.
  EXPECT_TRUE(loop.RunUntil([&] { return served.load() == kFibers + kThreads; }));
  giver.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(tokens, 0);

  // A wait that no notice ends ends at its time, on a fiber and on a thread.
  bool timed_out = false;
  fiber::Start(loop, [&] {
    std::unique_lock lock(mu);
    const auto until = Clock::now() + 20ms;
    waiters.Wait(lock, until);
    // Waking early would leave this false, and RunUntil would then give up after its 10 s.
    timed_out = Clock::now() >= until;
  });
  EXPECT_TRUE(loop.RunUntil([&] { return timed_out; }));
  std::unique_lock lock(mu);
  const auto until = Clock::now() + 20ms;
  waiters.Wait(lock, until);
  EXPECT_GE(Clock::now(), until);
}

TEST(Fiber, AnOffloadedCallLeavesTheLoopFreeAndItsWaitEndsAtItsTime) {
  TestLoop loop;
  // A blocking call on a fiber: the loop goes on with another fiber's pauses
  // meanwhile, and the fiber goes on once the call returned.
  std::atomic<bool> release{false};
  bool offloaded = false, done = false;
  int ticks = 0;
  fiber::Start(loop, [&] {
    // If this held the loop's thread, the second fiber would never start, release would stay false
    // and the call would never end.
    offloaded = fiber::Offload([&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    done = true;
  });
  fiber::Start(loop, [&] {
    for (; ticks < 5; ++ticks) fiber::SleepUntil(Clock::now() + 2ms);
    release = true;
  });
  // Both have run to their first wait: one in Offload, one in its first pause.
  EXPECT_EQ(fiber::Live(), 2u);
  EXPECT_TRUE(loop.RunUntil([&] { return done; }));
  EXPECT_TRUE(offloaded);
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(fiber::Live(), 0u);

  // One that outlasts its wait: false at the time, the call runs on to its end.
  auto stuck = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::optional<bool> result;
  Clock::time_point until;
  fiber::Start(loop, [&] {
    until = Clock::now() + 30ms;
    result = fiber::Offload(
        [stuck, ended] {
          while (!stuck->load()) std::this_thread::sleep_for(1ms);
          *ended = true;
        },
        until);
  });
  EXPECT_TRUE(loop.RunUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  EXPECT_GE(Clock::now(), until);
  *stuck = true;
  // Gives the call about 2 s to notice the flag and end.
  for (int i = 0; i < 2000 && !ended->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended->load());

  // Off a fiber: the thread waits.
  EXPECT_TRUE(fiber::Offload([] {}));
  EXPECT_FALSE(fiber::Offload([] { std::this_thread::sleep_for(200ms); }, Clock::now() + 10ms));
}

#ifndef NDEBUG
TEST(FiberDeathTest, ABlockingCallOnAFiberFailsLoudly) {
  fiber::MustNotBlock("allowed off a fiber");
  // The statement runs in a child process, which is the one that dies, so the loop is made inside
  // it.
  EXPECT_DEATH(
      {
        TestLoop loop;
        fiber::Start(loop, [] { fiber::MustNotBlock("a slot's wait"); });
      },
      "blocks its thread ran on a fiber of an I/O thread: a slot's wait");
}
#endif

TEST(Resolve, ANameIsLookedUpOffTheLoopWithinItsTime) {
  namespace net = platform::net;
  EXPECT_FALSE(net::NeedsLookup("127.0.0.1"));
  EXPECT_FALSE(net::NeedsLookup("::1"));
  EXPECT_FALSE(net::NeedsLookup("/var/run/postgresql"));
  EXPECT_TRUE(net::NeedsLookup("localhost"));
  // The time is already up, yet a numeric address succeeds, as it needs no lookup.
  auto numeric = net::ResolveHost("10.1.2.3", Clock::now());
  ASSERT_TRUE(numeric);
  EXPECT_EQ(*numeric, std::vector<std::string>{"10.1.2.3"});

  // A slow resolver: the loop serves another fiber's pauses meanwhile, and a
  // lookup past its time fails at its time.
  net::testing::SetLookup([](const std::string& host) -> platform::Expected<std::vector<std::string>> {
    // 20 ms fits well within the 5 s of quick.test, while 300 ms outlasts the 100 ms of slow.test.
    std::this_thread::sleep_for(host == "slow.test" ? 300ms : 20ms);
    return std::vector<std::string>{"127.0.0.7"};
  });
  TestLoop loop;
  // The outer optional is empty until the fiber has its answer; the Expected inside tells success
  // from failure. So RunUntil below tests quick for being finished, and *quick tests whether the
  // lookup succeeded.
  std::optional<platform::Expected<std::vector<std::string>>> quick, slow;
  int ticks = 0;
  fiber::Start(loop, [&] { quick = net::ResolveHost("quick.test", Clock::now() + 5s); });
  fiber::Start(loop, [&] { slow = net::ResolveHost("slow.test", Clock::now() + 100ms); });
  fiber::Start(loop, [&] {
    for (; ticks < 10; ++ticks) fiber::SleepUntil(Clock::now() + 2ms);
  });
  EXPECT_TRUE(loop.RunUntil([&] { return quick && slow && ticks == 10; }));
  ASSERT_TRUE(*quick);
  EXPECT_EQ(**quick, std::vector<std::string>{"127.0.0.7"});
  ASSERT_FALSE(*slow);
  EXPECT_NE(slow->error().Text().find("timed out"), std::string::npos);
  // The lookup outlives this test unless it is reset, and later ones would get its fixed address.
  net::testing::SetLookup(nullptr);
}
