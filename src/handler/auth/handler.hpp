#pragma once
// HTTP handlers of the account endpoints under /auth.
#include <memory>

#include "platform/http/http.hpp"

namespace service {
class AuthService;
}
namespace validator {
class Validator;
}

namespace handler::auth {

class Handler {
 public:
  Handler(std::shared_ptr<service::AuthService> service, const validator::Validator* validator);

  // POST /auth/login
  void Login(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /auth/refresh
  void RefreshToken(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /auth/logout: revokes the bearer token and the refresh token of the
  // optional body; always answers 200.
  void Logout(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /auth/change-password
  void ChangePassword(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /auth/me
  void Me(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /auth/forgot-password
  void ForgotPassword(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /auth/reset-password
  void ResetPassword(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  std::shared_ptr<service::AuthService> service_;
  const validator::Validator* validator_;
};

std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::AuthService> service,
                                    const validator::Validator* validator);

}  // namespace handler::auth
