#pragma once
// What other areas may use of the sign-in: the failed-login lock of accounts
// that sign in with a password (staff accounts and patient portal accounts):
// the fifth failure in a row locks the account for 15 minutes; while locked,
// a login is refused before the password is looked at.
//
// Every password check is reserved before it runs: one statement raises the
// failure count, reads it back and refuses an account that is locked, and the
// reservation that reaches the threshold sets the lock at once. So however
// many logins arrive together, at most five passwords are checked before the
// lock holds (and one after each lock runs out). A check that finds the right
// password gives its reservation back: the count returns to 0 and a lock its
// reservation set is lifted again. A reservation whose check never ran (its
// request ended first) is given back too, by one. Only a wrong password stays
// counted: the reservation and its give-back run under a context of their
// own (AttemptContext), which the request's time limit and its client's
// reset do not cut.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace area::auth {

// Failed logins before the one that locks: the fifth failure in a row locks.
inline constexpr int32_t kLockThreshold = 4;
inline constexpr std::chrono::minutes kLockDuration{15};

// One reserved password check.
struct Attempt {
  // False: the account is locked (or gone); no password may be checked.
  bool admitted = false;
  // The lock this reservation set: a wrong password locks the account, the
  // right one lifts it again (see ReleaseSql).
  std::optional<platform::Time> lock;

  [[nodiscard]] bool Locks() const { return lock.has_value(); }
};

// The reservation of a check of account $1 at time $2 in table, among the
// rows that also meet living (" AND ..." or empty): the count raised unless
// the account is locked at $2, and the lock set to $3 when the count before
// is $4 or more. Reads back failed_login_attempts and locked_until; no row
// when the account is locked.
inline std::string ReserveAttemptSql(std::string_view table, std::string_view living) {
  std::string sql = "UPDATE ";
  sql += table;
  sql +=
      " SET failed_login_attempts = failed_login_attempts + 1, "
      "locked_until = CASE WHEN failed_login_attempts >= $4 THEN $3 ELSE locked_until END "
      "WHERE id = $1 AND (locked_until IS NULL OR locked_until <= $2)";
  sql += living;
  sql += " RETURNING failed_login_attempts, locked_until";
  return sql;
}

// The attempt that the statement of ReserveAttemptSql read back (no row: not
// admitted).
inline Attempt ReadAttempt(bool row, int32_t failures, const std::optional<platform::Time>& locked_until) {
  Attempt a;
  a.admitted = row;
  if (row && failures > kLockThreshold) a.lock = locked_until;
  return a;
}

// The successful login of account $1: the count back to 0, and the lock that
// the attempt set ($2, null when it set none) back to what it was before ($3).
// set is the further assignments of the table (", a = b" or empty).
inline std::string ReleaseSql(std::string_view table, std::string_view set) {
  std::string sql = "UPDATE ";
  sql += table;
  sql +=
      " SET failed_login_attempts = 0, "
      "locked_until = CASE WHEN locked_until = $2::timestamptz THEN $3::timestamptz ELSE locked_until END";
  sql += set;
  sql += " WHERE id = $1";
  return sql;
}

// A reservation given back unchecked (its request ended before the password
// was looked at): the count of account $1 one lower (never below 0), and the
// lock that the attempt set ($2, null when it set none) back to what it was
// before ($3).
inline std::string ReturnAttemptSql(std::string_view table, std::string_view living) {
  std::string sql = "UPDATE ";
  sql += table;
  sql +=
      " SET failed_login_attempts = GREATEST(failed_login_attempts - 1, 0), "
      "locked_until = CASE WHEN locked_until = $2::timestamptz THEN $3::timestamptz ELSE locked_until END "
      "WHERE id = $1";
  sql += living;
  return sql;
}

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
