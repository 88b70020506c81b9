// Roles and the permission list. The handlers write their own envelopes
// (handler/role) until the area moves to the route adapter.
#include <memory>

#include "handler/role/handler.hpp"
#include "kit/area.hpp"
#include "repository/user_repository.hpp"
#include "service/role_service.hpp"

namespace area::role {

void Register(kit::Area& a) {
  using H = handler::role::Handler;
  std::shared_ptr<H> h = handler::role::NewHandler(
      ::service::NewRoleService(::repository::NewUserRepository(a.handles.pool)), a.handles.validator);
  auto g = a.Staff("/roles", "roles");
  g.Raw("GET", "/", kit::Bind(h, &H::List));
  // The literal /permissions wins over /{id}.
  g.Raw("GET", "/permissions", kit::Bind(h, &H::ListPermissions));
  g.Raw("GET", "/{id}", kit::Bind(h, &H::Get));
  g.Raw("POST", "/", kit::Bind(h, &H::Create));
  g.Raw("PUT", "/{id}", kit::Bind(h, &H::Update));
  g.Raw("DELETE", "/{id}", kit::Bind(h, &H::Delete));
}

}  // namespace area::role
