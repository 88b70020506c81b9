#pragma once
// Bodies and answers of the roles and the permission list. The role answer
// is embedded by every answer that carries a staff account.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/role/model.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::role {

// An empty description is stored and answered as "".
struct CreateRoleRequest {
  PLATFORM_VIEW_MEMBERS(Role, (code, name))
  std::string description;
  std::vector<platform::Uuid> permission_ids;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"code", "required,min=3,max=50"},
      {"name", "required,min=3,max=100"},
      {"description", "max=255"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateRoleRequest, (), (code, name, description, permission_ids))

// The code cannot be changed. An absent or null key leaves its field as it
// is; a present permission_ids, even [], replaces the role's permissions.
struct UpdateRoleRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::vector<platform::Uuid>> permission_ids;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"name", "omitempty,min=3,max=100"},
      {"description", "omitempty,max=255"},
  };
};
BOOST_DESCRIBE_STRUCT(UpdateRoleRequest, (), (name, description, permission_ids))

// A permission as every answer carries it: its creation time is left out.
PLATFORM_VIEW(PermissionResponse, Permission, (id, code, name, module, description))

// The role's own columns as answered.
PLATFORM_VIEW(RoleFields, Role, (id, puskesmas_id, code, name, description, is_system, created_at, updated_at))

struct RoleResponse : RoleFields {
  platform::OmitEmpty<std::vector<PermissionResponse>> permissions;
};
BOOST_DESCRIBE_STRUCT(RoleResponse, (RoleFields), (permissions))

// The role with its permissions in the role's order (none: no list).
RoleResponse ToRoleResponse(const Role& role);

}  // namespace area::role
