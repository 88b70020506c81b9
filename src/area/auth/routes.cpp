// Sign-in and the account flows under /auth. The handlers write their own
// envelopes (handler/auth) until the area moves to the route adapter.
#include <memory>

#include "handler/auth/handler.hpp"
#include "kit/area.hpp"
#include "repository/master_repository.hpp"
#include "repository/user_repository.hpp"
#include "service/auth_service.hpp"

namespace area::auth {

void Register(kit::Area& a) {
  using H = handler::auth::Handler;
  const auto& cfg = a.handles.config;
  auto service = ::service::NewAuthService(::repository::NewUserRepository(a.handles.pool),
                                           ::repository::NewMasterRepository(a.handles.pool), cfg.JWT, a.handles.redis,
                                           cfg.App, a.handles.email);
  std::shared_ptr<H> h = handler::auth::NewHandler(service, a.handles.validator);

  auto open = a.Open();
  open.Raw("POST", "/auth/login", kit::Bind(h, &H::Login));
  open.Raw("POST", "/auth/refresh", kit::Bind(h, &H::RefreshToken));
  open.Raw("POST", "/auth/forgot-password", kit::Bind(h, &H::ForgotPassword));
  open.Raw("POST", "/auth/reset-password", kit::Bind(h, &H::ResetPassword));

  // Any signed-in staff user, no code.
  auto staff = a.Staff("", "");
  staff.Raw("POST", "/auth/logout", kit::Bind(h, &H::Logout));
  staff.Raw("POST", "/auth/change-password", kit::Bind(h, &H::ChangePassword));
  staff.Raw("GET", "/auth/me", kit::Bind(h, &H::Me));
}

}  // namespace area::auth
