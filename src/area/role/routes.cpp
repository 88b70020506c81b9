// Roles and the permission list under /roles.
#include <memory>

#include "area/role/face.hpp"
#include "area/role/face_routes.hpp"
#include "area/role/repository.hpp"
#include "area/role/service.hpp"
#include "frame/kit/area.hpp"

namespace area::role {

using platform::Scope;
using RoleId = kit::Id<"Invalid role ID">;

// Every handler's lambda copies the shared_ptr, so the one service lives on after Register
// returns, for as long as a route holds it.
void Register(kit::Area& a) {
  // The configured refresh token expiry becomes the service's token_life, so the session cuts
  // follow that setting.
  auto svc = std::make_shared<RoleService>(std::make_shared<RoleRepository>(a.handles.pool), a.handles.redis,
                                           a.handles.config.JWT.RefreshTokenExpiry);
  auto g = a.Staff("/roles", "roles");

  g.Get("/", kit::OK{"Roles retrieved successfully"}, [svc](const Scope& s) { return svc->List(s); });
  // The literal /permissions wins over /{id}.
  g.Get("/permissions", kit::OK{"Permissions retrieved successfully"},
        [svc](const platform::Context& ctx) { return svc->ListPermissions(ctx); });
  g.Get("/{id}", kit::OK{"Role retrieved successfully"}, [svc](RoleId id, const Scope& s) { return svc->Get(s, id); });
  // Create and Update also take Held because they alone can add permissions to a role; the reads
  // and Delete have no grant to compare.
  g.Post("/", kit::Created{"Role created successfully"},
         [svc](const Scope& s, const kit::Body<CreateRoleRequest>& req, const Held& held) {
           return Granted(svc->Create(s, held.codes, *req));
         });
  g.Put("/{id}", kit::OK{"Role updated successfully"},
        [svc](RoleId id, const kit::Body<UpdateRoleRequest>& req, const Scope& s, const Held& held) {
          return Granted(svc->Update(s, id, held.codes, *req));
        });
  // Delete needs no body and no Held: the service decides from the stored role alone.
  g.Delete("/{id}", kit::NoContent{}, [svc](RoleId id, const Scope& s) { return svc->Delete(s, id); });
}

}  // namespace area::role
