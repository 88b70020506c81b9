/*
 * Signs staff in and looks after their tokens and passwords, with accounts in the user repository
 * and revoked tokens and reset tokens in Redis. Login issues a token pair, RefreshToken trades a
 * refresh token for a new pair, and Logout puts both tokens on the revocation list that
 * RefreshToken reads. ForgotPassword stores a reset token that leads to the user's id, and
 * ResetPassword looks it up and deletes it once the new password is saved. Without Redis,
 * revocation is skipped and the two reset calls fail at once.
 */
#include "service/auth_service.hpp"

#include <chrono>

#include "database/redis.hpp"
#include "dto/response/puskesmas_response.hpp"
#include "dto/response/user_response.hpp"
#include "model/user.hpp"
#include "pkg/auth/password.hpp"
#include "pkg/email/sender.hpp"
#include "pkg/response/response.hpp"
#include "platform/log/log.hpp"
#include "repository/master_repository.hpp"
#include "repository/user_repository.hpp"

namespace service {

namespace log = platform::log;
using platform::Context;
using platform::Expected;
using platform::Fail;
using platform::Uuid;

namespace {

// Failed logins before the one that locks: the fifth failure in a row locks.
constexpr int32_t kLockThreshold = 4;
// Added to the current UTC time to give the end of the lock. The text of ErrTooManyAttempts also
// says 15 minutes, so the two must change together.
constexpr std::chrono::minutes kLockDuration{15};

// The values are matched by position, so a change in the order of the members of auth::JWTConfig
// must be followed here.
auth::JWTConfig ManagerConfig(const config::JWTConfig& c) {
  return auth::JWTConfig{c.SecretKey, c.AccessTokenExpiry, c.RefreshTokenExpiry, c.Issuer};
}

platform::List<std::string> RoleCodes(const std::vector<model::Role>& roles) {
  platform::List<std::string> out = platform::List<std::string>::Empty();
  for (const auto& r : roles) out.push_back(r.code);
  return out;
}

platform::List<std::string> PermissionCodes(const std::vector<model::Permission>& perms) {
  platform::List<std::string> out = platform::List<std::string>::Empty();
  for (const auto& p : perms) out.push_back(p.code);
  return out;
}

// Built on the first call and shared from then on; C++ runs the initialiser of a local static once
// even when several requests race for it. The error functions below work the same way.
const std::shared_ptr<const platform::AppError>& ErrAccountLocked() {
  static const auto e =
      response::NewAppError("UNAUTHORIZED", "Account is temporarily locked. Please try again later.", 401);
  return e;
}
const std::shared_ptr<const platform::AppError>& ErrAccountInactive() {
  static const auto e =
      response::NewAppError("UNAUTHORIZED", "Account is not active. Please contact administrator.", 401);
  return e;
}
const std::shared_ptr<const platform::AppError>& ErrTooManyAttempts() {
  static const auto e =
      response::NewAppError("UNAUTHORIZED", "Too many failed attempts. Account is locked for 15 minutes.", 401);
  return e;
}
const std::shared_ptr<const platform::AppError>& ErrRefreshInactive() {
  static const auto e = response::NewAppError("UNAUTHORIZED", "Account is not active", 401);
  return e;
}
const std::shared_ptr<const platform::AppError>& ErrRevocationCheck() {
  static const auto e = response::NewAppError("INTERNAL_ERROR", "Failed to validate token", 500);
  return e;
}
const std::shared_ptr<const platform::AppError>& ErrResetUnavailable() {
  static const auto e = response::NewAppError("INTERNAL_ERROR", "Password reset not available", 500);
  return e;
}
const std::shared_ptr<const platform::AppError>& ErrResetTokenInvalid() {
  static const auto e = response::NewAppError("UNAUTHORIZED", "Invalid or expired reset token", 401);
  return e;
}

}  // namespace

// jwtManager_ is built from the jwtCfg parameter, not from jwtCfg_: members are initialised in the
// order of their declaration, and jwtCfg_ comes after the manager, so it is not yet set at that
// point.
AuthService::AuthService(std::shared_ptr<repository::UserRepository> userRepo,
                         std::shared_ptr<repository::MasterRepository> masterRepo, const config::JWTConfig& jwtCfg,
                         std::shared_ptr<database::RedisDB> redis, const config::AppConfig& appCfg,
                         std::shared_ptr<email::Sender> emailSender)
    : userRepo_(std::move(userRepo)),
      masterRepo_(std::move(masterRepo)),
      jwtManager_(auth::NewJWTManager(ManagerConfig(jwtCfg))),
      redis_(std::move(redis)),
      emailSender_(std::move(emailSender)),
      jwtCfg_(jwtCfg),
      appCfg_(appCfg) {}

std::shared_ptr<AuthService> NewAuthService(std::shared_ptr<repository::UserRepository> userRepo,
                                            std::shared_ptr<repository::MasterRepository> masterRepo,
                                            const config::JWTConfig& jwtCfg, std::shared_ptr<database::RedisDB> redis,
                                            const config::AppConfig& appCfg,
                                            std::shared_ptr<email::Sender> emailSender) {
  return std::make_shared<AuthService>(std::move(userRepo), std::move(masterRepo), jwtCfg, std::move(redis), appCfg,
                                       std::move(emailSender));
}

// Tries the name as a username, then as an e-mail address, and then checks lock, status and
// password in that order. Only a matching password leads on to the roles, the permissions and the
// token pair.
Expected<dto::response::LoginResponse> AuthService::Login(const Context& ctx,
                                                          const dto::request::LoginRequest& req) const {
  auto found = userRepo_->FindByUsername(ctx, req.username);
  if (!found) {
    // A failing database is no unknown name: the caller learns nothing
    // false, and the cause is in the log.
    log::Error().Err(found.error()).Str("username", req.username).Msg("Failed to find user");
    return Fail(response::ErrInternal);
  }
  // Moved into a variable of its own so that the e-mail lookup below can fill the same one, and
  // the rest of the method need not know which lookup found the user.
  std::optional<model::User> user = std::move(*found);
  if (!user) {
    // The login name may be an e-mail address.
    auto by_email = userRepo_->FindByEmail(ctx, req.username);
    if (!by_email) {
      log::Error().Err(by_email.error()).Msg("Failed to find user by email");
      return Fail(response::ErrInternal);
    }
    if (!*by_email) {
      // As long as a wrong password takes: the answer time must not tell
      // whether the name exists.
      auth::VerifyDummyPassword(req.password);
      return Fail(response::ErrInvalidCredentials);
    }
    user = std::move(**by_email);
  }

  // Refused before the password is checked; the check runs all the same,
  // against the dummy hash, for the same answer time.
  if (user->IsLocked()) {
    auth::VerifyDummyPassword(req.password);
    return Fail(ErrAccountLocked());
  }
  // Comes after the lock check, so an account that is both locked and inactive is answered as
  // locked.
  if (!user->IsActive()) {
    auth::VerifyDummyPassword(req.password);
    return Fail(ErrAccountInactive());
  }

  auto match = auth::VerifyPassword(req.password, user->password_hash);
  // A hash that cannot be checked counts as a wrong password. With a stored count of 3 the answer
  // is invalid credentials; with 4 this is the fifth failure, so a try at 10:00 locks the account
  // until 10:15.
  if (!match || !*match) {
    (void)userRepo_->IncrementFailedLogin(ctx, user->id);
    // The decision uses the count read before this failure was added.
    if (user->failed_login_attempts < kLockThreshold) return Fail(response::ErrInvalidCredentials);
    (void)userRepo_->LockUser(ctx, user->id, platform::Time::NowUTC().Add(kLockDuration));
    return Fail(ErrTooManyAttempts());
  }

  // The permissions and roles are read only once the password has matched. Unlike the login
  // counters, whose results are dropped, a failure here ends the login, since a token without
  // these codes would misstate the user's rights.
  auto perms = userRepo_->GetUserPermissions(ctx, user->id);
  if (!perms) {
    log::Error().Err(perms.error()).Msg("Failed to get user permissions");
    return Fail(response::ErrInternal);
  }
  auto roles = userRepo_->GetUserRoles(ctx, user->id);
  if (!roles) {
    log::Error().Err(roles.error()).Msg("Failed to get user roles");
    return Fail(response::ErrInternal);
  }

  // The role codes are copied into the token here, before the role list itself is moved into the
  // user for the answer. Swapping the two steps would leave the token without roles.
  auto pair = jwtManager_.GenerateTokenPair(user->id.String(), user->puskesmas_id.String(), user->username,
                                            user->email, RoleCodes(*roles), PermissionCodes(*perms));
  if (!pair) {
    log::Error().Err(pair.error()).Msg("Failed to generate tokens");
    return Fail(response::ErrInternal);
  }

  (void)userRepo_->UpdateLastLogin(ctx, user->id);

  // The answer shows the previous login time, as read before this one.
  user->roles = std::move(*roles);
  auto out = dto::response::ToLoginResponse(**pair, dto::response::ToUserResponse(*user));
  log::Info().Str("user_id", user->id.String()).Str("username", user->username).Msg("User logged in successfully");
  return out;
}

// Validates the token before any database read, then loads the user again, so an account
// deactivated since the last login gets no new pair. The new pair is made before the old token is
// used up, so a failure up to that point does not cost the caller the old token.
Expected<dto::response::RefreshTokenResponse> AuthService::RefreshToken(
    const Context& ctx, const dto::request::RefreshTokenRequest& req) const {
  auto claims = jwtManager_.ValidateRefreshToken(req.refresh_token);
  if (!claims) return Fail(response::ErrTokenInvalid);
  // Only refresh tokens of the staff issuer: a portal token carries a
  // patient's identifier.
  if ((*claims)->iss != jwtCfg_.Issuer) return Fail(response::ErrTokenInvalid);

  if (redis_) {
    auto listed = redis_->IsTokenBlacklisted(ctx, req.refresh_token);
    if (!listed) {
      // A revoked token must not pass because the lookup failed.
      log::Error().Err(listed.error()).Msg("Failed to check token blacklist");
      return Fail(ErrRevocationCheck());
    }
    if (*listed) return Fail(response::ErrTokenInvalid);
  }

  // The user id is text inside the token, so it has to be read as a UUID before it can be looked
  // up.
  auto user_id = Uuid::Parse((*claims)->user_id);
  if (!user_id) return Fail(response::ErrTokenInvalid);

  auto found = userRepo_->FindByID(ctx, *user_id);
  if (!found || !*found) return Fail(response::ErrUserNotFound);
  // A reference into found, not a copy, so found must stay alive and unmoved as long as user is in
  // use.
  const model::User& user = **found;
  if (!user.IsActive()) return Fail(ErrRefreshInactive());

  // Read afresh instead of being taken from the old token, so rights granted or withdrawn since
  // the last pair show up in the new one.
  auto perms = userRepo_->GetUserPermissions(ctx, user.id);
  if (!perms) return Fail(response::ErrInternal);
  auto roles = userRepo_->GetUserRoles(ctx, user.id);
  if (!roles) return Fail(response::ErrInternal);

  auto pair = jwtManager_.GenerateTokenPair(user.id.String(), user.puskesmas_id.String(), user.username, user.email,
                                            RoleCodes(*roles), PermissionCodes(*perms));
  if (!pair) return Fail(response::ErrInternal);

  // The old refresh token is used up. The check above only saves work: the
  // revocation itself is the check that counts, in one step, so of
  // concurrent refreshes with one token only the first gets a new pair.
  if (redis_) {
    auto first = redis_->BlacklistTokenOnce(ctx, req.refresh_token, remainingLife(req.refresh_token));
    if (!first) {
      log::Error().Err(first.error()).Msg("Failed to revoke refresh token");
      return Fail(ErrRevocationCheck());
    }
    if (!*first) return Fail(response::ErrTokenInvalid);
  }
  return dto::response::ToRefreshTokenResponse(**pair);
}

// With 0.3 ms left the result is 1 ms, and with 1500.2 ms it is 1501 ms, so a revocation entry
// does not end before the token it blocks.
std::chrono::milliseconds AuthService::remainingLife(const std::string& token) const {
  auto left = jwtManager_.GetTokenExpiry(token);
  if (!left || *left <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds::zero();
  // Rounded up: a lifetime of zero would keep the key for ever.
  return std::chrono::ceil<std::chrono::milliseconds>(*left);
}

void AuthService::revoke(const Context& ctx, const std::string& token) const {
  if (!redis_ || token.empty()) return;
  // The zero that remainingLife gives for an expired or unreadable token has to stop here and not
  // reach the write.
  auto left = remainingLife(token);
  if (left <= std::chrono::milliseconds::zero()) return;
  (void)redis_->BlacklistToken(ctx, token, left);
}

// The two revocations do not depend on each other: an empty or expired access token does not keep
// the refresh token from being revoked.
void AuthService::Logout(const Context& ctx, const std::string& accessToken, const std::string& refreshToken) const {
  revoke(ctx, accessToken);
  revoke(ctx, refreshToken);
}

// Each refusal of the input comes before the write, so a wrong current password or a weak new one
// leaves the stored hash as it was. Only the hash of the new password is handed to the repository.
Expected<void> AuthService::ChangePassword(const Context& ctx, const Uuid& userID,
                                           const dto::request::ChangePasswordRequest& req) const {
  auto found = userRepo_->FindByID(ctx, userID);
  if (!found || !*found) return Fail(response::ErrUserNotFound);
  const model::User& user = **found;

  auto match = auth::VerifyPassword(req.current_password, user.password_hash);
  // As in Login, an error in the check counts as a mismatch, but here it is not added to the
  // failed login count.
  if (!match || !*match) return Fail(response::NewValidationError("Current password is incorrect"));

  // The checker's own text goes to the caller, so its messages have to be fit for a user to read.
  if (auto strong = auth::ValidatePasswordStrength(req.new_password); !strong)
    return Fail(response::NewValidationError(strong.error().Text()));

  auto hash = auth::HashPassword(req.new_password);
  if (!hash) return Fail(response::ErrInternal);
  if (auto saved = userRepo_->UpdatePassword(ctx, userID, *hash); !saved) return Fail(response::ErrInternal);

  log::Info().Str("user_id", userID.String()).Msg("Password changed successfully");
  return {};
}

Expected<dto::response::MeResponse> AuthService::GetCurrentUser(const Context& ctx, const Uuid& userID) const {
  auto found = userRepo_->FindByID(ctx, userID);
  if (!found || !*found) return Fail(response::ErrUserNotFound);
  const model::User& user = **found;

  auto perms = userRepo_->GetUserPermissions(ctx, userID);
  if (!perms) return Fail(response::ErrInternal);

  dto::response::MeResponse out;
  out.user = dto::response::ToUserResponse(user);
  out.permissions.reserve(perms->size());
  for (const auto& p : *perms) out.permissions.push_back(p.code);
  // The health centre is an extra: with no master repository, an all-zero centre id, or a lookup
  // that fails or finds nothing, the field stays unset and the call still succeeds. A failed
  // permission lookup above does end the call.
  if (masterRepo_ && !user.puskesmas_id.IsNil()) {
    auto p = masterRepo_->GetPuskesmasByID(ctx, user.puskesmas_id);
    if (p && *p) out.puskesmas = std::optional(dto::response::ToPuskesmasResponse(**p));
  }
  return out;
}

Expected<void> AuthService::ForgotPassword(const Context& ctx, const dto::request::ForgotPasswordRequest& req) const {
  // Without Redis a reset token could be stored nowhere, so the link the
  // mail carried could never work.
  if (!redis_) return Fail(ErrResetUnavailable());

  auto found = userRepo_->FindByEmail(ctx, req.email);
  if (!found) return Fail(found.error());
  // The same answer whether or not the address belongs to an active account.
  if (!*found || !(*found)->IsActive()) return {};
  const model::User& user = **found;

  auto token = auth::GenerateResetToken();
  if (!token) {
    log::Error().Err(token.error()).Msg("Failed to generate reset token");
    return Fail(response::ErrInternal);
  }

  // Stored before the mail goes out, so the token already works when the mail arrives, and no mail
  // is sent for a token that could not be stored.
  if (auto stored = redis_->SetPasswordResetToken(ctx, *token, user.id.String()); !stored) {
    log::Error().Err(stored.error()).Msg("Failed to store reset token");
    return Fail(response::ErrInternal);
  }

  if (emailSender_ && emailSender_->IsEnabled()) {
    // A failed mail is only logged and the caller still gets success, since an error here would
    // show that the address belongs to an active account.
    if (auto sent = emailSender_->SendPasswordReset(user.email, *token); !sent)
      log::Error().Err(sent.error()).Str("email", req.email).Msg("Failed to send password reset email");
  } else if (appCfg_.Debug) {
    // The token itself is never logged.
    log::Info()
        .Str("email", req.email)
        .Msg("Password reset token generated (email not sent - set EMAIL_ENABLED=true and SMTP_* for production)");
  }
  return {};
}

Expected<void> AuthService::ResetPassword(const Context& ctx, const dto::request::ResetPasswordRequest& req) const {
  if (!redis_) return Fail(ErrResetUnavailable());

  auto stored = redis_->GetPasswordResetToken(ctx, req.token);
  // A failed lookup, an unknown token and an empty value all get the same answer.
  if (!stored || stored->empty()) return Fail(ErrResetTokenInvalid());

  // The stored value is the user id that ForgotPassword wrote as text, so the account comes from
  // Redis and not from the request.
  auto user_id = Uuid::Parse(*stored);
  if (!user_id) return Fail(response::ErrTokenInvalid);

  auto found = userRepo_->FindByID(ctx, *user_id);
  if (!found || !*found) return Fail(response::ErrUserNotFound);

  // A weak password returns before the token is deleted, so the user can try again with the same
  // token.
  if (auto strong = auth::ValidatePasswordStrength(req.password); !strong)
    return Fail(response::NewValidationError(strong.error().Text()));

  auto hash = auth::HashPassword(req.password);
  if (!hash) return Fail(response::ErrInternal);
  // The save has to come before the token is deleted: in the other order a failed save would use
  // up the token and leave the old password in place.
  if (auto saved = userRepo_->UpdatePassword(ctx, *user_id, *hash); !saved) return Fail(response::ErrInternal);

  (void)redis_->DeletePasswordResetToken(ctx, req.token);
  log::Info().Str("user_id", user_id->String()).Msg("Password reset successfully");
  return {};
}

}  // namespace service
