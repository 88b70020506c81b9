/*
 * Carries out the role operations on top of the repository: failures of storage become internal
 * errors, a missing role becomes not found, and rows become responses. The writes check before
 * they store: Update and Delete first load the role and refuse system roles, and Create and Update
 * compare the permissions being added with those the caller holds. Both then answer by reading the
 * role back through Get. Where sessions are kept, Update (when permissions are sent) and Delete
 * hand the repository a callback that ends the holders' sessions as part of the change.
 */
#include "area/role/service.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "area/role/repository.hpp"
#include "platform/db/db.hpp"
#include "platform/internal.hpp"
#include "platform/records.hpp"

namespace area::role {

using platform::Context;
using platform::Expected;
using platform::Fail;
using platform::Internal;
using platform::Scope;
using platform::Uuid;

// Create tests for this error to tell a refused grant from a failed lookup.
const std::shared_ptr<const platform::AppError> ErrGrantNotHeld =
    platform::NewAppError("FORBIDDEN", kGrantNotHeldMessage, 403);

// Codes match exactly, so holding "a:read" does not cover "a:write"; the wildcard entry alone
// covers every code. An empty held list holds nothing.
bool HoldsPermission(const std::vector<std::string>& held, std::string_view code) {
  for (const auto& h : held)
    if (h == kWildcardPermission || h == code) return true;
  return false;
}

// True for an empty codes list, which is how ids that name no permission get past CheckGrants and
// reach the foreign key.
bool HoldsAllPermissions(const std::vector<std::string>& held, const std::vector<std::string>& codes) {
  return std::all_of(codes.begin(), codes.end(), [&](const std::string& c) { return HoldsPermission(held, c); });
}

namespace {
std::shared_ptr<const platform::AppError> NotFound() { return platform::NewNotFoundError("Role"); }
std::shared_ptr<const platform::AppError> CodeTaken() { return platform::NewConflictError("Role code already exists"); }
// A permission id that names no permission: the link's foreign key refuses
// it and the whole write is rolled back; answered as a failed validation of
// permission_ids.
bool NamesNoPermission(const platform::Error& e) {
  // Matched by the constraint's name: renaming it in the schema would turn this validation answer
  // into an internal error.
  return platform::db::Constraint(e) == "role_permissions_permission_id_fkey";
}
std::shared_ptr<const platform::AppError> NoSuchPermission() {
  return platform::NewFieldError("permission_ids", "invalid_permission",
                                 "permission_ids hanya boleh berisi permission yang terdaftar");
}
}  // namespace

RoleService::RoleService(std::shared_ptr<RoleRepository> repo, std::shared_ptr<database::RedisDB> redis,
                         std::chrono::nanoseconds token_life)
    : repo_(std::move(repo)), sessions_(std::move(redis), token_life) {}

Expected<void> RoleService::EndSessions(const Context& ctx, const std::vector<Uuid>& holders) const {
  std::vector<std::string> accounts;
  accounts.reserve(holders.size());
  for (const auto& h : holders) accounts.push_back(h.String());
  return sessions_.End(ctx, accounts, session::Cut::kAll);
}

// Looks at the difference only. With current {A, B} and permission_ids {B, C}, just C is looked up
// and must be held; dropping A asks for no right.
Expected<void> RoleService::CheckGrants(const Context& ctx, const std::vector<std::string>& held,
                                        const std::vector<Uuid>& permission_ids,
                                        const std::vector<Permission>& current) const {
  std::vector<Uuid> added;
  for (const auto& id : permission_ids) {
    bool present = std::any_of(current.begin(), current.end(), [&](const Permission& p) { return p.id == id; });
    if (!present) added.push_back(id);
  }
  // Sending an empty list, or only ids the role already has, passes here without a query.
  if (added.empty()) return {};
  // Ids of no permission add no code; the write refuses them.
  auto codes = repo_->PermissionCodes(ctx, added);
  if (!codes) return Internal(codes.error(), "Failed to read the permissions to grant");
  if (!HoldsAllPermissions(held, *codes)) return Fail(ErrGrantNotHeld);
  return {};
}

Expected<std::vector<RoleResponse>> RoleService::List(const Scope& s) const {
  auto roles = repo_->List(s);
  if (!roles) return Internal(roles.error(), "Failed to list roles");
  std::vector<RoleResponse> out;
  out.reserve(roles->size());
  for (const auto& r : *roles) out.push_back(ToRoleResponse(r));
  return out;
}

Expected<RoleResponse> RoleService::Get(const Scope& s, const Uuid& id) const {
  auto role = repo_->Find(s, id);
  // Two levels: the outer result says whether the query ran, the inner one whether a role came
  // back, hence the double dereference below.
  if (!role) return Internal(role.error(), "Failed to get role");
  if (!*role) return Fail(NotFound());
  return ToRoleResponse(**role);
}

Expected<RoleResponse> RoleService::Create(const Scope& s, const std::vector<std::string>& held,
                                           const CreateRoleRequest& req) const {
  // The code's uniqueness is the index's: the insert answers a taken code.
  if (auto granted = CheckGrants(s.ctx, held, req.permission_ids, {}); !granted) {
    // A taken code is answered before a refused grant.
    if (granted.error().Is(ErrGrantNotHeld)) {
      // Reached only when the grant is refused; a failed permission lookup skips this and returns
      // its own error.
      auto exists = repo_->ExistsCode(s, req.code);
      if (!exists) return Internal(exists.error(), "Failed to check role code");
      if (*exists) return Fail(CodeTaken());
    }
    return std::unexpected(granted.error());
  }

  Role role;
  role.code = req.code;
  role.name = req.name;
  role.description = std::optional<std::string>(req.description);
  // A role made here is never a system role, so Update and Delete stay open to it.
  role.is_system = false;
  if (auto created = repo_->Create(s, role, req.permission_ids); !created) {
    // Violations the client can correct are picked out by constraint name first; whatever remains
    // is internal.
    if (platform::db::Constraint(created.error()) == "idx_roles_puskesmas_code") return Fail(CodeTaken());
    if (NamesNoPermission(created.error())) return Fail(NoSuchPermission());
    return Internal(created.error(), "Failed to create role");
  }
  return Get(s, role.id);
}

// A field left out of the request stays unchanged. Without permission_ids there is no grant check
// and no session ends; an empty list still counts as sent.
Expected<RoleResponse> RoleService::Update(const Scope& s, const Uuid& id, const std::vector<std::string>& held,
                                           const UpdateRoleRequest& req) const {
  auto found = repo_->Find(s, id);
  if (!found) return Internal(found.error(), "Failed to get role");
  if (!*found) return Fail(NotFound());
  // Moves the role out, so found must not be read after this line.
  Role role = std::move(**found);
  if (role.is_system) return Fail(platform::NewValidationError("System roles cannot be updated"));
  // Checked before anything is written; the caller may hold this role
  // itself, so what it holds is its token's list, not the role's rows.
  if (req.permission_ids) {
    // Find must have loaded the permissions, since they are the current list the sent ids are
    // compared with.
    if (auto granted = CheckGrants(s.ctx, held, *req.permission_ids, *role.permissions); !granted)
      return std::unexpected(granted.error());
  }

  // Applied to the row as it is under its lock: an edit committed meanwhile
  // keeps the field this one does not send.
  auto apply = [&req](Role& r) {
    if (req.name) r.name = *req.name;
    if (req.description) r.description = req.description;
  };
  // The holders' tokens name the permissions they had: they sign in again
  // for the new ones.
  RoleRepository::EndSessions end;
  // Left empty for a change of name or description alone, so such an edit signs nobody out.
  if (req.permission_ids && sessions_.Kept())
    end = [&](const std::vector<Uuid>& holders) { return EndSessions(s.ctx, holders); };
  auto updated = repo_->Update(s, role, apply, req.permission_ids, end);
  // The specific failures are tested before the general one, which would otherwise answer them all
  // as internal errors.
  if (!updated && NamesNoPermission(updated.error())) return Fail(NoSuchPermission());
  if (!updated && session::IsNotStored(updated.error())) return session::Refused(updated.error());
  if (!updated) return Internal(updated.error(), "Failed to update role");
  // The write ran but found no role: it can have been deleted since the Find above.
  if (!*updated) return Fail(NotFound());
  return Get(s, id);
}

Expected<void> RoleService::Delete(const Scope& s, const Uuid& id) const {
  auto found = repo_->Find(s, id);
  if (!found) return Internal(found.error(), "Failed to delete role");
  if (!*found) return Fail(NotFound());
  if ((*found)->is_system) return Fail(platform::NewValidationError("System roles cannot be deleted"));
  // The holders lose the role's rights with it.
  RoleRepository::EndSessions end;
  // Unlike Update, this depends on nothing in the request: every deletion ends the holders'
  // sessions when sessions are kept.
  if (sessions_.Kept()) end = [&](const std::vector<Uuid>& holders) { return EndSessions(s.ctx, holders); };
  auto deleted = repo_->Delete(s, id, end);
  if (!deleted && session::IsNotStored(deleted.error())) return session::Refused(deleted.error());
  if (!deleted) return Internal(deleted.error(), "Failed to delete role");
  // As in Update, the role can have gone between the Find and the write.
  if (!*deleted) return Fail(NotFound());
  return {};
}

Expected<std::vector<PermissionResponse>> RoleService::ListPermissions(const Context& ctx) const {
  auto perms = repo_->ListPermissions(ctx);
  if (!perms) return Internal(perms.error(), "Failed to list permissions");
  std::vector<PermissionResponse> out;
  out.reserve(perms->size());
  for (const auto& p : *perms) out.push_back(platform::Copied<PermissionResponse>(p));
  return out;
}

// Needs just the pool: a temporary repository does the read, with no service or sessions involved.
Expected<platform::List<Role>> CentreRoles(const std::shared_ptr<platform::db::Pool>& pool, const Scope& s) {
  auto roles = RoleRepository(pool).List(s);
  if (!roles) return Internal(roles.error(), "Failed to get roles");
  platform::List<Role> out;
  if (!roles->empty()) out = std::move(*roles);
  return out;
}

}  // namespace area::role
