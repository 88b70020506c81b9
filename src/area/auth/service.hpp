#pragma once
// Staff sign-in and account upkeep: login with the failed-attempt lock, token
// refresh and revocation, password change, the signed-in user's record, and
// the password reset by mail.
#include <chrono>
#include <memory>
#include <string>

#include "area/auth/records.hpp"
#include "frame/config/config.hpp"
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
  // Revokes each non-empty token for the rest of its life; never fails.
  void Logout(const platform::Context& ctx, const std::string& access_token, const std::string& refresh_token) const;
  platform::Expected<void> ChangePassword(const platform::Actor& a, const ChangePasswordRequest& req) const;
  platform::Expected<MeResponse> GetCurrentUser(const platform::Actor& a) const;
  platform::Expected<void> ForgotPassword(const platform::Context& ctx, const ForgotPasswordRequest& req) const;
  platform::Expected<void> ResetPassword(const platform::Context& ctx, const ResetPasswordRequest& req) const;

 private:
  // Revokes one token for exactly its remaining life (nothing when expired).
  void Revoke(const platform::Context& ctx, const std::string& token) const;
  // The token's time left, rounded up to whole milliseconds; zero when it has
  // expired or cannot be read.
  std::chrono::milliseconds RemainingLife(const std::string& token) const;
  // Refuses from now on the account's tokens issued so far: every one, or
  // its refresh tokens only. Logged when Redis fails; nothing without it.
  void EndSessions(const platform::Context& ctx, const platform::Uuid& user_id, bool every_token) const;
  // A new token pair for the account, with its roles and permissions as
  // read now; the roles read are left in user.roles.
  platform::Expected<RefreshTokenResponse> IssueTokens(const platform::Context& ctx, user::User& user) const;

  std::shared_ptr<AuthRepository> repo_;
  ::auth::JWTManager jwt_;
  std::shared_ptr<database::RedisDB> redis_;
  std::shared_ptr<email::Sender> email_;
  config::JWTConfig jwt_cfg_;
  config::AppConfig app_cfg_;
};

}  // namespace area::auth
