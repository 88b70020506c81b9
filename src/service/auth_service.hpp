#pragma once
// Staff sign-in and account upkeep: login with the failed-attempt lock, token
// refresh and revocation, password change, the signed-in user's record, and
// the password reset by mail.
#include <chrono>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "dto/request/auth_request.hpp"
#include "dto/response/auth_response.hpp"
#include "pkg/auth/jwt.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace repository {
class UserRepository;
class MasterRepository;
}  // namespace repository
namespace database {
class RedisDB;
}
namespace email {
class Sender;
}

namespace service {

class AuthService {
 public:
  // redis may be null (Redis unreachable at start-up), and so may the master
  // repository and the sender. The service makes its own token manager from
  // the token settings.
  AuthService(std::shared_ptr<repository::UserRepository> userRepo,
              std::shared_ptr<repository::MasterRepository> masterRepo, const config::JWTConfig& jwtCfg,
              std::shared_ptr<database::RedisDB> redis, const config::AppConfig& appCfg,
              std::shared_ptr<email::Sender> emailSender);

  platform::Expected<dto::response::LoginResponse> Login(const platform::Context& ctx,
                                                         const dto::request::LoginRequest& req) const;
  platform::Expected<dto::response::RefreshTokenResponse> RefreshToken(
      const platform::Context& ctx, const dto::request::RefreshTokenRequest& req) const;
  // Revokes each non-empty token for the rest of its life; never fails.
  void Logout(const platform::Context& ctx, const std::string& accessToken, const std::string& refreshToken) const;
  platform::Expected<void> ChangePassword(const platform::Context& ctx, const platform::Uuid& userID,
                                          const dto::request::ChangePasswordRequest& req) const;
  platform::Expected<dto::response::MeResponse> GetCurrentUser(const platform::Context& ctx,
                                                               const platform::Uuid& userID) const;
  platform::Expected<void> ForgotPassword(const platform::Context& ctx,
                                          const dto::request::ForgotPasswordRequest& req) const;
  platform::Expected<void> ResetPassword(const platform::Context& ctx,
                                         const dto::request::ResetPasswordRequest& req) const;

 private:
  // Revokes one token for exactly its remaining life (nothing when expired).
  void revoke(const platform::Context& ctx, const std::string& token) const;
  // The token's time left, rounded up to whole milliseconds; zero when it has
  // expired or cannot be read.
  std::chrono::milliseconds remainingLife(const std::string& token) const;

  std::shared_ptr<repository::UserRepository> userRepo_;
  std::shared_ptr<repository::MasterRepository> masterRepo_;
  auth::JWTManager jwtManager_;
  std::shared_ptr<database::RedisDB> redis_;
  std::shared_ptr<email::Sender> emailSender_;
  config::JWTConfig jwtCfg_;
  config::AppConfig appCfg_;
};

std::shared_ptr<AuthService> NewAuthService(std::shared_ptr<repository::UserRepository> userRepo,
                                            std::shared_ptr<repository::MasterRepository> masterRepo,
                                            const config::JWTConfig& jwtCfg, std::shared_ptr<database::RedisDB> redis,
                                            const config::AppConfig& appCfg,
                                            std::shared_ptr<email::Sender> emailSender);

}  // namespace service
