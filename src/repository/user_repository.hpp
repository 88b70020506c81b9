#pragma once
// Staff accounts, their roles and the permissions those roles carry. The
// account operations are defined in user_repository.cpp, the role and
// permission operations in role_repository.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/role.hpp"
#include "model/user.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace repository {

// The filter of the user list. A nil RoleID means no role filter.
struct ListParams {
  platform::Uuid PuskesmasID;
  std::string Search;
  std::string Status;
  platform::Uuid RoleID;
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string SortBy;
  std::string SortOrder;
};

class UserRepository {
 public:
  explicit UserRepository(std::shared_ptr<platform::db::Pool> pool);

  // ---- accounts. Every read and write names only rows not deleted.

  // The user with its roles (without their permissions), or none.
  platform::Expected<std::optional<model::User>> FindByID(const platform::Context& ctx, const platform::Uuid& id) const;
  // Exact match; roles are not loaded.
  platform::Expected<std::optional<model::User>> FindByUsername(const platform::Context& ctx,
                                                                const std::string& username) const;
  platform::Expected<std::optional<model::User>> FindByEmail(const platform::Context& ctx,
                                                             const std::string& email) const;
  // The page of users (each with its roles) and the number of all matching.
  platform::Expected<std::pair<std::vector<model::User>, int64_t>> List(const platform::Context& ctx,
                                                                        const ListParams& params) const;
  // Users of the centre holding a role with that code (of any centre),
  // ordered by full name; only the profile columns are read, no roles.
  platform::Expected<std::vector<model::User>> FindUsersByRoleCode(const platform::Context& ctx,
                                                                   const platform::Uuid& puskesmas_id,
                                                                   const std::string& role_code) const;
  // Gives the record an id when it has none; reads created_at/updated_at back.
  platform::Expected<void> Create(const platform::Context& ctx, model::User& user) const;
  // Writes the profile fields, status and updated_by; refreshes updated_at.
  platform::Expected<void> Update(const platform::Context& ctx, model::User& user) const;
  // Soft delete: deleted_at and updated_by; "user not found" when no row.
  platform::Expected<void> Delete(const platform::Context& ctx, const platform::Uuid& id,
                                  const platform::Uuid& deleted_by) const;
  // password_hash and password_changed_at; "user not found" when no row.
  platform::Expected<void> UpdatePassword(const platform::Context& ctx, const platform::Uuid& id,
                                          const std::string& password_hash) const;
  // last_login_at = now, failed_login_attempts = 0 (the lock stays).
  platform::Expected<void> UpdateLastLogin(const platform::Context& ctx, const platform::Uuid& id) const;
  // failed_login_attempts + 1, counted inside the statement.
  platform::Expected<void> IncrementFailedLogin(const platform::Context& ctx, const platform::Uuid& id) const;
  platform::Expected<void> LockUser(const platform::Context& ctx, const platform::Uuid& id,
                                    const platform::Time& until) const;
  // Replaces the user's role links in one transaction.
  platform::Expected<void> AssignRoles(const platform::Context& ctx, const platform::Uuid& user_id,
                                       const std::vector<platform::Uuid>& role_ids,
                                       const platform::Uuid& assigned_by) const;
  platform::Expected<bool> ExistsByUsername(const platform::Context& ctx, const std::string& username) const;
  platform::Expected<bool> ExistsByEmail(const platform::Context& ctx, const std::string& email) const;

  // ---- roles and permissions (role_repository.cpp)

  // The roles of the centre and the system roles, by code, without permissions.
  platform::Expected<std::vector<model::Role>> GetRolesByPuskesmas(const platform::Context& ctx,
                                                                   const platform::Uuid& puskesmas_id) const;
  // The roles linked to the user, without permissions.
  platform::Expected<std::vector<model::Role>> GetUserRoles(const platform::Context& ctx,
                                                            const platform::Uuid& user_id) const;
  // The permissions the user holds through any role, each once.
  platform::Expected<std::vector<model::Permission>> GetUserPermissions(const platform::Context& ctx,
                                                                        const platform::Uuid& user_id) const;
  // The role codes and the distinct permission codes of the user, as a token
  // carries them.
  platform::Expected<std::pair<std::vector<std::string>, std::vector<std::string>>> GetUserRolesAndPermissions(
      const platform::Context& ctx, const platform::Uuid& user_id) const;
  platform::Expected<bool> ExistsRoleByCode(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                            const std::string& code) const;
  // Whether every id names a role of the centre or a system role.
  platform::Expected<bool> AllRolesAssignable(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                              const std::vector<platform::Uuid>& role_ids) const;
  // The distinct permission codes the roles carry, by code.
  platform::Expected<std::vector<std::string>> GetPermissionCodesOfRoles(
      const platform::Context& ctx, const std::vector<platform::Uuid>& role_ids) const;
  // The distinct codes of the permissions with these ids, by code; an id of
  // no permission gives nothing.
  platform::Expected<std::vector<std::string>> GetPermissionCodes(
      const platform::Context& ctx, const std::vector<platform::Uuid>& permission_ids) const;
  // The role (of any centre) with its permissions, or none.
  platform::Expected<std::optional<model::Role>> FindRoleByID(const platform::Context& ctx,
                                                              const platform::Uuid& id) const;
  platform::Expected<std::vector<model::Permission>> GetRolePermissions(const platform::Context& ctx,
                                                                        const platform::Uuid& role_id) const;
  platform::Expected<void> CreateRole(const platform::Context& ctx, model::Role& role) const;
  // Name and description of a role that is not a system role.
  platform::Expected<void> UpdateRole(const platform::Context& ctx, model::Role& role) const;
  // "role not found or is a system role" when no row was deleted.
  platform::Expected<void> DeleteRole(const platform::Context& ctx, const platform::Uuid& id) const;
  // Replaces the role's permission links in one transaction.
  platform::Expected<void> AssignPermissions(const platform::Context& ctx, const platform::Uuid& role_id,
                                             const std::vector<platform::Uuid>& permission_ids) const;
  platform::Expected<std::vector<model::Permission>> GetAllPermissions(const platform::Context& ctx) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

inline std::shared_ptr<UserRepository> NewUserRepository(std::shared_ptr<platform::db::Pool> pool) {
  return std::make_shared<UserRepository>(std::move(pool));
}

}  // namespace repository
