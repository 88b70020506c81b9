#pragma once
// The request context: values placed by the middleware, a deadline, and
// cancellation that long-running work (database queries, Redis calls) observes.
#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Context> Background() { return std::make_shared<Context>(); }

  // Values are written by the chain before the handler runs and only read
  // afterwards by the thread serving the request.
  void SetValue(const std::string& key, std::any value) { values_[key] = std::move(value); }
  [[nodiscard]] const std::any* Value(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  template <class T>
  [[nodiscard]] const T* ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  void SetDeadline(Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }
  // Time left until the deadline; nullopt when there is none.
  [[nodiscard]] std::optional<Clock::duration> Remaining() const {
    auto d = Deadline();
    if (!d) return std::nullopt;
    auto left = *d - Clock::now();
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
  }

  [[nodiscard]] bool Done() const {
    if (cancelled_.load(std::memory_order_acquire)) return true;
    auto d = Deadline();
    return d && Clock::now() >= *d;
  }
  // "context canceled" or "context deadline exceeded", empty while alive.
  [[nodiscard]] std::string Err() const {
    if (cancelled_.load(std::memory_order_acquire)) return "context canceled";
    auto d = Deadline();
    if (d && Clock::now() >= *d) return "context deadline exceeded";
    return {};
  }

  // Cancels the context and runs every registered hook once.
  void Cancel() {
    std::map<uint64_t, std::function<void()>> hooks;
    {
      std::lock_guard lock(mu_);
      if (cancelled_.exchange(true)) return;
      hooks.swap(hooks_);
    }
    for (auto& [id, hook] : hooks) hook();
  }

  // Registers work to run on cancellation (for example sending a cancel
  // request for an in-flight query). Returns 0 when already cancelled.
  uint64_t OnCancel(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    if (cancelled_.load()) return 0;
    uint64_t id = ++next_hook_;
    hooks_.emplace(id, std::move(hook));
    return id;
  }
  void RemoveHook(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    hooks_.erase(id);
  }

 private:
  std::map<std::string, std::any, std::less<>> values_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
  std::map<uint64_t, std::function<void()>> hooks_;
  uint64_t next_hook_ = 0;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace platform
