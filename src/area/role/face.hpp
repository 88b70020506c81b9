#pragma once
// What other areas may use of the roles: the role and permission records
// and their answer form, the rule against privilege escalation, and the
// centre's roles to pick from, and the route adapters of a grant: the
// caller's held codes and the refusal answered as the permission gate does.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "area/role/model.hpp"
#include "area/role/records.hpp"
#include "frame/kit/route.hpp"
#include "frame/middleware/auth.hpp"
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

// The codes the caller holds; none when the token carries no list.
struct Held {
  std::vector<std::string> codes;
  static kit::Result<Held> From(const kit::Request&, const middleware::Caller* c) {
    if (!c || !c->permissions) return Held{};
    return Held{std::vector<std::string>(c->permissions->begin(), c->permissions->end())};
  }
};

// The service's answer, ErrGrantNotHeld as 403 "Insufficient permissions"
// without an error list.
template <class T>
kit::Result<T> Granted(platform::Expected<T> result) {
  if (!result && result.error().Is(ErrGrantNotHeld)) return kit::Refuse(403, kGrantNotHeldMessage);
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace area::role
