#pragma once
// The rules of roles and permissions. A caller sees the roles of its own
// health centre and the system roles; any other role answers as missing.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "area/role/face.hpp"
#include "frame/session/sessions.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace database {
class RedisDB;
}

namespace area::role {

class RoleRepository;

// Create and Update grant only permissions the caller holds (held, see
// HoldsPermission): a code added to a role that the caller does not hold
// answers ErrGrantNotHeld and nothing is written. Codes the role already has
// are not granted again and are not checked.
class RoleService {
 public:
  // A change of a role's permissions (or its deletion) refuses from then on
  // the tokens its holders were issued before it, through redis (null:
  // nothing is refused); token_life is the longest a token lives. A cut that
  // cannot be stored refuses the change (503, nothing written).
  explicit RoleService(std::shared_ptr<RoleRepository> repo, std::shared_ptr<database::RedisDB> redis = nullptr,
                       std::chrono::nanoseconds token_life = {});

  // The centre's roles and the system roles, by code, without permissions.
  platform::Expected<std::vector<RoleResponse>> List(const platform::Scope& s) const;
  platform::Expected<RoleResponse> Get(const platform::Scope& s, const platform::Uuid& id) const;
  platform::Expected<RoleResponse> Create(const platform::Scope& s, const std::vector<std::string>& held,
                                          const CreateRoleRequest& req) const;
  platform::Expected<RoleResponse> Update(const platform::Scope& s, const platform::Uuid& id,
                                          const std::vector<std::string>& held, const UpdateRoleRequest& req) const;
  platform::Expected<void> Delete(const platform::Scope& s, const platform::Uuid& id) const;
  // Every permission, by module and then code.
  platform::Expected<std::vector<PermissionResponse>> ListPermissions(const platform::Context& ctx) const;

 private:
  // Nothing when every permission of the ids that the role does not have yet
  // (current) is held; ErrGrantNotHeld, or a lookup failure as ErrInternal.
  platform::Expected<void> CheckGrants(const platform::Context& ctx, const std::vector<std::string>& held,
                                       const std::vector<platform::Uuid>& permission_ids,
                                       const std::vector<Permission>& current) const;
  // Refuses the earlier tokens of these accounts: run inside the change's
  // transaction, under the holders' row locks, before the commit.
  platform::Expected<void> EndSessions(const platform::Context& ctx, const std::vector<platform::Uuid>& holders) const;

  std::shared_ptr<RoleRepository> repo_;
  session::Sessions sessions_;
};

}  // namespace area::role
