// Sign-in and the account flows under /auth.
#include <memory>
#include <string>

#include "area/auth/repository.hpp"
#include "area/auth/service.hpp"
#include "frame/kit/area.hpp"
#include "platform/auth/jwt.hpp"

namespace area::auth {

namespace {

using platform::Actor;
using platform::Context;

// The bearer token the staff authentication admitted.
struct BearerToken {
  std::string value;
  static kit::Result<BearerToken> From(const kit::Request& r) {
    return BearerToken{::auth::BearerToken(r.Header("Authorization")).value_or(std::string())};
  }
};

// The refresh token of the logout's optional body; empty when the body is
// absent or does not decode.
struct LogoutBody {
  std::string refresh_token;
  static kit::Result<LogoutBody> From(const kit::Request& r) {
    LogoutRequest req;
    if (!platform::json::DecodeInto(req, r.Body())) return LogoutBody{};
    return LogoutBody{std::move(req.refresh_token)};
  }
};

}  // namespace

void Register(kit::Area& a) {
  const auto& cfg = a.handles.config;
  auto svc = std::make_shared<AuthService>(std::make_shared<AuthRepository>(a.handles.pool), cfg.JWT, a.handles.redis,
                                           cfg.App, a.handles.email);

  auto open = a.Open();
  open.Post("/auth/login", kit::OK{"Login successful"},
            [svc](const Context& ctx, const kit::Body<LoginRequest>& req) { return svc->Login(ctx, *req); })
      .Hashing();
  open.Post(
      "/auth/refresh", kit::OK{"Token refreshed successfully"},
      [svc](const Context& ctx, const kit::Body<RefreshTokenRequest>& req) { return svc->RefreshToken(ctx, *req); });
  open.Post("/auth/forgot-password", kit::Done{"If the email exists, a password reset link has been sent"},
            [svc](const Context& ctx, const kit::Body<ForgotPasswordRequest>& req) {
              return svc->ForgotPassword(ctx, *req);
            });
  open.Post("/auth/reset-password", kit::Done{"Password has been reset successfully"},
            [svc](const Context& ctx, const kit::Body<ResetPasswordRequest>& req) {
              return svc->ResetPassword(ctx, *req);
            })
      .Hashing();

  // Any signed-in staff user, no code.
  auto staff = a.Staff("", "");
  // Revokes the bearer token and the refresh token of the optional body;
  // 503 when a revocation could not be stored (the session is still open).
  staff.Post("/auth/logout", kit::Done{"Logged out successfully"},
             [svc](const Context& ctx, const BearerToken& access, const LogoutBody& body) {
               return svc->Logout(ctx, access.value, body.refresh_token);
             });
  staff
      .Post("/auth/change-password", kit::Done{"Password changed successfully"},
            [svc](const Actor& a, const kit::Body<ChangePasswordRequest>& req) { return svc->ChangePassword(a, *req); })
      .Hashing();
  staff.Get("/auth/me", kit::OK{"Current user retrieved"}, [svc](const Actor& a) { return svc->GetCurrentUser(a); });
}

}  // namespace area::auth
