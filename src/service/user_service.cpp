/*
 * Carries out the reading and changing of staff accounts on top of the user repository. Work on
 * one existing account first loads it by id and then compares its centre with the caller's,
 * because the lookup is not given the centre. Create and Update finish their checks, write the
 * account, then its roles, and read the account again for the answer. Repository failures become
 * ErrInternal, except unique violations on a write, which become conflicts.
 */
#include "service/user_service.hpp"

#include <algorithm>

#include "pkg/auth/password.hpp"
#include "pkg/response/response.hpp"
#include "platform/db/db.hpp"
#include "platform/log/log.hpp"
#include "repository/user_repository.hpp"
#include "service/role_service.hpp"

namespace service {

namespace log = platform::log;
using dto::response::ToUserResponse;
using dto::response::UserResponse;
using platform::Context;
using platform::Expected;
using platform::Fail;
using platform::Uuid;

// Built by a call during start-up, so static initialisers in other source files cannot count on it
// being set. The message is the constant from the header, which keeps this error and the field
// error in the same words.
const std::shared_ptr<const platform::AppError> ErrRoleNotAssignable =
    response::NewAppError("VALIDATION_ERROR", kRoleNotAssignableMessage, 422);

namespace {

// A unique index refused the insert or update: the username or the e-mail
// address was taken between the check and the write.
std::shared_ptr<const platform::AppError> DuplicateError(const platform::Error& err) {
  // The index is recognised by its name in the error text. If the index were renamed, a username
  // clash would be answered with the e-mail message below.
  if (err.Text().find("idx_users_username_active") != std::string::npos)
    return response::NewConflictError("Username already exists");
  return response::NewConflictError("Email already exists");
}

}  // namespace

// The repository must not be null; the methods use it without a test.
UserService::UserService(std::shared_ptr<repository::UserRepository> repo) : repo_(std::move(repo)) {}

// Reduces role_ids to those missing from current and compares only their permission codes with the
// caller's. With role_ids {A, B} and current {A}, added is {B}, so a caller who lacks a code of A
// can still save the account. Create passes an empty current, which puts every requested role to
// the test.
Expected<void> UserService::CheckGrants(const Context& ctx, const std::vector<std::string>& caller_permissions,
                                        const std::vector<Uuid>& role_ids,
                                        const std::vector<model::Role>& current) const {
  std::vector<Uuid> added;
  for (const auto& id : role_ids) {
    bool present = std::any_of(current.begin(), current.end(), [&](const model::Role& r) { return r.id == id; });
    if (!present) added.push_back(id);
  }
  // Nothing new is granted, so the request passes without a query, even for a caller with no
  // permissions.
  if (added.empty()) return {};
  auto codes = repo_->GetPermissionCodesOfRoles(ctx, added);
  if (!codes) {
    log::Error().Err(codes.error()).Msg("Failed to read the permissions of the roles to assign");
    return Fail(response::ErrInternal);
  }
  if (!HoldsAllPermissions(caller_permissions, *codes)) return Fail(ErrGrantNotHeld);
  return {};
}

Expected<platform::List<model::Role>> UserService::GetRoles(const Context& ctx, const Uuid& puskesmas_id) const {
  auto roles = repo_->GetRolesByPuskesmas(ctx, puskesmas_id);
  if (!roles) {
    log::Error().Err(roles.error()).Str("puskesmas_id", puskesmas_id.String()).Msg("Failed to get roles");
    return Fail(response::ErrInternal);
  }
  platform::List<model::Role> out;
  // The list is moved in only when it has elements; otherwise out stays as constructed, which is
  // the null list promised in the header rather than an empty one.
  if (!roles->empty()) out = std::move(*roles);
  return out;
}

Expected<dto::response::UserListResponse> UserService::List(const Context& ctx, const Uuid& puskesmas_id,
                                                            const pagination::Params& params,
                                                            const dto::request::UserListParams& filters) const {
  repository::ListParams p;
  p.PuskesmasID = puskesmas_id;
  p.Search = filters.Search;
  p.Status = filters.Status;
  if (!filters.RoleID.empty()) {
    // A text that is not a valid id leaves RoleID unset and does not fail the request.
    if (auto id = Uuid::Parse(filters.RoleID)) p.RoleID = *id;
  }
  // The offset is taken ready-made from params; the page number is only echoed in the answer
  // below.
  p.Offset = params.Offset;
  p.Limit = params.PerPage;
  p.SortBy = filters.SortBy;
  p.SortOrder = filters.SortOrder;

  auto listed = repo_->List(ctx, p);
  if (!listed) {
    log::Error().Err(listed.error()).Msg("Failed to list users");
    return Fail(response::ErrInternal);
  }
  dto::response::UserListResponse out;
  out.users.reserve(listed->first.size());
  for (const auto& u : listed->first) out.users.push_back(ToUserResponse(u));
  out.page = params.Page;
  out.per_page = params.PerPage;
  // The total comes from the repository beside the rows, since the rows are just one page: a page
  // of 20 may belong to a total of 45.
  out.total = listed->second;
  out.total_pages = pagination::TotalPages(listed->second, params.PerPage);
  return out;
}

Expected<UserResponse> UserService::GetByID(const Context& ctx, const Uuid& puskesmas_id, const Uuid& id) const {
  auto user = repo_->FindByID(ctx, id);
  if (!user) {
    log::Error().Err(user.error()).Str("user_id", id.String()).Msg("Failed to get user");
    return Fail(response::ErrInternal);
  }
  // An unknown id and an id of another centre get the same answer, so the caller cannot tell them
  // apart. The null test must come first, as the comparison reads the account.
  if (!*user || (*user)->puskesmas_id != puskesmas_id) return Fail(response::ErrUserNotFound);
  return ToUserResponse(**user);
}

Expected<UserResponse> UserService::Create(const Context& ctx, const Uuid& puskesmas_id, const Uuid& created_by,
                                           const std::vector<std::string>& caller_permissions,
                                           const dto::request::CreateUserRequest& req) const {
  // The username is looked up first, so when both it and the e-mail address are taken only the
  // username is reported. These lookups give an early answer; the unique indexes still decide at
  // the insert.
  auto taken = repo_->ExistsByUsername(ctx, req.username);
  if (!taken) return Fail(response::ErrInternal);
  if (*taken) return Fail(response::NewConflictError("Username already exists"));
  taken = repo_->ExistsByEmail(ctx, req.email);
  if (!taken) return Fail(response::ErrInternal);
  if (*taken) return Fail(response::NewConflictError("Email already exists"));

  // The text of the strength check is passed on to the caller, so it must stay fit to be shown.
  if (auto strong = auth::ValidatePasswordStrength(req.password); !strong)
    return Fail(response::NewValidationError(strong.error().Text()));

  // Runs even when role_ids is empty, so an account without roles can be created only if the
  // repository counts an empty list as assignable. It comes before CheckGrants so that a role out
  // of reach answers 422, not 403.
  auto assignable = repo_->AllRolesAssignable(ctx, puskesmas_id, req.role_ids);
  if (!assignable) return Fail(response::ErrInternal);
  if (!*assignable) return Fail(ErrRoleNotAssignable);
  if (auto granted = CheckGrants(ctx, caller_permissions, req.role_ids, {}); !granted)
    return std::unexpected(granted.error());

  // Hashing waits until all checks have passed, so a refused request does not pay for it.
  auto hash = auth::HashPassword(req.password);
  if (!hash) {
    log::Error().Err(hash.error()).Msg("Failed to hash password");
    return Fail(response::ErrInternal);
  }

  model::User user;
  user.puskesmas_id = puskesmas_id;
  user.username = req.username;
  user.email = req.email;
  user.password_hash = std::move(*hash);
  user.full_name = req.full_name;
  user.nip = req.nip;
  user.nik = req.nik;
  user.phone = req.phone;
  user.sip_number = req.sip_number;
  user.str_number = req.str_number;
  user.specialization = req.specialization;
  // A new account starts active; the request has no part in it.
  user.status = model::UserStatusActive;
  user.created_by = created_by;

  // This function never sets user.id, yet the role assignment and the reread below use it, so it
  // must hold the new row's id once this call returns.
  if (auto created = repo_->Create(ctx, user); !created) {
    if (platform::db::IsUniqueViolation(created.error())) return Fail(DuplicateError(created.error()));
    log::Error().Err(created.error()).Msg("Failed to create user");
    return Fail(response::ErrInternal);
  }

  if (!req.role_ids.empty()) {
    if (auto assigned = repo_->AssignRoles(ctx, user.id, req.role_ids, created_by); !assigned) {
      log::Error().Err(assigned.error()).Msg("Failed to assign roles");
      return Fail(response::ErrInternal);
    }
  }

  // The local user never receives the assigned roles, so the answer is built from a fresh read.
  auto reread = repo_->FindByID(ctx, user.id);
  if (!reread || !*reread) return Fail(response::ErrInternal);

  log::Info()
      .Str("user_id", user.id.String())
      .Str("username", user.username)
      .Str("created_by", created_by.String())
      .Msg("User created successfully");
  return ToUserResponse(**reread);
}

Expected<UserResponse> UserService::Update(const Context& ctx, const Uuid& puskesmas_id, const Uuid& id,
                                           const Uuid& updated_by, const std::vector<std::string>& caller_permissions,
                                           const dto::request::UpdateUserRequest& req) const {
  auto found = repo_->FindByID(ctx, id);
  if (!found) return Fail(response::ErrInternal);
  if (!*found || (*found)->puskesmas_id != puskesmas_id) return Fail(response::ErrUserNotFound);
  // The loaded account is moved out, so found must not be read after this. Changes are made on
  // this copy, and fields the request leaves out keep their stored values.
  model::User user = std::move(**found);

  // An unchanged address skips the lookup, which would otherwise find this very account and refuse
  // a form sent back with its own e-mail.
  if (req.email && *req.email != user.email) {
    auto taken = repo_->ExistsByEmail(ctx, *req.email);
    if (!taken) return Fail(response::ErrInternal);
    if (*taken) return Fail(response::NewConflictError("Email already exists"));
    user.email = *req.email;
  }
  if (req.full_name) user.full_name = *req.full_name;
  // These fields are optional in the account too, so the optional is assigned whole, while
  // full_name and status are dereferenced.
  if (req.nip) user.nip = req.nip;
  if (req.nik) user.nik = req.nik;
  if (req.phone) user.phone = req.phone;
  if (req.sip_number) user.sip_number = req.sip_number;
  if (req.str_number) user.str_number = req.str_number;
  if (req.specialization) user.specialization = req.specialization;
  if (req.status) user.status = *req.status;

  // The roles are checked before anything is written.
  if (!req.role_ids.empty()) {
    auto assignable = repo_->AllRolesAssignable(ctx, puskesmas_id, req.role_ids);
    if (!assignable) return Fail(response::ErrInternal);
    if (!*assignable) return Fail(ErrRoleNotAssignable);
    // The caller may be this account: what it holds is its token's list, so
    // adding a role to itself needs the role's permissions already.
    if (auto granted = CheckGrants(ctx, caller_permissions, req.role_ids, user.roles); !granted)
      return std::unexpected(granted.error());
  }

  user.updated_by = updated_by;
  if (auto updated = repo_->Update(ctx, user); !updated) {
    if (platform::db::IsUniqueViolation(updated.error())) return Fail(DuplicateError(updated.error()));
    log::Error().Err(updated.error()).Msg("Failed to update user");
    return Fail(response::ErrInternal);
  }

  // An empty role_ids means no change of roles, not the removal of them all; the check above uses
  // the same condition, so no list is written unchecked.
  if (!req.role_ids.empty()) {
    if (auto assigned = repo_->AssignRoles(ctx, id, req.role_ids, updated_by); !assigned) {
      log::Error().Err(assigned.error()).Msg("Failed to update roles");
      return Fail(response::ErrInternal);
    }
  }

  auto reread = repo_->FindByID(ctx, id);
  if (!reread || !*reread) return Fail(response::ErrInternal);
  log::Info().Str("user_id", id.String()).Str("updated_by", updated_by.String()).Msg("User updated successfully");
  return ToUserResponse(**reread);
}

Expected<void> UserService::Delete(const Context& ctx, const Uuid& puskesmas_id, const Uuid& id,
                                   const Uuid& deleted_by) const {
  auto found = repo_->FindByID(ctx, id);
  if (!found) return Fail(response::ErrInternal);
  if (!*found || (*found)->puskesmas_id != puskesmas_id) return Fail(response::ErrUserNotFound);
  // Tested after the lookup, so an id outside the centre answers as missing before this rule is
  // considered.
  if (id == deleted_by) return Fail(response::NewValidationError("Cannot delete your own account"));
  if (auto deleted = repo_->Delete(ctx, id, deleted_by); !deleted) {
    log::Error().Err(deleted.error()).Msg("Failed to delete user");
    return Fail(response::ErrInternal);
  }
  log::Info().Str("user_id", id.String()).Str("deleted_by", deleted_by.String()).Msg("User deleted successfully");
  return {};
}

Expected<std::vector<UserResponse>> UserService::GetDoctors(const Context& ctx, const Uuid& puskesmas_id) const {
  // The code is a fixed text and must match the code of the stored role. A centre without such
  // users gets an empty list.
  auto users = repo_->FindUsersByRoleCode(ctx, puskesmas_id, "doctor");
  if (!users) {
    log::Error().Err(users.error()).Str("puskesmas_id", puskesmas_id.String()).Msg("Failed to get doctors");
    return Fail(response::ErrInternal);
  }
  std::vector<UserResponse> out;
  out.reserve(users->size());
  for (const auto& u : *users) out.push_back(ToUserResponse(u));
  return out;
}

}  // namespace service
