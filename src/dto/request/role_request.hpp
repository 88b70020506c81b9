#pragma once
// Request bodies of the roles.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/describe.hpp"
#include "platform/uuid.hpp"

namespace dto::request {

struct CreateRoleRequest {
  std::string code;
  std::string name;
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

}  // namespace dto::request
