#pragma once
// The request context: values placed by the middleware, a deadline, and
// cancellation that long-running work (database queries, Redis calls) observes.
// A request's context is settled by its first commit (a COMMIT, or a write
// outside a transaction, that succeeded): from then on, to the request's end,
// nothing cancels it, not even a cancel that came while the committing
// statement ran, so that what follows the commit (the read-back, the answer,
// the audit entry) tells what was stored.
#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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
  // The deadline in force: after a commit at least kAfterCommit past it.
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const {
    std::lock_guard lock(mu_);
    if (deadline_ && settled_at_ && *deadline_ < *settled_at_ + kAfterCommit) return *settled_at_ + kAfterCommit;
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

  // Cancels the context and runs every registered hook once; once the
  // context is settled the cancel is only noted (Abandoned). A commit that
  // comes after the cancel settles the context all the same (MarkCommitted).
  void Cancel() {
    std::map<uint64_t, std::function<void()>> hooks;
    {
      std::lock_guard lock(mu_);
      if (settled_at_) {
        abandoned_ = true;
        return;
      }
      if (cancelled_.exchange(true)) return;
      hooks.swap(hooks_);
    }
    for (auto& [id, hook] : hooks) hook();
  }

  // The client left (its connection reset) before the answer: cancels as
  // Cancel does and, when nothing had ended or settled the context before,
  // notes that the request was closed by its client (ClosedByClient).
  void CancelByClient() {
    {
      std::lock_guard lock(mu_);
      if (!settled_at_ && !cancelled_.load()) client_left_ = true;
    }
    Cancel();
  }
  // The request ended because its client left, and nothing of it has
  // committed: what it answers reached no one and nothing failed on the
  // server's side (audited and logged as status 499).
  [[nodiscard]] bool ClosedByClient() const {
    std::lock_guard lock(mu_);
    return client_left_;
  }

  // The answer was given before the handler ended (the time limit answered
  // 504 for it): the status its client got, which an unstored request is
  // audited and logged with.
  void MarkAnswered(int status) {
    std::lock_guard lock(mu_);
    if (!answered_status_) answered_status_ = status;
  }
  [[nodiscard]] std::optional<int> AnsweredStatus() const {
    std::lock_guard lock(mu_);
    return answered_status_;
  }
  // A write of the request may have committed, and the server could not
  // learn whether (it stopped first): audited and logged as unknown.
  void MarkOutcomeUnknown() {
    std::lock_guard lock(mu_);
    outcome_unknown_ = true;
  }
  [[nodiscard]] bool OutcomeUnknown() const {
    std::lock_guard lock(mu_);
    return outcome_unknown_;
  }

  // Makes this a request's context, one that a commit settles.
  void SettleOnCommit() {
    std::lock_guard lock(mu_);
    settles_on_commit_ = true;
  }
  // Called by the database layer when a statement run under this context
  // has committed (its answer said so): the answer that reports it no longer
  // depends on whether the client stays. It takes effect whatever happened
  // meanwhile: a cancel that came while the statement ran (the client left,
  // the time limit passed) is undone and only noted (Abandoned), and the
  // request is no longer closed by its client. The time limit still bounds
  // what follows, but lasts at least kAfterCommit past the commit. The hooks
  // a cancel ran have run; new ones may be registered.
  void MarkCommitted() {
    std::lock_guard lock(mu_);
    if (!settles_on_commit_ || settled_at_) return;
    settled_at_ = Clock::now();
    if (cancelled_.exchange(false)) abandoned_ = true;
    client_left_ = false;
  }
  [[nodiscard]] bool Settled() const {
    std::lock_guard lock(mu_);
    return settled_at_.has_value();
  }
  // Settled, and cancelled before or after (the client left, the time limit
  // passed): the cancel does not hold.
  [[nodiscard]] bool Abandoned() const {
    std::lock_guard lock(mu_);
    return abandoned_;
  }
  // Done, or abandoned after a commit: for work that stops when its request
  // is over while what it stored before stands (an import that commits batch
  // by batch).
  [[nodiscard]] bool Over() const { return Done() || Abandoned(); }

  // How long the work after a commit may run at least, whatever the time
  // limit left: a read-back by key and the answer.
  static constexpr Clock::duration kAfterCommit = std::chrono::seconds(10);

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
  bool settles_on_commit_ = false;
  std::optional<Clock::time_point> settled_at_;
  bool abandoned_ = false;
  bool client_left_ = false;
  std::optional<int> answered_status_;
  bool outcome_unknown_ = false;
  std::map<uint64_t, std::function<void()>> hooks_;
  uint64_t next_hook_ = 0;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace platform
