/*
 * Runs the server on a thread while the constructor waits on port_: -1 means not known yet, 0 that
 * serving ended without a port, more the port in use.
 */
#include "support/http_listener.hpp"

#include <stdexcept>
#include <utility>

namespace testsupport {

Listener::Listener(platform::http::ServerOptions o, platform::http::Handler h) : srv_(std::move(o), std::move(h)) {
  thread_ = std::thread([this] {
    srv_.ListenAndServe([this](int port) {
      std::lock_guard lock(mu_);
      port_ = port;
      cv_.notify_all();
    });
    std::lock_guard lock(mu_);
    // Serving ended without reporting a port; this releases the waiting constructor, which then
    // throws.
    if (port_ < 0) port_ = 0;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return port_ >= 0; });
  if (port_ == 0) {
    // The serving thread has ended.
    lock.unlock();
    thread_.join();
    throw std::runtime_error("listener did not start");
  }
}

bool Listener::Stop(std::chrono::milliseconds timeout) {
  if (stopped_) return true;
  stopped_ = true;
  bool ok = srv_.Shutdown(timeout);
  if (!ok) srv_.Close();
  thread_.join();
  return ok;
}

}  // namespace testsupport
