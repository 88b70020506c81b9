/*
 * Defines how a role and its permissions appear in JSON, with the permissions nested inside the
 * role. The same role form is reused within UserResponse, so a change here also shows in replies
 * that carry a user.
 */
#pragma once
// Answer forms of roles and permissions.
#include <optional>
#include <string>
#include <vector>

#include "model/role.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace dto::response {

struct PermissionResponse {
  platform::Uuid id;
  std::string code;
  std::string name;
  std::string module;
  platform::OmitEmpty<std::optional<std::string>> description;
};
// Boost.Describe exposes just the members named here; one left out of the list compiles but stays
// invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(PermissionResponse, (), (id, code, name, module, description))

struct RoleResponse {
  platform::Uuid id;
  platform::OmitEmpty<std::optional<platform::Uuid>> puskesmas_id;
  std::string code;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> description;
  bool is_system = false;
  platform::Time created_at;
  platform::Time updated_at;
  // An empty vector drops the key, so a client cannot tell a role without permissions from one
  // whose permissions were not loaded.
  platform::OmitEmpty<std::vector<PermissionResponse>> permissions;
};
BOOST_DESCRIBE_STRUCT(RoleResponse, (),
                      (id, puskesmas_id, code, name, description, is_system, created_at, updated_at, permissions))

// The role with its permissions in the role's order (none: no list).
RoleResponse ToRoleResponse(const model::Role& role);
PermissionResponse ToPermissionResponse(const model::Permission& permission);

}  // namespace dto::response
