#pragma once
// What other areas may use of the sign-in: the failed-login lock of accounts
// that sign in with a password (staff accounts and patient portal accounts):
// the fifth failure in a row locks the account for 15 minutes; while locked,
// a login is refused before the password is looked at.
//
// Every password check is one attempt (CheckAttempt): it takes one of the
// account's five check slots (transaction-scoped advisory locks, so a slot
// ends with its connection whatever happens to the server) and is admitted
// only while the failures counted and the checks in flight, its own
// included, are five at most; an attempt that finds no room waits, in short
// steps within its request's time limit, for one of them to end. A wrong
// password raises the count (the one that makes it five sets the lock) in
// the transaction that holds the slot, so the slot is free again only once
// the failure is counted; the right one sets the count back to 0. So however
// many logins of an account arrive together, the right ones all get their
// turn, and at most five passwords are checked before the lock holds (and
// one after each lock runs out). The slot and the writes of its outcome run
// under a context of their own (AttemptContext), which the request's time
// limit and its client's reset do not cut.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::auth {

// Failed logins before the one that locks: the fifth failure in a row locks.
inline constexpr int32_t kLockThreshold = 4;
inline constexpr std::chrono::minutes kLockDuration{15};

// How long the writes of an attempt's count may take, whatever is left of
// their request's time limit: as long as a request is given past its commit
// (platform::Context::kAfterCommit).
inline constexpr std::chrono::seconds kAttemptWriteTime{10};

// The context of those writes: not the request's, so that neither its time
// limit nor its client's reset cuts them, and bounded by kAttemptWriteTime.
class AttemptContext {
 public:
  AttemptContext() { ctx_.SetDeadline(platform::Context::Clock::now() + kAttemptWriteTime); }
  [[nodiscard]] const platform::Context& operator*() const { return ctx_; }

 private:
  platform::Context ctx_;
};

// What an attempt came to.
enum class Checked {
  kRight,   // the right password: the count is 0 again
  kWrong,   // a wrong one, counted
  kLocks,   // a wrong one that locked the account
  kLocked,  // the account is locked (or gone): no password checked
  kEnded,   // the request ended (its time limit, its client) before a check
};

// One attempt of account id of table (among the rows that also meet living,
// " AND ..." or empty), as the comment above says: check() checks the
// password and runs only once the attempt is admitted. The caller runs the
// dummy check for the same answer time where none ran (kLocked).
platform::Expected<Checked> CheckAttempt(const platform::db::Pool& pool, const platform::Context& ctx,
                                         std::string_view table, std::string_view living, const platform::Uuid& id,
                                         const std::function<bool()>& check);

// The refusal while the account is locked.
inline const std::shared_ptr<const platform::AppError>& ErrAccountLocked() {
  static const auto e =
      platform::NewAppError("UNAUTHORIZED", "Account is temporarily locked. Please try again later.", 401);
  return e;
}
// The refusal of the failure that locks.
inline const std::shared_ptr<const platform::AppError>& ErrTooManyAttempts() {
  static const auto e =
      platform::NewAppError("UNAUTHORIZED", "Too many failed attempts. Account is locked for 15 minutes.", 401);
  return e;
}

}  // namespace area::auth
