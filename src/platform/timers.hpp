#pragma once
// One thread that runs callbacks at their deadlines (the per-request time
// limits). Scheduling and cancelling are cheap: the thread is woken only when
// a new deadline comes before every other one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  Timers();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs fn on the timer thread at the deadline, unless cancelled first.
  uint64_t Schedule(Clock::time_point deadline, std::function<void()> fn);
  // Cancels a callback that has not started; false when it already ran or runs.
  bool Cancel(uint64_t id);

 private:
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, uint64_t> by_time_;
  std::map<uint64_t, std::pair<Clock::time_point, std::function<void()>>> by_id_;
  uint64_t next_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform
