#pragma once
// The sessions of staff and portal accounts: the one place that decides
// which tokens still pass. A token passes unless it is revoked (a logout, a
// used refresh token) or was issued before its account's cut-off (Unix
// seconds; every token issued up to the second of a cut is refused, or only
// the refresh tokens). Redis keeps both; the layout of its keys is
// frame/db/redis.cpp's.
//
// A change that ends an account's sessions (deactivation, deletion, a change
// of roles or of a role's permissions, a password change or reset) stores
// its cut inside its transaction, under the account's row lock, before it
// commits: a cut that cannot be stored rolls the change back, and it answers
// 503 (NotStored). A login signs its tokens under the same row lock, after
// reading the account again: one that locked first signs before the cut is
// stored (so its tokens are refused by it), one that locks after sees what
// the change stored. While Redis does not answer (from start-up on, or
// later) what needs it fails as above: nothing is cut or revoked unstored.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace database {
class RedisDB;
}

namespace session {

// Which of an account's tokens a cut refuses.
enum class Cut { kAll, kRefresh };

// What an answer of 503 says when the sessions' store could not take a write.
inline constexpr std::string_view kCutNotStored =
    "The account's sessions could not be ended, nothing was changed; try again later";
inline constexpr std::string_view kLogoutNotStored = "Logout failed, the session is still open; try again later";
inline constexpr std::string_view kRefreshNotStored = "Token refresh failed; try again later";

// The 503 (with Retry-After, as the server's other refusals while a part is
// down or busy) of a write to the sessions' store that failed; it carries the
// cause for the log.
platform::Error NotStored(std::string_view message, const platform::Error& cause);
// Whether the error is such a refusal.
bool IsNotStored(const platform::Error& e);
// The refusal logged once ("Failed to store the sessions' change", with its
// cause) and answered.
std::unexpected<platform::Error> Refused(const platform::Error& e);

// Whether a token issued at iat passes the cut-off (none: the account has
// none): issued in the cut-off's second or later.
bool IssuedSince(std::optional<int64_t> iat, std::optional<int64_t> cutoff);

// What the store says of one token.
struct Standing {
  bool revoked = false;
  std::optional<int64_t> cutoff;  // the account's; for a refresh token the later of both
};

class Sessions {
 public:
  // token_life is the longest a token lives (a cut is kept that long).
  // The server always has a Redis client; redis is null only where one is
  // built without (tests of what needs none): then nothing is kept.
  Sessions(std::shared_ptr<database::RedisDB> redis, std::chrono::nanoseconds token_life);

  // Whether sessions are kept (Redis is there).
  [[nodiscard]] bool Kept() const { return redis_ != nullptr; }

  // Refuses from now on the tokens of each account issued up to this second
  // (all, or its refresh tokens). Called inside the change's transaction,
  // under the accounts' row locks, before the commit; fails with NotStored
  // (kCutNotStored) when the cut could not be stored. Nothing without Redis.
  platform::Expected<void> End(const platform::Context& ctx, const std::vector<std::string>& accounts, Cut which) const;

  // Before a login locks the account to sign: gives the request's turn on
  // the hashing lane back, then waits until this second is past the
  // account's cut-off (a second at most), so that the tokens it signs pass.
  // Nothing more without Redis or when the lookup fails.
  void AwaitCutoff(const platform::Context& ctx, const std::string& account) const;
  // Under the account's row lock, just before signing: whether tokens
  // signed now pass the account's cut-offs. A lookup that fails counts as
  // passing (the token is checked again wherever it is used).
  [[nodiscard]] bool SignsPast(const platform::Context& ctx, const std::string& account) const;

  // Whether the token is revoked, and its account's cut-off (for a refresh
  // token the later of both); account is the token's.
  platform::Expected<Standing> StandingOf(const platform::Context& ctx, const std::string& token,
                                          const std::string& account, bool refresh) const;

  // Revokes the token for `left`, the rest of its life (nothing when none is
  // left or without Redis); NotStored(message) when that could not be stored.
  platform::Expected<void> Revoke(const platform::Context& ctx, const std::string& token,
                                  std::chrono::milliseconds left, std::string_view message) const;
  // Revokes the token unless it is revoked already, in one step: true for
  // the one caller that revoked it; NotStored(message) on failure. True
  // without Redis.
  platform::Expected<bool> RevokeOnce(const platform::Context& ctx, const std::string& token,
                                      std::chrono::milliseconds left, std::string_view message) const;

 private:
  std::shared_ptr<database::RedisDB> redis_;
  std::chrono::milliseconds life_;
};

}  // namespace session
