/*
 * Turns session rules into Redis calls and failed writes into a 503 that asks the client to retry.
 * End stores a cut-off per account, which AwaitCutoff, SignsPast and StandingOf read back; Revoke
 * and RevokeOnce list single tokens. A failed write stops the caller's change, while a failed
 * lookup in AwaitCutoff or SignsPast lets the login go on. A login calls AwaitCutoff before it
 * takes the row lock and SignsPast under it.
 */
#include "frame/session/sessions.hpp"

#include <functional>
#include <utility>

#include "frame/db/redis.hpp"
#include "frame/server/hash_lane.hpp"
#include "platform/fiber.hpp"
#include "platform/internal.hpp"

namespace session {

namespace {

// As the hashing lane, the listener and the exports answer a 503.
const std::string kRetryAfter = "5";
// IsNotStored recognises a refusal by this code, so it and NotStored must keep using the same one.
const std::string kNotStoredCode = "SERVICE_UNAVAILABLE";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The header only forward-declares RedisDB and cannot name its nested enum, hence the translation
// here.
database::RedisDB::TokenCut Which(Cut which) {
  return which == Cut::kAll ? database::RedisDB::TokenCut::kAll : database::RedisDB::TokenCut::kRefresh;
}

}  // namespace

platform::Error NotStored(std::string_view message, const platform::Error& cause) {
  auto e = std::make_shared<platform::AppError>();
  e->code = kNotStoredCode;
  e->message = std::string(message);
  e->status_code = 503;
  e->err = cause;
  e->entries = std::vector<platform::ErrorEntry>();  // the bare form: no error list
  e->retry_after = kRetryAfter;
  return platform::Error::FromApp(std::move(e));
}

bool IsNotStored(const platform::Error& e) {
  const platform::AppError* app = e.App();
  // A 503 with this code but no retry_after does not count.
  return app && app->status_code == 503 && app->code == kNotStoredCode && !app->retry_after.empty();
}

std::unexpected<platform::Error> Refused(const platform::Error& e) {
  return platform::Logged(e.AppPtr(), e, "Failed to store the sessions' change");
}

bool IssuedSince(std::optional<int64_t> iat, std::optional<int64_t> cutoff) {
  // With a cut-off of 100, an iat of 100 passes and 99 does not. A token without iat passes only
  // while there is no cut-off.
  return !cutoff || (iat && *iat >= *cutoff);
}

// The life is rounded up: a cut that expired before the longest-lived token would let that token
// pass again.
Sessions::Sessions(std::shared_ptr<database::RedisDB> redis, std::chrono::nanoseconds token_life)
    : redis_(std::move(redis)), life_(std::chrono::ceil<std::chrono::milliseconds>(token_life)) {}

platform::Expected<void> Sessions::End(const platform::Context& ctx, const std::vector<std::string>& accounts,
                                       Cut which) const {
  if (!redis_ || accounts.empty()) return {};
  if (auto cut = redis_->CutTokens(ctx, accounts, Which(which), life_); !cut)
    return platform::Fail(NotStored(kCutNotStored, cut.error()));
  return {};
}

void Sessions::AwaitCutoff(const platform::Context& ctx, const std::string& account) const {
  // The password is checked: what follows holds no turn of the lane.
  if (const auto* give_back = ctx.ValueAs<std::function<void()>>(server::kLaneTurn)) (*give_back)();
  if (!redis_) return;
  auto cutoff = redis_->TokenCutoff(ctx, account);
  if (!cutoff || !*cutoff) return;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(**cutoff));
  const auto now = std::chrono::system_clock::now();
  // A cut-off is at most a second ahead; one further off is not waited for.
  if (at <= now || at - now > std::chrono::seconds(2)) return;
  // With a cut-off of 101 and the clock at 100.4, this sleeps 0.6 s plus 1 ms, so that NowSeconds
  // then reads 101. The steady clock keeps the sleep's length fixed if the system clock is set
  // meanwhile.
  platform::fiber::SleepUntil(std::chrono::steady_clock::now() + (at - now) + std::chrono::milliseconds(1));
}

bool Sessions::SignsPast(const platform::Context& ctx, const std::string& account) const {
  if (!redis_) return true;
  auto cutoff = redis_->TokenCutoff(ctx, account);
  if (!cutoff) return true;
  // Whole seconds are compared: at 100.9 the clock reads 100, which a cut-off of 101 still
  // refuses.
  return IssuedSince(NowSeconds(), *cutoff);
}

platform::Expected<Standing> Sessions::StandingOf(const platform::Context& ctx, const std::string& token,
                                                  const std::string& account, bool refresh) const {
  if (!redis_) return Standing{};
  auto checked = redis_->CheckToken(ctx, token, account, refresh);
  // A failed lookup is passed on as it is, not as NotStored, which stands for writes.
  if (!checked) return std::unexpected(checked.error());
  return Standing{checked->revoked, checked->cutoff};
}

platform::Expected<void> Sessions::Revoke(const platform::Context& ctx, const std::string& token,
                                          std::chrono::milliseconds left, std::string_view message) const {
  if (!redis_ || token.empty() || left <= std::chrono::milliseconds::zero()) return {};
  if (auto listed = redis_->BlacklistToken(ctx, token, left); !listed)
    return platform::Fail(NotStored(message, listed.error()));
  return {};
}

platform::Expected<bool> Sessions::RevokeOnce(const platform::Context& ctx, const std::string& token,
                                              std::chrono::milliseconds left, std::string_view message) const {
  if (!redis_) return true;
  auto first = redis_->BlacklistTokenOnce(ctx, token, left);
  if (!first) return platform::Fail(NotStored(message, first.error()));
  // False is no error: of two callers presenting the same token at once, one gets true and the
  // other false.
  return *first;
}

}  // namespace session
