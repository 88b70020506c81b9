#pragma once
// The platform's HTTP listener of a test's own, on a free port of the
// loopback, served on a thread of its own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "platform/http/http.hpp"

namespace testsupport {

class Listener {
 public:
  // Listens with `o` (its port 0: a free one) and serves `h` until stopped;
  // throws when it cannot listen.
  Listener(platform::http::ServerOptions o, platform::http::Handler h);
  ~Listener() { Stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] size_t HeldBodyBytes() const { return srv_.HeldBodyBytes(); }
  // A graceful shutdown within `timeout`; when it did not end in time, the
  // listener is closed (and false given). Once only: later calls give true.
  bool Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  platform::http::Server srv_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int port_ = -1;
  bool stopped_ = false;
};

}  // namespace testsupport
