#pragma once
// Fibers: a request that runs on the I/O thread that read it, on a stack of
// its own, and gives the thread back while it waits on a socket, a pause or
// a wake-up, so that the thread serves its other connections meanwhile and
// the request never crosses threads. The code that waits (the database and
// Redis clients, their pools, pauses) waits through this header: on a fiber
// it suspends the fiber, on any other thread it blocks the thread as before.
//
// A fiber runs only on its loop's thread, from its start to its end; every
// wake-up of it is a step posted to that loop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {
class Context;
}

namespace platform::fiber {

using Clock = std::chrono::steady_clock;

// What a fiber's thread offers it to wait on: the event loop that runs it
// (the HTTP listener's I/O thread). Every call is made on the loop's thread
// but Post, which any thread may call.
class Loop {
 public:
  virtual ~Loop() = default;
  // Calls `done` on the loop's thread once fd is ready for `events` (POLLIN,
  // POLLOUT or both) or at `until`, with what was seen (POLLIN, POLLOUT; 0:
  // the time came first). An error or a hang-up of the socket counts as
  // ready.
  virtual void WatchFd(int fd, short events, Clock::time_point until, std::function<void(short)> done) = 0;
  // Calls `done` on the loop's thread at `until`.
  virtual void At(Clock::time_point until, std::function<void()> done) = 0;
  // Calls `fn` on the loop's thread soon.
  virtual void Post(std::function<void()> fn) = 0;
  // Told on the loop's thread as a fiber started with a tag goes on (its
  // start, and each wake-up, whoever posted it): the tag; and as it waits
  // again or ends: an empty one. For a loop that keeps note of what runs on
  // it (a stall detector). Nothing by default.
  virtual void Goes(const std::weak_ptr<const void>& /*tag*/) {}
};

// Runs `body` on a new fiber of `loop`, which must be the calling thread's,
// until it first waits or ends; the rest runs as its waits end. The fiber's
// stack is given back when body returns. body must not let an exception
// escape (one that does is swallowed). `tag`, when given, is what the loop
// is told each time the fiber goes on (Loop::Goes).
void Start(Loop& loop, std::function<void()> body, std::weak_ptr<const void> tag = {});

// Whether the calling code runs on a fiber.
bool OnFiber();

// Waits until fd is ready for `events` or until `until`; gives the events
// seen (0: the time came first; on a thread, poll()'s revents).
short WaitFd(int fd, short events, Clock::time_point until);

// WaitFd in slices of at most 50 ms, so that an end of the context (a
// cancel, its deadline, read afresh each slice) is seen soon: the events
// seen, or 0 once the context ended or `until` passed first.
short WaitReady(int fd, short events, const platform::Context& ctx, Clock::time_point until = Clock::time_point::max());

// Pauses until `until`.
void SleepUntil(Clock::time_point until);

// Runs `fn`, a call that may block its thread (a cancel request, a name
// lookup, a memory trim), on a thread of the process's blocking pool, and
// waits for it: on a fiber through its loop, so that the loop's thread
// serves others meanwhile; on any other thread by blocking. True once fn has
// returned; false when `until` came first, and fn then runs on to its end on
// its own thread (whatever it touches must be its own: captured by value or
// by shared pointer). fn must not let an exception escape.
bool Offload(std::function<void()> fn, Clock::time_point until = Clock::time_point::max());

// Said by a call that blocks its thread (a slot, a semaphore, a library's
// poll) before it blocks: on a fiber, in a build with assertions (the test
// and debug builds), it prints `what` and aborts, so that a route that runs
// such a call on an I/O thread fails loudly instead of stalling the thread's
// other connections. It costs nothing in a Release build.
void MustNotBlock(const char* what);

// Fibers started and not yet ended, in the whole process.
size_t Live();

// Those waiting for a resource that a mutex of its owner guards (a pool's
// free connection), threads and fibers alike: a condition variable whose
// waits suspend a fiber instead of blocking its loop's thread.
class Waiters {
 public:
  Waiters();
  ~Waiters();
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;

  // Called with `lock` held: releases it, waits until woken or until
  // `until` (a wake-up may come for no reason, as with a condition
  // variable: the caller checks again), and takes it again.
  void Wait(std::unique_lock<std::mutex>& lock, Clock::time_point until);
  // Wakes the longest waiting one, or all; with or without the owner's
  // mutex held, after the change it tells of was made under that mutex.
  void NotifyOne();
  void NotifyAll();

  struct Node;

 private:
  void Wake(size_t most);
  std::mutex mu_;
  std::vector<Node*> waiting_;  // oldest first
  // How many wait: a notice with none waiting takes no lock. A wait is
  // counted before the owner's mutex is let go, so that a notice after a
  // change made under it sees the wait.
  std::atomic<size_t> count_{0};
};

}  // namespace platform::fiber
