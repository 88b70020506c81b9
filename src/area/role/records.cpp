/*
 * Builds a role's answer by copying its own columns and then converting its permissions one by
 * one, in their order.
 */
#include "area/role/records.hpp"

#include "platform/records.hpp"

namespace area::role {

RoleResponse ToRoleResponse(const Role& role) {
  RoleResponse out;
  platform::CopyMembers(static_cast<RoleFields&>(out), role);
  out.permissions->reserve(role.permissions->size());
  for (const auto& p : *role.permissions) out.permissions->push_back(platform::Copied<PermissionResponse>(p));
  return out;
}

}  // namespace area::role
