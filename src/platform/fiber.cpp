#include "platform/fiber.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "platform/context.hpp"

// The sanitizers follow a switch of stacks only when told of it.
#if defined(__SANITIZE_ADDRESS__)
#define FIBER_ASAN 1
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old);
}
#endif
#if defined(__SANITIZE_THREAD__)
#define FIBER_TSAN 1
extern "C" {
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace platform::fiber {

namespace {

// A fiber's stack: reserved whole, its pages taken as they are touched,
// with a page below it that faults instead of letting an overflow write
// into other memory. The sanitizers' frames are larger.
#if defined(FIBER_ASAN) || defined(FIBER_TSAN)
constexpr size_t kStackBytes = 4 * 1024 * 1024;
#else
constexpr size_t kStackBytes = 2 * 1024 * 1024;
#endif
// Stacks a thread keeps for its next fibers instead of giving them back.
constexpr size_t kKeptStacks = 64;

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

struct Stacks {
  std::vector<void*> free;  // the bases of whole mappings (guard page first)
  ~Stacks() {
    for (void* base : free) munmap(base, kStackBytes + PageSize());
  }
};

thread_local Stacks t_stacks;

void* TakeStack() {
  if (!t_stacks.free.empty()) {
    void* base = t_stacks.free.back();
    t_stacks.free.pop_back();
    return base;
  }
  const size_t total = kStackBytes + PageSize();
  void* base =
      mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  if (mprotect(base, PageSize(), PROT_NONE) != 0) {
    munmap(base, total);
    return nullptr;
  }
  return base;
}

void GiveStack(void* base) {
  if (t_stacks.free.size() < kKeptStacks) {
    t_stacks.free.push_back(base);
    return;
  }
  munmap(base, kStackBytes + PageSize());
}

}  // namespace

struct Fiber {
  Loop* loop = nullptr;
  std::function<void()> body;
  void* base = nullptr;  // the mapping, guard page first
  ucontext_t self{};     // where the fiber goes on
  ucontext_t resumer{};  // where it goes back to when it waits or ends
  bool done = false;
  bool tagged = false;
  std::weak_ptr<const void> tag;  // told to the loop as it goes on (Loop::Goes)
#ifdef FIBER_ASAN
  const void* resumer_bottom = nullptr;
  size_t resumer_size = 0;
#endif
#ifdef FIBER_TSAN
  void* tsan = nullptr;
  void* tsan_resumer = nullptr;
#endif
  [[nodiscard]] void* Bottom() const { return static_cast<char*>(base) + PageSize(); }
};

namespace {

thread_local Fiber* t_current = nullptr;
std::atomic<size_t> g_live{0};

void Free(Fiber* f) {
  g_live.fetch_sub(1, std::memory_order_acq_rel);
#ifdef FIBER_TSAN
  __tsan_destroy_fiber(f->tsan);
#endif
  GiveStack(f->base);
  delete f;
}

// Goes on with a fiber until it waits again or ends; on its loop's thread,
// never from a fiber.
void Resume(Fiber* f) {
  // Told before the switch, and again after it: the fiber may have ended
  // (and been freed below) by then, so its loop is read first.
  Loop* loop = f->tagged ? f->loop : nullptr;
  if (loop) loop->Goes(f->tag);
  t_current = f;
#ifdef FIBER_TSAN
  f->tsan_resumer = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->tsan, 0);
#endif
#ifdef FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->Bottom(), kStackBytes);
#endif
  swapcontext(&f->resumer, &f->self);
#ifdef FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  t_current = nullptr;
  if (loop) loop->Goes({});
  if (f->done) Free(f);
}

// From the running fiber: back to what resumed it, until a wait's end
// resumes it.
void Suspend() {
  Fiber* f = t_current;
#ifdef FIBER_TSAN
  __tsan_switch_to_fiber(f->tsan_resumer, 0);
#endif
#ifdef FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->resumer_bottom, f->resumer_size);
#endif
  swapcontext(&f->self, &f->resumer);
#ifdef FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, &f->resumer_bottom, &f->resumer_size);
#endif
}

void Entry() {
  Fiber* f = t_current;
#ifdef FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &f->resumer_bottom, &f->resumer_size);
#endif
  try {
    f->body();
  } catch (...) {
    // The body answers its own faults; nothing may unwind off the stack.
  }
  f->body = nullptr;
  f->done = true;
#ifdef FIBER_TSAN
  __tsan_switch_to_fiber(f->tsan_resumer, 0);
#endif
#ifdef FIBER_ASAN
  // Null: this stack is left for good.
  __sanitizer_start_switch_fiber(nullptr, f->resumer_bottom, f->resumer_size);
#endif
  setcontext(&f->resumer);
  std::abort();  // setcontext returns only on failure
}

}  // namespace

void Start(Loop& loop, std::function<void()> body, std::weak_ptr<const void> tag) {
  void* base = TakeStack();
  if (!base) {
    // No stack to be had: the body runs here, waits blocking the thread.
    try {
      body();
    } catch (...) {
    }
    return;
  }
  auto* f = new Fiber;
  g_live.fetch_add(1, std::memory_order_acq_rel);
  f->loop = &loop;
  f->body = std::move(body);
  f->tagged = !tag.expired();
  f->tag = std::move(tag);
  f->base = base;
  getcontext(&f->self);
  f->self.uc_stack.ss_sp = f->Bottom();
  f->self.uc_stack.ss_size = kStackBytes;
  f->self.uc_link = nullptr;
  makecontext(&f->self, Entry, 0);
#ifdef FIBER_TSAN
  f->tsan = __tsan_create_fiber(0);
#endif
  Resume(f);
}

bool OnFiber() { return t_current != nullptr; }

size_t Live() { return g_live.load(std::memory_order_acquire); }

void MustNotBlock(const char* what) {
#ifndef NDEBUG
  if (t_current) {
    std::fprintf(stderr, "fatal: a call that blocks its thread ran on a fiber of an I/O thread: %s\n", what);
    std::fflush(stderr);
    std::abort();
  }
#else
  (void)what;
#endif
}

short WaitFd(int fd, short events, Clock::time_point until) {
  if (Fiber* f = t_current) {
    short seen = 0;
    f->loop->WatchFd(fd, events, until, [f, &seen](short e) {
      seen = e;
      Resume(f);
    });
    Suspend();
    return seen;
  }
  int timeout = -1;
  if (until != Clock::time_point::max()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
  }
  pollfd p{fd, events, 0};
  int r = poll(&p, 1, timeout);
  if (r > 0) return p.revents;
  if (r < 0 && errno != EINTR) return POLLERR | POLLNVAL;
  return 0;
}

short WaitReady(int fd, short events, const platform::Context& ctx, Clock::time_point until) {
  using namespace std::chrono_literals;
  while (true) {
    if (ctx.Done()) return 0;
    const auto now = Clock::now();
    if (now >= until) return 0;
    auto slice = std::min(until, now + 50ms);
    if (auto left = ctx.Remaining()) slice = std::min(slice, now + std::max<Clock::duration>(*left, 1ms));
    if (short seen = WaitFd(fd, events, slice)) return seen;
  }
}

void SleepUntil(Clock::time_point until) {
  if (Fiber* f = t_current) {
    f->loop->At(until, [f] { Resume(f); });
    Suspend();
    return;
  }
  std::this_thread::sleep_until(until);
}

// ---------------------------------------------------------------- Waiters

namespace {
// A fiber's wake-up, taken by whichever comes first: the notice or the time.
struct FiberWake {
  Fiber* fiber = nullptr;
  bool resumed = false;  // on the fiber's loop thread only
  void Go() {
    if (resumed) return;
    resumed = true;
    Resume(fiber);
  }
};
}  // namespace

struct Waiters::Node {
  // A thread's wait.
  std::condition_variable cv;
  bool woken = false;
  // A fiber's.
  std::shared_ptr<FiberWake> wake;
};

Waiters::Waiters() = default;
Waiters::~Waiters() = default;

void Waiters::Wait(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
  Node node;
  Fiber* f = t_current;
  if (f) {
    node.wake = std::make_shared<FiberWake>();
    node.wake->fiber = f;
  }
  {
    std::lock_guard in(mu_);
    waiting_.push_back(&node);
    count_.store(waiting_.size(), std::memory_order_release);
  }
  // Listed before the owner's mutex is let go: a notice that follows a
  // change made under it finds this wait.
  lock.unlock();
  if (f) {
    f->loop->At(until, [w = node.wake] { w->Go(); });
    Suspend();
  }
  {
    std::unique_lock in(mu_);
    if (!f) node.cv.wait_until(in, until, [&] { return node.woken; });
    // Not woken: still listed.
    auto it = std::find(waiting_.begin(), waiting_.end(), &node);
    if (it != waiting_.end()) waiting_.erase(it);
    count_.store(waiting_.size(), std::memory_order_release);
  }
  lock.lock();
}

void Waiters::NotifyOne() { Wake(1); }
void Waiters::NotifyAll() { Wake(static_cast<size_t>(-1)); }

void Waiters::Wake(size_t most) {
  if (count_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard in(mu_);
  size_t n = std::min(most, waiting_.size());
  if (n == 0) return;
  // One waiter: a fiber of this thread's loop among the oldest few is woken
  // before the oldest one, since it goes on without waking another thread;
  // the few bound how much older a waiter elsewhere may be passed over.
  size_t first = 0;
  if (n == 1 && t_current) {
    constexpr size_t kLookAhead = 8;
    for (size_t i = 0; i < std::min(kLookAhead, waiting_.size()); ++i) {
      const Node* node = waiting_[i];
      if (node->wake && node->wake->fiber->loop == t_current->loop) {
        first = i;
        break;
      }
    }
  }
  for (size_t i = first; i < first + n; ++i) {
    Node* node = waiting_[i];
    if (node->wake) {
      node->wake->fiber->loop->Post([w = node->wake] { w->Go(); });
    } else {
      node->woken = true;
      node->cv.notify_one();
    }
  }
  waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(first),
                 waiting_.begin() + static_cast<std::ptrdiff_t>(first + n));
  count_.store(waiting_.size(), std::memory_order_release);
}

// ---------------------------------------------------------------- Offload

namespace {

// The blocking pool: threads made as calls come and none is free, up to
// kOffloadThreads; one idle for kOffloadIdle ends. A call beyond the cap
// waits for a thread. Cancels that a frozen server never answers may hold
// some threads for long: the cap is wide for that.
constexpr size_t kOffloadThreads = 64;
constexpr auto kOffloadIdle = std::chrono::seconds(10);

class BlockingPool {
 public:
  static BlockingPool& Get() {
    // Never destroyed: a thread may still run a call when the process ends.
    static auto* pool = new BlockingPool;
    return *pool;
  }

  void Run(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(fn));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    if (threads_ < kOffloadThreads) {
      ++threads_;
      std::thread([this] { Work(); }).detach();
    }
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        ++idle_;
        const bool woken = cv_.wait_for(lock, kOffloadIdle, [this] { return !queue_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (...) {
      }
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// An offloaded call and its waiter, shared by the pool's thread and the
// waiter (which may stop waiting first).
struct OffloadCall {
  std::function<void()> fn;
  std::mutex mu;
  bool done = false;       // under mu
  bool abandoned = false;  // under mu: the waiter went on at its time
  // A fiber's wait.
  Loop* loop = nullptr;
  std::shared_ptr<FiberWake> wake;
  // A thread's.
  std::condition_variable cv;
};

}  // namespace

bool Offload(std::function<void()> fn, Clock::time_point until) {
  auto call = std::make_shared<OffloadCall>();
  call->fn = std::move(fn);
  Fiber* f = t_current;
  if (f) {
    call->loop = f->loop;
    call->wake = std::make_shared<FiberWake>();
    call->wake->fiber = f;
  } else if (until == Clock::time_point::max()) {
    call->fn();
    return true;
  }
  BlockingPool::Get().Run([call] {
    call->fn();
    call->fn = nullptr;
    std::lock_guard lock(call->mu);
    call->done = true;
    // A waiter that went on at its time may have left its loop, which may be
    // gone by now: it is not woken.
    if (call->loop && !call->abandoned) call->loop->Post([w = call->wake] { w->Go(); });
    call->cv.notify_all();
  });
  if (f) {
    if (until != Clock::time_point::max()) f->loop->At(until, [w = call->wake] { w->Go(); });
    Suspend();
  } else {
    std::unique_lock lock(call->mu);
    call->cv.wait_until(lock, until, [&] { return call->done; });
  }
  std::lock_guard lock(call->mu);
  if (!call->done) call->abandoned = true;
  return call->done;
}

}  // namespace platform::fiber
