#pragma once
// Roles, their permission links and the permission list in PostgreSQL. A
// centre reaches its own roles and the system roles (of no centre); a role
// of another centre is not found and not changed.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/role/model.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::role {

class RoleRepository {
 public:
  explicit RoleRepository(std::shared_ptr<platform::db::Pool> pool);

  // The centre's roles and the system roles, by code, without permissions.
  platform::Expected<std::vector<Role>> List(const platform::Scope& s) const;
  // The centre's or a system role with its permissions (by module, code).
  platform::Expected<std::optional<Role>> Find(const platform::Scope& s, const platform::Uuid& id) const;
  // Whether the centre has a role with exactly the code.
  platform::Expected<bool> ExistsCode(const platform::Scope& s, const std::string& code) const;
  // The distinct codes of the permissions with these ids, by code; an id of
  // no permission gives nothing.
  platform::Expected<std::vector<std::string>> PermissionCodes(const platform::Context& ctx,
                                                               const std::vector<platform::Uuid>& ids) const;
  // Inserts the role for the centre and its permission links in one
  // transaction (a random id); fills created_at and updated_at.
  platform::Expected<void> Create(const platform::Scope& s, Role& role,
                                  const std::vector<platform::Uuid>& permission_ids) const;
  // Name and description of the centre's role that is not a system role, as
  // apply() changes the row read under its lock (it sees what a write before
  // it stored), and, when given, its permission links replaced, in one
  // transaction; fills role with the stored row. False when the centre has
  // no such role. With end_sessions the transaction first locks the rows of
  // the role's holders (users before the role, as an account's change locks
  // them), and hands the holders to end_sessions under those locks before
  // the commit: its failure rolls the change back.
  using EndSessions = std::function<platform::Expected<void>(const std::vector<platform::Uuid>& holders)>;
  platform::Expected<bool> Update(const platform::Scope& s, Role& role, const std::function<void(Role&)>& apply,
                                  const std::optional<std::vector<platform::Uuid>>& permission_ids,
                                  const EndSessions& end_sessions = {}) const;
  // Deletes the centre's role that is not a system role; false when none.
  // end_sessions as for Update.
  platform::Expected<bool> Delete(const platform::Scope& s, const platform::Uuid& id,
                                  const EndSessions& end_sessions = {}) const;
  // Every permission, by module and then code.
  platform::Expected<std::vector<Permission>> ListPermissions(const platform::Context& ctx) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::role
