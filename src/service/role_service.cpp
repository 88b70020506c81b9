/*
 * Manages roles and the permissions attached to them, for callers who act on behalf of one centre.
 * Single-role operations load the role and pass it through Visible, so a role of another centre is
 * answered like a missing one; system roles can be read but not changed or deleted. Create and
 * Update run CheckGrants before their first write, which stops a caller from handing out a
 * permission it does not hold. Both then write the role row, write its permissions separately, and
 * read the role again for the answer.
 */
#include "service/role_service.hpp"

#include <algorithm>

#include "pkg/response/response.hpp"
#include "platform/db/db.hpp"
#include "platform/log/log.hpp"
#include "repository/user_repository.hpp"

namespace service {

namespace log = platform::log;
using dto::response::RoleResponse;
using dto::response::ToRoleResponse;
using platform::Context;
using platform::Expected;
using platform::Fail;
using platform::Uuid;

// One immutable error object, built during static initialisation and shared by the refusals of
// CheckGrants.
const std::shared_ptr<const platform::AppError> ErrGrantNotHeld =
    response::NewAppError("FORBIDDEN", kGrantNotHeldMessage, 403);

// Codes are compared whole, with no prefix or pattern matching: holding "a.read" does not cover
// "a.write". The wildcard entry covers every code, wherever it stands in the list.
bool HoldsPermission(const std::vector<std::string>& held, std::string_view code) {
  for (const auto& h : held)
    if (h == model::kWildcardPermission || h == code) return true;
  return false;
}

// An empty codes list gives true, since there is nothing left to hold.
bool HoldsAllPermissions(const std::vector<std::string>& held, const std::vector<std::string>& codes) {
  return std::all_of(codes.begin(), codes.end(), [&](const std::string& c) { return HoldsPermission(held, c); });
}

namespace {

// A role the caller may see: one of its own centre, or a system role.
bool Visible(const model::Role& role, const Uuid& puskesmas_id) {
  // The has_value test must come before the dereference. A role that is neither a system role nor
  // tied to a centre is visible to nobody.
  return role.is_system || (role.puskesmas_id->has_value() && **role.puskesmas_id == puskesmas_id);
}

}  // namespace

RoleService::RoleService(std::shared_ptr<repository::UserRepository> repo) : repo_(std::move(repo)) {}

// Only the ids that the role does not already carry are tested. With current {A, B} and a request
// for {B, C}, just C is looked up: keeping B needs no right to B, and dropping A needs none
// either. This lets a caller edit a role that holds more than the caller does, as long as nothing
// new goes beyond its own permissions.
Expected<void> RoleService::CheckGrants(const Context& ctx, const std::vector<std::string>& caller_permissions,
                                        const std::vector<Uuid>& permission_ids,
                                        const std::vector<model::Permission>& current) const {
  std::vector<Uuid> added;
  for (const auto& id : permission_ids) {
    bool present = std::any_of(current.begin(), current.end(), [&](const model::Permission& p) { return p.id == id; });
    if (!present) added.push_back(id);
  }
  // Nothing new is granted, so the request passes without a query, even for a caller with no
  // permissions.
  if (added.empty()) return {};
  // Ids of no permission add no code; the write refuses them as before.
  auto codes = repo_->GetPermissionCodes(ctx, added);
  if (!codes) {
    log::Error().Err(codes.error()).Msg("Failed to read the permissions to grant");
    return Fail(response::ErrInternal);
  }
  if (!HoldsAllPermissions(caller_permissions, *codes)) return Fail(ErrGrantNotHeld);
  return {};
}

Expected<std::vector<RoleResponse>> RoleService::List(const Context& ctx, const Uuid& puskesmas_id) const {
  // The centre is applied by the repository's query; the rows are not passed through Visible here.
  auto roles = repo_->GetRolesByPuskesmas(ctx, puskesmas_id);
  if (!roles) {
    log::Error().Err(roles.error()).Str("puskesmas_id", puskesmas_id.String()).Msg("Failed to list roles");
    return Fail(response::ErrInternal);
  }
  std::vector<RoleResponse> out;
  out.reserve(roles->size());
  for (const auto& r : *roles) out.push_back(ToRoleResponse(r));
  return out;
}

Expected<RoleResponse> RoleService::GetByID(const Context& ctx, const Uuid& puskesmas_id, const Uuid& id) const {
  auto role = repo_->FindRoleByID(ctx, id);
  if (!role) {
    log::Error().Err(role.error()).Str("role_id", id.String()).Msg("Failed to get role");
    return Fail(response::ErrInternal);
  }
  // Both cases give the same answer, so a caller cannot learn that an id belongs to another
  // centre.
  if (!*role || !Visible(**role, puskesmas_id)) return Fail(response::NewNotFoundError("Role"));
  return ToRoleResponse(**role);
}

Expected<RoleResponse> RoleService::Create(const Context& ctx, const Uuid& puskesmas_id,
                                           const std::vector<std::string>& caller_permissions,
                                           const dto::request::CreateRoleRequest& req) const {
  auto exists = repo_->ExistsRoleByCode(ctx, puskesmas_id, req.code);
  if (!exists) return Fail(response::ErrInternal);
  if (*exists) return Fail(response::NewConflictError("Role code already exists"));
  // A new role has no current permissions, hence the empty list: each requested id counts as added
  // and has to be covered by the caller.
  if (auto granted = CheckGrants(ctx, caller_permissions, req.permission_ids, {}); !granted)
    return std::unexpected(granted.error());

  model::Role role;
  // The centre comes from the caller's own scope and not from the request.
  role.puskesmas_id = std::optional<Uuid>(puskesmas_id);
  role.code = req.code;
  role.name = req.name;
  role.description = std::optional<std::string>(req.description);
  role.is_system = false;
  // The id is not set in this method, yet the permission write and the reread below use role.id,
  // so it has to be in place once CreateRole returns. The unique-violation branch gives a lost
  // race the same conflict answer as the check above.
  if (auto created = repo_->CreateRole(ctx, role); !created) {
    // The code was taken between the check and the insert.
    if (platform::db::IsUniqueViolation(created.error()))
      return Fail(response::NewConflictError("Role code already exists"));
    log::Error().Err(created.error()).Msg("Failed to create role");
    return Fail(response::ErrInternal);
  }

  if (!req.permission_ids.empty()) {
    if (auto assigned = repo_->AssignPermissions(ctx, role.id, req.permission_ids); !assigned) {
      log::Error().Err(assigned.error()).Msg("Failed to assign permissions to role");
      return Fail(response::ErrInternal);
    }
  }

  // The local role knows nothing of the permissions just assigned, so the answer comes from a
  // fresh read; a role that has vanished by then is an internal error.
  auto reread = repo_->FindRoleByID(ctx, role.id);
  if (!reread || !*reread) return Fail(response::ErrInternal);
  return ToRoleResponse(**reread);
}

Expected<RoleResponse> RoleService::Update(const Context& ctx, const Uuid& puskesmas_id, const Uuid& id,
                                           const std::vector<std::string>& caller_permissions,
                                           const dto::request::UpdateRoleRequest& req) const {
  auto found = repo_->FindRoleByID(ctx, id);
  if (!found) return Fail(response::ErrInternal);
  if (!*found || !Visible(**found, puskesmas_id)) return Fail(response::NewNotFoundError("Role"));
  model::Role role = std::move(**found);
  // Visible lets system roles through, so they need this separate refusal, and the caller is told
  // why instead of getting "not found".
  if (role.is_system) return Fail(response::NewValidationError("System roles cannot be updated"));
  // Checked before anything is written; the caller may hold this role
  // itself, so what it holds is its token's list, not the role's rows.
  if (req.permission_ids) {
    if (auto granted = CheckGrants(ctx, caller_permissions, *req.permission_ids, *role.permissions); !granted)
      return std::unexpected(granted.error());
  }

  // An absent name or description keeps the stored value. The row is written even when neither is
  // given.
  if (req.name) role.name = *req.name;
  if (req.description) role.description = req.description;
  if (auto updated = repo_->UpdateRole(ctx, role); !updated) {
    log::Error().Err(updated.error()).Msg("Failed to update role");
    return Fail(response::ErrInternal);
  }

  // An absent list leaves the permissions alone. A present but empty one passes CheckGrants and
  // still reaches AssignPermissions, whereas Create skips that call for an empty list.
  if (req.permission_ids) {
    if (auto assigned = repo_->AssignPermissions(ctx, id, *req.permission_ids); !assigned) {
      log::Error().Err(assigned.error()).Msg("Failed to update role permissions");
      return Fail(response::ErrInternal);
    }
  }

  auto reread = repo_->FindRoleByID(ctx, id);
  if (!reread || !*reread) return Fail(response::ErrInternal);
  return ToRoleResponse(**reread);
}

Expected<void> RoleService::Delete(const Context& ctx, const Uuid& puskesmas_id, const Uuid& id) const {
  auto found = repo_->FindRoleByID(ctx, id);
  if (!found) {
    log::Error().Err(found.error()).Str("role_id", id.String()).Msg("Failed to delete role");
    return Fail(response::ErrInternal);
  }
  if (!*found || !Visible(**found, puskesmas_id)) return Fail(response::NewNotFoundError("Role"));
  // Tested after visibility and before the delete, so a system role never reaches DeleteRole from
  // here.
  if ((*found)->is_system) return Fail(response::NewValidationError("System roles cannot be deleted"));
  if (auto deleted = repo_->DeleteRole(ctx, id); !deleted) {
    log::Error().Err(deleted.error()).Str("role_id", id.String()).Msg("Failed to delete role");
    return Fail(response::ErrInternal);
  }
  return {};
}

Expected<std::vector<dto::response::PermissionResponse>> RoleService::ListPermissions(const Context& ctx) const {
  // Permissions are listed without a centre, as the catalogue is not divided by one.
  auto perms = repo_->GetAllPermissions(ctx);
  if (!perms) {
    log::Error().Err(perms.error()).Msg("Failed to list permissions");
    return Fail(response::ErrInternal);
  }
  std::vector<dto::response::PermissionResponse> out;
  out.reserve(perms->size());
  for (const auto& p : *perms) out.push_back(dto::response::ToPermissionResponse(p));
  return out;
}

}  // namespace service
