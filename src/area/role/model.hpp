#pragma once
// Roles and permissions: a permission is one code checked by the route gates
// ("users:read", or "*" for every gate); a role groups permissions and
// belongs to one health centre, or to none as a system role.
#include <optional>
#include <string>
#include <vector>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::role {

// One row of permissions.
struct Permission {
  platform::Uuid id;
  std::string code;
  std::string name;
  std::string module;
  platform::OmitEmpty<std::optional<std::string>> description;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(Permission, (), (id, code, name, module, description, created_at))

// One row of roles; permissions is filled only where a single role is read.
struct Role {
  platform::Uuid id;
  platform::OmitEmpty<std::optional<platform::Uuid>> puskesmas_id;
  std::string code;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> description;
  bool is_system = false;
  platform::Time created_at;
  platform::Time updated_at;
  platform::OmitEmpty<std::vector<Permission>> permissions;
};
BOOST_DESCRIBE_STRUCT(Role, (),
                      (id, puskesmas_id, code, name, description, is_system, created_at, updated_at, permissions))

// The permission code that passes every gate.
inline constexpr const char* kWildcardPermission = "*";

}  // namespace area::role
