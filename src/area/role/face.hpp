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
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Querier;
}  // namespace platform::db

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

// The one order in which a transaction locks roles and accounts together:
// the roles first, then the accounts, each set in one statement ordered by
// id. A role's lock keeps new holders out (a link to it is written only under
// a lock of the role), so the holders read after it are all there are:
// - an account's change of roles holds the roles it had and the ones it is
//   given (LockRoles, FOR SHARE) before its own row (FOR UPDATE);
// - a role's change or deletion locks its row (FOR UPDATE), then its holders
//   (LockHolders);
// - a login and a change of one account's password, status or profile take
//   only the account's row.
//
// Holds the roles of the ids (FOR SHARE, an id given twice once) on q, a
// transaction, until it ends; the ids of the rows found, in id order.
platform::Expected<std::vector<platform::Uuid>> LockRoles(const platform::Context& ctx, const platform::db::Querier& q,
                                                          std::vector<platform::Uuid> ids);
// Locks the rows of the role's holders (FOR UPDATE, in id order) on q, a
// transaction that holds the role's row already; their ids.
platform::Expected<std::vector<platform::Uuid>> LockHolders(const platform::Context& ctx,
                                                            const platform::db::Querier& q,
                                                            const platform::Uuid& role_id);

// The centre's roles and the system roles, by code, without permissions; a
// null list when there are none.
platform::Expected<platform::List<Role>> CentreRoles(const std::shared_ptr<platform::db::Pool>& pool,
                                                     const platform::Scope& s);

}  // namespace area::role
