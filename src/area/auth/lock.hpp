#pragma once
// The failed-login lock of accounts that sign in with a password (staff
// accounts and patient portal accounts): the fifth failure in a row locks the
// account for 15 minutes; while locked, a login is refused before the
// password is looked at.
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/error.hpp"

namespace area::auth {

// Failed logins before the one that locks: the fifth failure in a row locks.
inline constexpr int32_t kLockThreshold = 4;
inline constexpr std::chrono::minutes kLockDuration{15};

// Whether the failure that was just counted locks, given the count read
// before it was added.
inline bool FailureLocks(int32_t failures_before) { return failures_before >= kLockThreshold; }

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
