#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/config/config.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace database {

class RedisPool;

// The Redis operations; the only place where Redis keys are formed. What
// the sessions' keys mean is frame/session/sessions.hpp's.
class RedisDB {
 public:
  explicit RedisDB(std::shared_ptr<RedisPool> pool);
  ~RedisDB();

  platform::Expected<void> Health(const platform::Context& ctx) const;
  // A missing key is an error ("redis: nil").
  platform::Expected<std::string> Get(const platform::Context& ctx, const std::string& key) const;
  platform::Expected<void> Set(const platform::Context& ctx, const std::string& key, const std::string& value,
                               std::chrono::milliseconds lifetime) const;
  platform::Expected<void> Delete(const platform::Context& ctx, const std::vector<std::string>& keys) const;
  platform::Expected<bool> Exists(const platform::Context& ctx, const std::string& key) const;

  platform::Expected<void> BlacklistToken(const platform::Context& ctx, const std::string& token,
                                          std::chrono::milliseconds lifetime) const;
  platform::Expected<bool> IsTokenBlacklisted(const platform::Context& ctx, const std::string& token) const;
  // Revokes the token unless it is revoked already, in one step (SET NX, the
  // same key as BlacklistToken): true when this call revoked it, false when
  // it was revoked before. Of concurrent callers exactly one gets true.
  platform::Expected<bool> BlacklistTokenOnce(const platform::Context& ctx, const std::string& token,
                                              std::chrono::milliseconds lifetime) const;
  // INCR and EXPIRE pipelined; the counter after the increment.
  platform::Expected<int64_t> IncrementRateLimit(const platform::Context& ctx, const std::string& address,
                                                 std::chrono::nanoseconds window) const;
  // What Redis says of one token: whether it is revoked, and the cut-off of
  // its account (Unix seconds; a token issued before it is refused), none
  // when the account has none or none was asked.
  struct TokenStanding {
    bool revoked = false;
    std::optional<int64_t> cutoff;
  };
  // What IncrementRateLimitAndCheckToken found out.
  struct RateLimitAnswer {
    platform::Expected<int64_t> count;  // as IncrementRateLimit gives it
    // The error when the exchange failed; none when no token was asked
    // about or Redis gave no usable answer.
    platform::Expected<std::optional<TokenStanding>> token = std::optional<TokenStanding>();
  };
  // INCR and EXPIRE and, when `token` is not null, the revocation check of
  // that token (EXISTS, as IsTokenBlacklisted) and, when `account` is not
  // empty, the account's cut-off for access tokens, in one pipelined
  // exchange: a request that is counted and then authenticated costs one
  // round trip.
  RateLimitAnswer IncrementRateLimitAndCheckToken(const platform::Context& ctx, const std::string& address,
                                                  std::chrono::nanoseconds window, const std::string* token,
                                                  const std::string& account = {}) const;
  // The revocation check of a token and its account's cut-off in one
  // exchange; for a refresh token the later of the two cut-offs.
  platform::Expected<TokenStanding> CheckToken(const platform::Context& ctx, const std::string& token,
                                               const std::string& account, bool refresh) const;

  // Which of an account's tokens a cut refuses.
  enum class TokenCut { kAll, kRefresh };
  // Refuses from now on the account's tokens (all, or its refresh tokens)
  // issued up to this second; kept for `lifetime`, the longest a token
  // lives.
  platform::Expected<void> CutTokens(const platform::Context& ctx, const std::string& account, TokenCut which,
                                     std::chrono::milliseconds lifetime) const;
  // The same for each account, in one pipelined exchange; fails when any
  // cut was not stored.
  platform::Expected<void> CutTokens(const platform::Context& ctx, const std::vector<std::string>& accounts,
                                     TokenCut which, std::chrono::milliseconds lifetime) const;
  // The later of the account's cut-offs, none when it has none.
  platform::Expected<std::optional<int64_t>> TokenCutoff(const platform::Context& ctx,
                                                         const std::string& account) const;
  // The reset token is a secret: the key holds its SHA-256 digest (hex).
  platform::Expected<void> SetPasswordResetToken(const platform::Context& ctx, const std::string& token,
                                                 const std::string& user_id) const;
  platform::Expected<std::string> GetPasswordResetToken(const platform::Context& ctx, const std::string& token) const;
  platform::Expected<void> DeletePasswordResetToken(const platform::Context& ctx, const std::string& token) const;
  // A reset token for the user, issued at most once an interval: false, and
  // nothing stored, while the mark of the previous issue lasts (SET NX, so of
  // concurrent callers one issues). The token is stored as by
  // SetPasswordResetToken; of the user's tokens only the newest `keep` stay.
  platform::Expected<bool> IssuePasswordResetToken(const platform::Context& ctx, const std::string& token,
                                                   const std::string& user_id, std::chrono::milliseconds interval,
                                                   size_t keep) const;
  // Takes back a token just issued (its mail could not go out) and the mark,
  // so that the next request issues again.
  platform::Expected<void> WithdrawPasswordResetToken(const platform::Context& ctx, const std::string& token,
                                                      const std::string& user_id) const;
  // Uses the token up: true for the one caller that removed it, false when it
  // was gone already (used, expired or never issued).
  platform::Expected<bool> TakePasswordResetToken(const platform::Context& ctx, const std::string& token) const;
  // After a reset: every token issued to the user and the mark.
  platform::Expected<void> ClearPasswordResetTokens(const platform::Context& ctx, const std::string& user_id) const;

  // Exchanges sent to Redis through this handle so far (one per pipeline),
  // for tests that count round trips.
  [[nodiscard]] uint64_t RoundTrips() const;

  // Logs "Redis connection closed" (when the client ever reached Redis),
  // then closes the client.
  platform::Expected<void> Close();

 private:
  std::shared_ptr<RedisPool> pool_;
};

// The client, made without a word to Redis: it dials when first used, and
// while Redis does not answer it is an outage like one that begins later
// (each call fails, Redis is left alone for a second, then tried again).
std::shared_ptr<RedisDB> NewRedisClient(const config::RedisConfig& cfg);
// Sends PING within 5 s, and logs "Redis connected successfully" when it
// answers: "failed to connect to Redis: %w" when it does not. The client
// stays usable either way.
platform::Expected<void> ConnectRedis(const RedisDB& redis, const config::RedisConfig& cfg);
// Both: the client once PING answered; the error of ConnectRedis, and no
// client, when it did not.
platform::Expected<std::shared_ptr<RedisDB>> NewRedisDB(const config::RedisConfig& cfg);

}  // namespace database
