// The fair queue: turns between keys, free threads to keys with none
// running, its bounds and the making of room, withdrawn and stale tasks,
// the stop.
#include "platform/fair_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using platform::FairQueue;
using namespace std::chrono_literals;

namespace {

// Holds the queue's thread in a task until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void Enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// What the tasks did, in order: "run A1", "drop A1 stale" ...
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    cv.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return lines.size() >= n; });
    return lines;
  }
};

const char* Why(FairQueue::Drop d) {
  switch (d) {
    case FairQueue::Drop::Stale:
      return "stale";
    case FairQueue::Drop::Evicted:
      return "evicted";
    case FairQueue::Drop::Stopping:
      return "stopping";
  }
  return "?";
}

FairQueue::Task Named(Journal& j, const std::string& name, bool stale = false) {
  FairQueue::Task t;
  t.run = [&j, name] { j.Add("run " + name); };
  t.stale = [stale] { return stale; };
  t.drop = [&j, name](FairQueue::Drop d) { j.Add("drop " + name + " " + Why(d)); };
  return t;
}

uint64_t next_id = 0;

FairQueue::Admission Submit(FairQueue& q, Journal& j, const std::string& key, const std::string& name,
                            bool stale = false, uint64_t id = ++next_id) {
  auto a = q.Submit(key, id, Named(j, name, stale));
  if (a.evicted.drop) a.evicted.drop(FairQueue::Drop::Evicted);
  return a.admission;
}

FairQueue::Admission Submit(FairQueue& q, const std::string& key, std::function<void()> run) {
  FairQueue::Task t;
  t.run = std::move(run);
  return q.Submit(key, ++next_id, std::move(t)).admission;
}

// Occupies the queue's one thread until the gate opens.
void Block(FairQueue& q, Gate& g) {
  ASSERT_EQ(Submit(q, "blocker", [&g] { g.Enter(); }), FairQueue::Admission::Queued);
  ASSERT_TRUE(g.WaitEntered());
}

TEST(FairQueue, KeysTakeTurnsOneTaskEach) {
  Gate gate;
  Journal j;
  FairQueue q(1, {});
  Block(q, gate);
  for (const char* name : {"A1", "A2", "A3", "A4"}) ASSERT_EQ(Submit(q, j, "a", name), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, j, "b", "B1"), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, j, "c", "C1"), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, j, "b", "B2"), FairQueue::Admission::Queued);
  EXPECT_EQ(q.Waiting(), 7u);
  gate.Open();
  // A key that ran out waits at the back when it comes again.
  auto lines = j.WaitFor(7);
  ASSERT_EQ(Submit(q, j, "c", "C2"), FairQueue::Admission::Queued);
  lines = j.WaitFor(8);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"run A1", "run B1", "run C1", "run A2", "run B2", "run A3", "run A4", "run C2"}));
  EXPECT_EQ(q.Ran(), 9u);  // with the blocker
  EXPECT_EQ(q.Dropped(), 0u);
}

// A free thread goes to a key with none running before a key holding a
// thread already, whatever their turns.
TEST(FairQueue, AFreeThreadGoesToAKeyWithNoneRunningFirst) {
  Gate in_a, in_x;
  Journal j;
  FairQueue q(2, {});
  ASSERT_EQ(Submit(q, "a", [&] { in_a.Enter(); }), FairQueue::Admission::Queued);
  ASSERT_TRUE(in_a.WaitEntered());
  ASSERT_EQ(Submit(q, "x", [&] { in_x.Enter(); }), FairQueue::Admission::Queued);
  ASSERT_TRUE(in_x.WaitEntered());
  ASSERT_EQ(Submit(q, j, "a", "A2"), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, j, "b", "B1"), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, j, "a", "A3"), FairQueue::Admission::Queued);
  in_x.Open();
  EXPECT_EQ(j.WaitFor(3), (std::vector<std::string>{"run B1", "run A2", "run A3"}));
  in_a.Open();
}

TEST(FairQueue, BoundsPerKeyAndInAllAndRoomForAKeyWithFew) {
  Gate gate;
  Journal j;
  FairQueue q(1, {/*per_key=*/4, /*total=*/6});
  Block(q, gate);
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(Submit(q, j, "a", "A" + std::to_string(i)), FairQueue::Admission::Queued) << i;
  EXPECT_EQ(Submit(q, j, "a", "A5"), FairQueue::Admission::KeyFull);
  ASSERT_EQ(Submit(q, j, "b", "B1"), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, j, "b", "B2"), FairQueue::Admission::Queued);
  // Full: a new key takes the place of the newest task of the key with most.
  ASSERT_EQ(Submit(q, j, "c", "C1"), FairQueue::Admission::Queued);
  EXPECT_EQ(j.WaitFor(1), std::vector<std::string>{"drop A4 evicted"});
  EXPECT_EQ(q.Waiting(), 6u);
  // None waits with two more than these would: refused.
  EXPECT_EQ(Submit(q, j, "b", "B3"), FairQueue::Admission::Full);  // a 3, b 2
  EXPECT_EQ(Submit(q, j, "a", "A6"), FairQueue::Admission::Full);
  ASSERT_EQ(Submit(q, j, "d", "D1"), FairQueue::Admission::Queued);  // a 3 -> 2
  ASSERT_EQ(Submit(q, j, "e", "E1"), FairQueue::Admission::Queued);  // a 2, b 2: either gives one
  gate.Open();
  auto lines = j.WaitFor(9);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[1], "drop A3 evicted");
  EXPECT_TRUE(lines[2] == "drop A2 evicted" || lines[2] == "drop B2 evicted") << lines[2];
  EXPECT_EQ(q.Dropped(), 3u);
  EXPECT_EQ(q.Ran(), 7u);  // the blocker and six
  EXPECT_EQ(q.Waiting(), 0u);
}

// Keys of a lower standing go before keys of a higher one, whatever their
// turns, and a full queue makes room from the key of the highest standing
// first (even one with fewer waiting), never from a lower one.
TEST(FairQueue, KeysOfALowerStandingGoFirstAndTakeTheRoom) {
  Gate gate;
  Journal j;
  std::map<std::string, uint64_t> standing{{"bad", 5}, {"worse", 9}};
  FairQueue q(1, {/*per_key=*/4, /*total=*/6}, [&standing](const std::string& key) {
    auto it = standing.find(key);
    return it == standing.end() ? uint64_t{0} : it->second;
  });
  Block(q, gate);
  for (const char* name : {"B1", "B2", "B3"}) ASSERT_EQ(Submit(q, j, "bad", name), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, j, "worse", "W1"), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, j, "worse", "W2"), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, j, "good", "G1"), FairQueue::Admission::Queued);
  // Full: the highest standing gives way, though "bad" waits with more.
  ASSERT_EQ(Submit(q, j, "good", "G2"), FairQueue::Admission::Queued);
  EXPECT_EQ(j.WaitFor(1), std::vector<std::string>{"drop W2 evicted"});
  // Nothing of a higher standing than "worse" waits, and it has too few.
  EXPECT_EQ(Submit(q, j, "worse", "W3"), FairQueue::Admission::Full);
  // Its last task gives way to a lower standing, and with it its turn.
  ASSERT_EQ(Submit(q, j, "bad", "B4"), FairQueue::Admission::Queued);
  EXPECT_EQ(j.WaitFor(2), (std::vector<std::string>{"drop W2 evicted", "drop W1 evicted"}));
  EXPECT_EQ(Submit(q, j, "bad", "B5"), FairQueue::Admission::KeyFull);
  // "good" turns ahead of "bad", which waited first.
  gate.Open();
  auto lines = j.WaitFor(8);
  EXPECT_EQ(lines, (std::vector<std::string>{"drop W2 evicted", "drop W1 evicted", "run G1", "run G2", "run B1",
                                             "run B2", "run B3", "run B4"}));
  EXPECT_EQ(q.Waiting(), 0u);
}

// Tasks withdrawn while they wait leave their place at once (a key with
// none left loses its turn); stale ones are dropped when their turn comes.
TEST(FairQueue, WithdrawnAndStaleTasksAreNotRun) {
  Gate gate;
  Journal j;
  FairQueue q(1, {/*per_key=*/2, /*total=*/4});
  Block(q, gate);
  ASSERT_EQ(Submit(q, j, "a", "A1", /*stale=*/true), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, j, "b", "B1", false, 101), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, j, "a", "A2", false, 102), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, j, "c", "C1", false, 103), FairQueue::Admission::Queued);
  auto a2 = q.Withdraw("a", 102);
  ASSERT_TRUE(a2.has_value());
  a2->run();  // the caller answers for it
  EXPECT_FALSE(q.Withdraw("a", 102).has_value());
  EXPECT_FALSE(q.Withdraw("b", 102).has_value());
  ASSERT_TRUE(q.Withdraw("b", 101).has_value());
  EXPECT_EQ(q.Waiting(), 2u);
  // The places are free again; b, emptied, comes again behind c.
  ASSERT_EQ(Submit(q, j, "b", "B2"), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, j, "d", "D1"), FairQueue::Admission::Queued);
  gate.Open();
  EXPECT_EQ(j.WaitFor(5), (std::vector<std::string>{"run A2", "drop A1 stale", "run C1", "run B2", "run D1"}));
  EXPECT_FALSE(q.Withdraw("c", 103).has_value());
  EXPECT_EQ(q.Ran(), 4u);      // the blocker and three
  EXPECT_EQ(q.Dropped(), 3u);  // two withdrawn, one stale
}

// The stop drops what waits, lets the task in progress finish and takes no
// more; a task that throws takes no thread down.
TEST(FairQueue, StopDropsWhatWaitsAndFinishesWhatRuns) {
  Gate gate;
  Journal j;
  FairQueue q(2, {});
  ASSERT_EQ(Submit(q, "x", [] { throw std::runtime_error("boom"); }), FairQueue::Admission::Queued);
  ASSERT_EQ(Submit(q, "long",
                   [&] {
                     gate.Enter();
                     j.Add("run long");
                   }),
            FairQueue::Admission::Queued);
  ASSERT_TRUE(gate.WaitEntered());
  // The other thread outlived the throw: it runs the next task.
  ASSERT_EQ(Submit(q, j, "a", "A0"), FairQueue::Admission::Queued);
  ASSERT_EQ(j.WaitFor(1), std::vector<std::string>{"run A0"});
  // Both threads busy now: what follows waits.
  Gate second;
  ASSERT_EQ(Submit(q, "hold", [&] { second.Enter(); }), FairQueue::Admission::Queued);
  ASSERT_TRUE(second.WaitEntered());
  for (int i = 1; i <= 50; ++i)
    ASSERT_EQ(Submit(q, j, "k" + std::to_string(i % 5), "W" + std::to_string(i)), FairQueue::Admission::Queued);
  std::thread stopper([&] { q.Stop(); });
  // The waiting ones are dropped while the running ones still run.
  auto lines = j.WaitFor(51);
  ASSERT_EQ(lines.size(), 51u);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(" stopping")) << lines[i];
  EXPECT_EQ(Submit(q, j, "a", "late"), FairQueue::Admission::Stopped);
  gate.Open();
  second.Open();
  stopper.join();
  EXPECT_EQ(j.WaitFor(52).back(), "run long");
  EXPECT_EQ(q.Waiting(), 0u);
  EXPECT_EQ(q.Dropped(), 50u);
  EXPECT_EQ(q.Ran(), 4u);
}

}  // namespace
