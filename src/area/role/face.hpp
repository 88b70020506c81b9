#pragma once
// What other areas may use of the roles: the role and permission records
// and their answer form, the rule against privilege escalation, and the
// centre's roles to pick from. The route adapters of a grant are in
// area/role/face_routes.hpp, for the routes.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "area/role/model.hpp"
#include "area/role/records.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/scope.hpp"

namespace platform::db {
class Pool;
}

namespace area::role {

// 403: the request would grant a permission the caller does not hold itself
// (a permission code into a role, or a role to a user). The routes answer it
// as the permission gate does: "Insufficient permissions".
extern const std::shared_ptr<const platform::AppError> ErrGrantNotHeld;
inline constexpr const char* kGrantNotHeldMessage = "Insufficient permissions";

// The rule against privilege escalation. held is the caller's permission
// list as its token carries it (what the permission gate admits by); "*"
// holds every code, and "*" itself is held only by a holder of "*".
bool HoldsPermission(const std::vector<std::string>& held, std::string_view code);
// Whether every one of the codes is held.
bool HoldsAllPermissions(const std::vector<std::string>& held, const std::vector<std::string>& codes);

// The centre's roles and the system roles, by code, without permissions; a
// null list when there are none.
platform::Expected<platform::List<Role>> CentreRoles(const std::shared_ptr<platform::db::Pool>& pool,
                                                     const platform::Scope& s);

}  // namespace area::role
