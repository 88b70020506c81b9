#include "area/role/records.hpp"

namespace area::role {

PermissionResponse ToPermissionResponse(const model::Permission& p) {
  PermissionResponse out;
  out.id = p.id;
  out.code = p.code;
  out.name = p.name;
  out.module = p.module;
  out.description = p.description;
  return out;
}

RoleResponse ToRoleResponse(const model::Role& role) {
  RoleResponse out;
  out.id = role.id;
  out.puskesmas_id = role.puskesmas_id;
  out.code = role.code;
  out.name = role.name;
  out.description = role.description;
  out.is_system = role.is_system;
  out.created_at = role.created_at;
  out.updated_at = role.updated_at;
  out.permissions->reserve(role.permissions->size());
  for (const auto& p : *role.permissions) out.permissions->push_back(ToPermissionResponse(p));
  return out;
}

}  // namespace area::role
