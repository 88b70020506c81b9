// Staff accounts. The handlers write their own envelopes (handler/user)
// until the area moves to the route adapter.
#include <memory>

#include "handler/user/handler.hpp"
#include "kit/area.hpp"
#include "repository/user_repository.hpp"
#include "service/user_service.hpp"

namespace area::user {

void Register(kit::Area& a) {
  using H = handler::user::Handler;
  std::shared_ptr<H> h = handler::user::NewHandler(
      ::service::NewUserService(::repository::NewUserRepository(a.handles.pool)), a.handles.validator);
  auto g = a.Staff("/users", "users");
  g.Raw("GET", "/", kit::Bind(h, &H::List));
  g.Raw("GET", "/{id}", kit::Bind(h, &H::Get));
  g.Raw("POST", "/", kit::Bind(h, &H::Create));
  g.Raw("PUT", "/{id}", kit::Bind(h, &H::Update));
  g.Raw("DELETE", "/{id}", kit::Bind(h, &H::Delete));
}

}  // namespace area::user
