/*
 * Translates the account endpoints between HTTP and the auth service. Handlers with a required
 * body decode it, validate it and only then call the service, and the first step that fails writes
 * the answer and ends the request. Logout differs: its body is optional and it has no error
 * answer. ChangePassword and Me take the user's ID from the request's context, never from the
 * body.
 */
#include "handler/auth/handler.hpp"

#include <optional>
#include <string>
#include <vector>

#include "dto/request/auth_request.hpp"
#include "middleware/auth.hpp"
#include "pkg/response/response.hpp"
#include "pkg/validator/validator.hpp"
#include "platform/json/decode.hpp"
#include "platform/uuid.hpp"
#include "service/auth_service.hpp"

namespace handler::auth {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// The token of an Authorization header of exactly two blank-separated parts.
std::string BearerToken(const std::string& header) {
  // "Bearer abc" gives "abc". A header without a blank, or with a second one as in "Bearer a b",
  // gives an empty string; the first word itself is not compared.
  size_t blank = header.find(' ');
  if (blank == std::string::npos || header.find(' ', blank + 1) != std::string::npos) return {};
  return header.substr(blank + 1);
}

}  // namespace

// The validator is a plain pointer that the handler does not own: it must not be null and must
// outlive the handler.
Handler::Handler(std::shared_ptr<service::AuthService> service, const validator::Validator* validator)
    : service_(std::move(service)), validator_(validator) {}

std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::AuthService> service,
                                    const validator::Validator* validator) {
  return std::make_unique<Handler>(std::move(service), validator);
}

void Handler::Login(ResponseWriter& w, Request& r) {
  auto req = platform::json::Decode<dto::request::LoginRequest>(r.Body());
  if (!req) return response::BadRequest(w, "Invalid request body");
  // Validation comes before the service call, so the service gets only requests that passed the
  // validator's rules. The return matters: without it a second answer would follow the first.
  if (auto errs = validator_->Validate(*req); !errs.empty())
    return response::ValidationError(w, validator::ToResponseErrors(errs));

  auto out = service_->Login(r.Ctx(), *req);
  if (!out) return response::HandleError(w, out.error());
  response::OK(w, "Login successful", *out);
}

void Handler::RefreshToken(ResponseWriter& w, Request& r) {
  auto req = platform::json::Decode<dto::request::RefreshTokenRequest>(r.Body());
  if (!req) return response::BadRequest(w, "Invalid request body");
  if (auto errs = validator_->Validate(*req); !errs.empty())
    return response::ValidationError(w, validator::ToResponseErrors(errs));

  auto out = service_->RefreshToken(r.Ctx(), *req);
  // The service's error picks the answer in HandleError; out may be dereferenced only after this
  // check.
  if (!out) return response::HandleError(w, out.error());
  response::OK(w, "Token refreshed successfully", *out);
}

void Handler::Logout(ResponseWriter& w, Request& r) {
  // A missing or malformed header leaves the token empty, and the logout still goes on with the
  // refresh token.
  std::string access = BearerToken(r.Header("Authorization"));
  std::string refresh;
  // A body that is absent or does not decode is no error here: refresh stays empty and the bearer
  // token is still handed to the service.
  if (auto body = platform::json::Decode<dto::request::LogoutRequest>(r.Body()); body) refresh = body->refresh_token;
  service_->Logout(r.Ctx(), access, refresh);
  response::Message(w, 200, "Logged out successfully");
}

void Handler::ChangePassword(ResponseWriter& w, Request& r) {
  // Checked before the body is read, so a caller without an identity gets the 401 and not a
  // complaint about the body.
  if (middleware::GetUserID(r.Ctx()).empty()) return response::Unauthorized(w, "Unauthorized");

  auto req = platform::json::Decode<dto::request::ChangePasswordRequest>(r.Body());
  if (!req) return response::BadRequest(w, "Invalid request body");
  if (auto errs = validator_->Validate(*req); !errs.empty())
    return response::ValidationError(w, validator::ToResponseErrors(errs));

  // The check above only shows that the ID's text is not empty; this one yields the value that the
  // service needs, and it must be present before it is dereferenced.
  auto user_id = middleware::CallerUserID(r.Ctx());
  if (!user_id) return response::Unauthorized(w, "Unauthorized");

  auto done = service_->ChangePassword(r.Ctx(), *user_id, *req);
  if (!done) return response::HandleError(w, done.error());
  response::Message(w, 200, "Password changed successfully");
}

void Handler::Me(ResponseWriter& w, Request& r) {
  // The caller can ask only for their own account, as no ID is read from the request's path or
  // query.
  auto user_id = middleware::CallerUserID(r.Ctx());
  if (!user_id) return response::Unauthorized(w, "Unauthorized");

  auto out = service_->GetCurrentUser(r.Ctx(), *user_id);
  if (!out) return response::HandleError(w, out.error());
  response::OK(w, "Current user retrieved", *out);
}

void Handler::ForgotPassword(ResponseWriter& w, Request& r) {
  auto req = platform::json::Decode<dto::request::ForgotPasswordRequest>(r.Body());
  if (!req) return response::BadRequest(w, "Invalid request body");
  if (auto errs = validator_->Validate(*req); !errs.empty())
    return response::ValidationError(w, validator::ToResponseErrors(errs));

  auto done = service_->ForgotPassword(r.Ctx(), *req);
  if (!done) return response::HandleError(w, done.error());
  // The wording is the same whether or not the address is known, so this text does not tell who
  // has an account.
  response::Message(w, 200, "If the email exists, a password reset link has been sent");
}

void Handler::ResetPassword(ResponseWriter& w, Request& r) {
  auto req = platform::json::Decode<dto::request::ResetPasswordRequest>(r.Body());
  if (!req) return response::BadRequest(w, "Invalid request body");
  if (auto errs = validator_->Validate(*req); !errs.empty())
    return response::ValidationError(w, validator::ToResponseErrors(errs));

  // No caller is looked up here: someone who forgot the password cannot be logged in, so the
  // request body alone has to carry what the service needs.
  auto done = service_->ResetPassword(r.Ctx(), *req);
  if (!done) return response::HandleError(w, done.error());
  response::Message(w, 200, "Password has been reset successfully");
}

}  // namespace handler::auth
