#pragma once
// Staff sign-in and account upkeep: login with the failed-attempt lock, token
// refresh and revocation, password change, the signed-in user's record, and
// the password reset by mail.
#include <chrono>
#include <memory>
#include <string>

#include "area/auth/records.hpp"
#include "frame/config/config.hpp"
#include "frame/session/sessions.hpp"
#include "platform/auth/jwt.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace database {
class RedisDB;
}
namespace email {
class Sender;
}

namespace area::auth {

class AuthRepository;
struct Signing;

class AuthService {
 public:
  // redis may be null (Redis unreachable at start-up), and so may the sender.
  // The service makes its own token manager from the token settings.
  AuthService(std::shared_ptr<AuthRepository> repo, const config::JWTConfig& jwt,
              std::shared_ptr<database::RedisDB> redis, const config::AppConfig& app,
              std::shared_ptr<email::Sender> email);

  platform::Expected<LoginResponse> Login(const platform::Context& ctx, const LoginRequest& req) const;
  platform::Expected<RefreshTokenResponse> RefreshToken(const platform::Context& ctx,
                                                        const RefreshTokenRequest& req) const;
  // Revokes each non-empty token for the rest of its life; 503 (the session
  // still open) when a revocation could not be stored.
  platform::Expected<void> Logout(const platform::Context& ctx, const std::string& access_token,
                                  const std::string& refresh_token) const;
  platform::Expected<void> ChangePassword(const platform::Actor& a, const ChangePasswordRequest& req) const;
  platform::Expected<MeResponse> GetCurrentUser(const platform::Actor& a) const;
  platform::Expected<void> ForgotPassword(const platform::Context& ctx, const ForgotPasswordRequest& req) const;
  platform::Expected<void> ResetPassword(const platform::Context& ctx, const ResetPasswordRequest& req) const;

 private:
  // The token's time left, rounded up to whole milliseconds; zero when it has
  // expired or cannot be read.
  std::chrono::milliseconds RemainingLife(const std::string& token) const;
  // The tokens of a login whose password matched `checked` (the account as
  // read before the check), signed under the account's row lock after the
  // account is read again; answered as a login answers what it finds then.
  platform::Expected<LoginResponse> SignIn(const platform::Context& ctx, const user::User& checked) const;
  // A new token pair for the account as read under its lock.
  platform::Expected<RefreshTokenResponse> Pair(const Signing& now) const;

  std::shared_ptr<AuthRepository> repo_;
  ::auth::JWTManager jwt_;
  std::shared_ptr<database::RedisDB> redis_;  // the reset tokens
  session::Sessions sessions_;
  std::shared_ptr<email::Sender> email_;
  config::JWTConfig jwt_cfg_;
  config::AppConfig app_cfg_;
};

}  // namespace area::auth
