#include "area/auth/service.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "area/auth/face.hpp"
#include "area/auth/repository.hpp"
#include "area/user/face.hpp"
#include "frame/db/redis.hpp"  // the reset tokens
#include "platform/auth/password.hpp"
#include "platform/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/mail/sender.hpp"
#include "platform/records.hpp"

namespace area::auth {

namespace log = platform::log;
using platform::Context;
using platform::Expected;
using platform::Fail;
using platform::Internal;
using platform::Uuid;

namespace {

::auth::JWTConfig ManagerConfig(const config::JWTConfig& c) {
  return ::auth::JWTConfig{c.SecretKey, c.AccessTokenExpiry, c.RefreshTokenExpiry, c.Issuer};
}

platform::List<std::string> RoleCodes(const std::vector<role::Role>& roles) {
  platform::List<std::string> out = platform::List<std::string>::Empty();
  for (const auto& r : roles) out.push_back(r.code);
  return out;
}

platform::List<std::string> PermissionCodes(const std::vector<role::Permission>& perms) {
  platform::List<std::string> out = platform::List<std::string>::Empty();
  for (const auto& p : perms) out.push_back(p.code);
  return out;
}

std::shared_ptr<const platform::AppError> Unauthorized(const char* message) {
  return platform::NewAppError("UNAUTHORIZED", message, 401);
}
const std::shared_ptr<const platform::AppError> ErrAccountInactive =
    Unauthorized("Account is not active. Please contact administrator.");
const std::shared_ptr<const platform::AppError> ErrRefreshInactive = Unauthorized("Account is not active");
const std::shared_ptr<const platform::AppError> ErrResetTokenInvalid = Unauthorized("Invalid or expired reset token");
const std::shared_ptr<const platform::AppError> ErrRevocationCheck =
    platform::NewAppError("INTERNAL_ERROR", "Failed to validate token", 500);
const std::shared_ptr<const platform::AppError> ErrResetUnavailable =
    platform::NewAppError("INTERNAL_ERROR", "Password reset not available", 500);

// Reset mails: one an account this often, and its newest tokens live.
constexpr std::chrono::minutes kResetMailInterval{1};
constexpr size_t kLiveResetTokens = 3;

// The account's record as found: a failing read is 500, none is 404.
Expected<user::User> Found(Expected<std::optional<user::User>> found, const char* what) {
  if (!found) return Internal(found.error(), what);
  if (!*found) return Fail(platform::ErrUserNotFound);
  return std::move(**found);
}

}  // namespace

AuthService::AuthService(std::shared_ptr<AuthRepository> repo, const config::JWTConfig& jwt,
                         std::shared_ptr<database::RedisDB> redis, const config::AppConfig& app,
                         std::shared_ptr<email::Sender> email)
    : repo_(std::move(repo)),
      jwt_(::auth::NewJWTManager(ManagerConfig(jwt))),
      redis_(redis),
      sessions_(std::move(redis), jwt.RefreshTokenExpiry),
      email_(std::move(email)),
      jwt_cfg_(jwt),
      app_cfg_(app) {}

Expected<LoginResponse> AuthService::Login(const Context& ctx, const LoginRequest& req) const {
  // A failing database is no unknown name: the caller learns nothing false,
  // and the cause is in the log.
  auto found = repo_->FindByUsername(ctx, req.username);
  if (!found) return Internal(found.error(), "Failed to find user");
  std::optional<user::User> user = std::move(*found);
  if (!user) {
    // The login name may be an e-mail address.
    auto by_email = repo_->FindByEmail(ctx, req.username);
    if (!by_email) return Internal(by_email.error(), "Failed to find user by email");
    if (!*by_email) {
      // As long as a wrong password takes: the answer time must not tell
      // whether the name exists.
      ::auth::VerifyDummyPassword(req.password);
      return Fail(platform::ErrInvalidCredentials);
    }
    user = std::move(**by_email);
  }

  // Refused before the password is checked; the check runs all the same,
  // against the dummy hash, for the same answer time.
  if (user->IsLocked()) {
    ::auth::VerifyDummyPassword(req.password);
    return Fail(ErrAccountLocked());
  }
  if (!user->IsActive()) {
    ::auth::VerifyDummyPassword(req.password);
    return Fail(ErrAccountInactive);
  }

  // One attempt of the account's checks: it waits while the account's
  // checks in flight and failures leave no room, and is refused only while
  // the account is locked (see CheckAttempt in area/auth/face.hpp).
  auto checked = repo_->CheckAttempt(ctx, user->id, [&] {
    auto match = ::auth::VerifyPassword(req.password, user->password_hash);
    return match && *match;
  });
  if (!checked) return Internal(checked.error(), "Failed to count login attempt");
  switch (*checked) {
    case Checked::kLocked:
      ::auth::VerifyDummyPassword(req.password);
      return Fail(ErrAccountLocked());
    case Checked::kEnded:
      // Answered already (the time limit) or for nobody: nothing checked.
      return Internal(platform::Error(ctx.Err()), "Login ended before its password check");
    case Checked::kWrong:
      return Fail(platform::ErrInvalidCredentials);
    case Checked::kLocks:
      return Fail(ErrTooManyAttempts());
    case Checked::kRight:
      break;
  }
  return SignIn(ctx, *user);
}

Expected<LoginResponse> AuthService::SignIn(const Context& ctx, const user::User& checked) const {
  const std::string account = checked.id.String();
  // What the account was found to be under its lock.
  enum class Found { kSigned, kGone, kLocked, kInactive, kChanged, kEarly };
  for (int round = 0;; ++round) {
    // Holds no turn of the hashing lane from here on.
    sessions_.AwaitCutoff(ctx, account);
    Found found = Found::kGone;
    LoginResponse out;
    // The account is read again under its row's lock, held until the tokens
    // are signed: a change that ends the account's sessions stores its cut
    // under its own lock of the row, so tokens signed here are either
    // refused by that cut or signed after the change for what it stored.
    auto done = repo_->SignUnderLock(ctx, checked.id, [&](const std::optional<Signing>& now) -> Expected<void> {
      auto is = [&](Found f) {
        found = f;
        return Expected<void>();
      };
      if (!now) return is(Found::kGone);
      const user::User& u = now->user;
      if (u.IsLocked()) return is(Found::kLocked);
      if (!u.IsActive()) return is(Found::kInactive);
      // The password checked is no longer the account's.
      if (u.password_hash != checked.password_hash) return is(Found::kChanged);
      // A cut stored in this second would refuse tokens signed now: the
      // lock goes, the second is waited out, and the login tries again
      // (once; then it signs what it has, as a login just before the cut).
      if (round == 0 && !sessions_.SignsPast(ctx, account)) return is(Found::kEarly);
      auto pair = Pair(*now);
      if (!pair) return std::unexpected(pair.error());
      static_cast<RefreshTokenResponse&>(out) = std::move(*pair);
      out.user = user::ToUserResponse(u);
      // The answer shows the previous login time, as read before this one.
      out.user.last_login_at = checked.last_login_at;
      found = Found::kSigned;
      return {};
    });
    if (!done) {
      if (done.error().App()) return std::unexpected(done.error());
      return Internal(done.error(), "Failed to get user");
    }
    switch (found) {
      case Found::kGone:
      case Found::kChanged:
        return Fail(platform::ErrInvalidCredentials);
      case Found::kLocked:
        return Fail(ErrAccountLocked());
      case Found::kInactive:
        return Fail(ErrAccountInactive);
      case Found::kEarly:
        continue;
      case Found::kSigned:
        log::Info().Str("user_id", account).Str("username", checked.username).Msg("User logged in successfully");
        return out;
    }
  }
}

Expected<RefreshTokenResponse> AuthService::RefreshToken(const Context& ctx, const RefreshTokenRequest& req) const {
  auto claims = jwt_.ValidateRefreshToken(req.refresh_token);
  if (!claims) return Fail(platform::ErrTokenInvalid);
  // Only refresh tokens of the staff issuer: a portal token carries a
  // patient's identifier.
  if ((*claims)->iss != jwt_cfg_.Issuer) return Fail(platform::ErrTokenInvalid);

  auto user_id = Uuid::Parse((*claims)->user_id);
  if (!user_id) return Fail(platform::ErrTokenInvalid);

  // Checked and signed under the account's shared row lock: a change that
  // ends the account's sessions stores its cut under its own lock of the
  // row, so the token either is refused by a cut stored already or the new
  // pair is signed before the cut and refused by it.
  RefreshTokenResponse out;
  auto done = repo_->SignUnderLock(ctx, *user_id, [&](const std::optional<Signing>& now) -> Expected<void> {
    auto standing = sessions_.StandingOf(ctx, req.refresh_token, (*claims)->user_id, true);
    // A revoked token must not pass because the lookup failed.
    if (!standing) return platform::Logged(ErrRevocationCheck, standing.error(), "Failed to check token blacklist");
    if (standing->revoked || !session::IssuedSince((*claims)->iat, standing->cutoff))
      return Fail(platform::ErrTokenInvalid);
    if (!now) return Fail(platform::ErrUserNotFound);
    if (!now->user.IsActive()) return Fail(ErrRefreshInactive);
    auto pair = Pair(*now);
    if (!pair) return std::unexpected(pair.error());
    out = std::move(*pair);
    return {};
  });
  if (!done) {
    if (done.error().App()) return std::unexpected(done.error());
    return Internal(done.error(), "Failed to get user");
  }

  // The old refresh token is used up. The check above only saves work: the
  // revocation itself is the check that counts, in one step, so of
  // concurrent refreshes with one token only the first gets a new pair.
  auto first =
      sessions_.RevokeOnce(ctx, req.refresh_token, RemainingLife(req.refresh_token), session::kRefreshNotStored);
  if (!first) return session::Refused(first.error());
  if (!*first) return Fail(platform::ErrTokenInvalid);
  return out;
}

Expected<RefreshTokenResponse> AuthService::Pair(const Signing& now) const {
  platform::List<std::string> roles = RoleCodes(now.user.roles), perms = PermissionCodes(now.permissions);
  auto pair = jwt_.GenerateTokenPair(now.user.id.String(), now.user.puskesmas_id.String(), now.user.username,
                                     now.user.email, roles, perms);
  if (!pair) return Internal(pair.error(), "Failed to generate tokens");
  RefreshTokenResponse out;
  platform::CopyMembers(out, **pair);
  return out;
}

std::chrono::milliseconds AuthService::RemainingLife(const std::string& token) const {
  auto left = jwt_.GetTokenExpiry(token);
  if (!left || *left <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds::zero();
  // Rounded up: a lifetime of zero would keep the key for ever.
  return std::chrono::ceil<std::chrono::milliseconds>(*left);
}

Expected<void> AuthService::Logout(const Context& ctx, const std::string& access_token,
                                   const std::string& refresh_token) const {
  for (const std::string* token : {&access_token, &refresh_token}) {
    if (auto revoked = sessions_.Revoke(ctx, *token, RemainingLife(*token), session::kLogoutNotStored); !revoked)
      return session::Refused(revoked.error());
  }
  return {};
}

Expected<void> AuthService::ChangePassword(const platform::Actor& a, const ChangePasswordRequest& req) const {
  auto user = Found(repo_->FindInCentre(a, a.user_id), "Failed to get user");
  if (!user) return std::unexpected(user.error());

  auto match = ::auth::VerifyPassword(req.current_password, user->password_hash);
  if (!match || !*match) return Fail(platform::NewValidationError("Current password is incorrect"));

  if (auto strong = ::auth::ValidatePasswordStrength(req.new_password); !strong)
    return Fail(platform::NewValidationError(strong.error().Text()));

  auto hash = ::auth::HashPassword(req.new_password);
  if (!hash) return Internal(hash.error(), "Failed to hash password");
  // A change that committed in between makes the current password the one
  // it set: this request's is no longer right.
  // The sessions signed in with the old password end when their access
  // token does: their refresh tokens are cut before the change commits.
  auto saved = repo_->ReplacePassword(a.ctx, a.user_id, user->password_hash, *hash, [&] {
    return sessions_.End(a.ctx, {a.user_id.String()}, session::Cut::kRefresh);
  });
  if (!saved) {
    if (session::IsNotStored(saved.error())) return session::Refused(saved.error());
    return Internal(saved.error(), "Failed to change password");
  }
  if (!*saved) return Fail(platform::ErrUserNotFound);
  if (!**saved) return Fail(platform::NewValidationError("Current password is incorrect"));

  log::Info().Str("user_id", a.user_id.String()).Msg("Password changed successfully");
  return {};
}

Expected<MeResponse> AuthService::GetCurrentUser(const platform::Actor& a) const {
  auto user = Found(repo_->FindInCentre(a, a.user_id), "Failed to get user");
  if (!user) return std::unexpected(user.error());

  auto perms = repo_->UserPermissions(a.ctx, a.user_id);
  if (!perms) return Internal(perms.error(), "Failed to get user permissions");

  MeResponse out;
  out.user = user::ToUserResponse(*user);
  out.permissions.reserve(perms->size());
  for (const auto& p : *perms) out.permissions.push_back(p.code);
  // The all-zero centre is none, even where such a row exists.
  if (a.puskesmas_id.IsNil()) return out;
  auto centre = repo_->FindPuskesmas(a);
  if (!centre) return Internal(centre.error(), "Failed to get puskesmas");
  if (*centre) out.puskesmas = std::optional(platform::Copied<puskesmas::PuskesmasResponse>(**centre));
  return out;
}

Expected<void> AuthService::ForgotPassword(const Context& ctx, const ForgotPasswordRequest& req) const {
  // Without Redis a reset token could be stored nowhere, so the link the
  // mail carried could never work.
  if (!redis_)
    return platform::Logged(ErrResetUnavailable, platform::Error("no Redis"), "Password reset not available");

  auto found = repo_->FindByEmail(ctx, req.email);
  if (!found) return Internal(found.error(), "Failed to find user by email");
  // The same answer whether or not the address belongs to an active account.
  if (!*found || !(*found)->IsActive()) return {};
  const user::User& user = **found;

  auto token = ::auth::GenerateResetToken();
  if (!token) return Internal(token.error(), "Failed to generate reset token");
  // One token and one mail an interval per account; a request within it
  // answers the same and sends nothing, so a flood for one address neither
  // fills the mail queue nor piles up live tokens.
  auto issued = redis_->IssuePasswordResetToken(ctx, *token, user.id.String(), kResetMailInterval, kLiveResetTokens);
  if (!issued) return Internal(issued.error(), "Failed to store reset token");
  if (!*issued) return {};

  if (email_ && email_->IsEnabled()) {
    // Sent after the answer: a known address must not answer later than an
    // unknown one.
    auto on_failure = [address = req.email](const platform::Error& err) {
      log::Error().Err(err).Str("email", address).Msg("Failed to send password reset email");
    };
    // A mail the queue did not take was told to on_failure; its token goes,
    // so that the account's next request sends one.
    if (!email_->SendPasswordResetLater(user.email, *token, on_failure)) {
      if (auto back = redis_->WithdrawPasswordResetToken(ctx, *token, user.id.String()); !back)
        log::Error().Err(back.error()).Str("email", req.email).Msg("Failed to withdraw reset token");
    }
  } else if (app_cfg_.Debug) {
    // The token itself is never logged.
    log::Info()
        .Str("email", req.email)
        .Msg("Password reset token generated (email not sent - set EMAIL_ENABLED=true and SMTP_* for production)");
  }
  return {};
}

Expected<void> AuthService::ResetPassword(const Context& ctx, const ResetPasswordRequest& req) const {
  if (!redis_)
    return platform::Logged(ErrResetUnavailable, platform::Error("no Redis"), "Password reset not available");

  auto stored = redis_->GetPasswordResetToken(ctx, req.token);
  // A store that does not answer is no unknown token: nothing changes, and
  // the reset may be tried again.
  if (!stored && stored.error().Text() != "redis: nil")
    return session::Refused(session::NotStored(session::kCutNotStored, stored.error()));
  if (!stored || stored->empty()) return Fail(ErrResetTokenInvalid);

  auto user_id = Uuid::Parse(*stored);
  if (!user_id) return Fail(platform::ErrTokenInvalid);

  auto user = Found(repo_->FindByID(ctx, *user_id), "Failed to get user");
  if (!user) return std::unexpected(user.error());

  if (auto strong = ::auth::ValidatePasswordStrength(req.password); !strong)
    return Fail(platform::NewValidationError(strong.error().Text()));

  auto hash = ::auth::HashPassword(req.password);
  if (!hash) return Internal(hash.error(), "Failed to hash password");
  // Under the row's lock the new hash is written, then every session of
  // the account is cut (a reset is what a person does whose account was
  // taken), then the token is used up: using it up is the check, so a token
  // works once also under concurrent resets, and a cut that cannot be
  // stored leaves the password and the token as they were.
  auto saved = repo_->UpdatePassword(ctx, *user_id, *hash, [&]() -> Expected<void> {
    if (auto cut = sessions_.End(ctx, {user_id->String()}, session::Cut::kAll); !cut) return cut;
    auto taken = redis_->TakePasswordResetToken(ctx, req.token);
    if (!taken) return Fail(session::NotStored(session::kCutNotStored, taken.error()));
    if (!*taken) return Fail(ErrResetTokenInvalid);
    return {};
  });
  if (!saved) {
    if (session::IsNotStored(saved.error())) return session::Refused(saved.error());
    if (saved.error().App()) return std::unexpected(saved.error());
    return Internal(saved.error(), "Failed to reset password");
  }
  if (!*saved) return Fail(platform::ErrUserNotFound);

  // The account's other links go with it, and its next request mails at once.
  (void)redis_->ClearPasswordResetTokens(ctx, user_id->String());
  log::Info().Str("user_id", user_id->String()).Msg("Password reset successfully");
  return {};
}

}  // namespace area::auth
