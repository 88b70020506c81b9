/*
 * Applies the rules for staff accounts: a caller may change or delete an account, or hand out a
 * role, only when holding all the permissions that come with it. Create, Update and Delete first
 * check on plain reads, which settles the order of the refusals, and then call the repository,
 * which asks again under its locks through the callbacks given to it. Known outcomes become their
 * own application errors and the rest go through Internal with a message. Create and Update answer
 * with a fresh read of the stored account.
 */
#include "area/user/service.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "area/role/face.hpp"
#include "area/user/repository.hpp"
#include "platform/auth/password.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/records.hpp"

namespace area::user {

namespace log = platform::log;
using platform::Actor;
using platform::Expected;
using platform::Fail;
using platform::Internal;
using platform::Scope;
using platform::Uuid;

// One shared object, so that the routes can recognise this refusal with Is and answer it as a
// failure of role_ids.
const std::shared_ptr<const platform::AppError> ErrRoleNotAssignable =
    platform::NewAppError("VALIDATION_ERROR", kRoleNotAssignableMessage, 422);

namespace {

std::shared_ptr<const platform::AppError> NotFound() { return platform::ErrUserNotFound; }
std::shared_ptr<const platform::AppError> UsernameTaken() {
  return platform::NewConflictError("Username already exists");
}
std::shared_ptr<const platform::AppError> EmailTaken() { return platform::NewConflictError("Email already exists"); }

// A unique index refused the write: the username or the e-mail address is
// another account's.
std::optional<std::shared_ptr<const platform::AppError>> DuplicateOf(const platform::Error& err) {
  // The names must match the indexes in the database: under another name a taken username or
  // address would be answered as an internal error instead of a conflict. Any other constraint
  // gives nullopt and is left to the caller.
  const std::string& key = platform::db::Constraint(err);
  if (key == "idx_users_username_active") return UsernameTaken();
  if (key == "idx_users_email_active") return EmailTaken();
  return std::nullopt;
}

// The rule of Update and Delete, for the repository to ask under the row lock.
UserRepository::MayManage MayManage(const std::vector<std::string>& held) {
  // Holds a reference, not a copy: held must outlive the returned function. Update and Delete use
  // it only within their own call to the repository.
  return [&held](const std::vector<std::string>& codes) { return role::HoldsAllPermissions(held, codes); };
}

}  // namespace

UserService::UserService(std::shared_ptr<UserRepository> repo, std::shared_ptr<database::RedisDB> redis,
                         std::chrono::nanoseconds token_life)
    : repo_(std::move(repo)), sessions_(std::move(redis), token_life) {}

// Runs inside the repository's transaction, so an error returned here undoes the update or delete
// that asked for it.
Expected<void> UserService::EndSessions(const platform::Context& ctx, const Uuid& id) const {
  return sessions_.End(ctx, {id.String()}, session::Cut::kAll);
}

namespace {
// Whether the ids name other roles than the account has.
bool OtherRoles(std::vector<Uuid> have, const std::vector<Uuid>& ids) {
  // Order and repeats in the request do not count: {B, A} held and [A, B, B] sent are the same
  // set, while [A] alone differs. have comes by value because it is sorted here.
  std::vector<Uuid> want = ids;
  std::sort(have.begin(), have.end());
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  return have != want;
}
}  // namespace

// Only roles that current lacks need their permissions held: with A held by the account and A and
// B sent, only B is looked up. Create passes no current roles, so there every role counts.
Expected<void> UserService::CheckGrants(const platform::Context& ctx, const std::vector<std::string>& held,
                                        const std::vector<Uuid>& role_ids,
                                        const std::vector<role::Role>& current) const {
  std::vector<Uuid> added;
  for (const auto& id : role_ids) {
    bool present = std::any_of(current.begin(), current.end(), [&](const role::Role& r) { return r.id == id; });
    if (!present) added.push_back(id);
  }
  // Sending an account's roles back unchanged is therefore allowed even to a caller who could not
  // grant them.
  if (added.empty()) return {};
  auto codes = repo_->PermissionCodesOfRoles(ctx, added);
  if (!codes) return Internal(codes.error(), "Failed to read the permissions of the roles to assign");
  // Kept apart from the failed read above, since the callers test for this error to decide whether
  // a taken name or address is answered first.
  if (!role::HoldsAllPermissions(held, *codes)) return Fail(role::ErrGrantNotHeld);
  return {};
}

// An error means that the check failed, an empty optional that nothing is taken, and a value is
// the conflict to answer. An argument left as nullopt is not checked, and the username goes first
// when both are taken.
Expected<std::optional<std::shared_ptr<const platform::AppError>>> UserService::Taken(
    const platform::Context& ctx, const std::optional<std::string>& username,
    const std::optional<std::string>& email) const {
  if (username) {
    auto taken = repo_->ExistsUsername(ctx, *username);
    if (!taken) return Internal(taken.error(), "Failed to check username");
    if (*taken) return UsernameTaken();
  }
  if (email) {
    auto taken = repo_->ExistsEmail(ctx, *email);
    if (!taken) return Internal(taken.error(), "Failed to check email");
    if (*taken) return EmailTaken();
  }
  return std::nullopt;
}

// The early form of the rule that MayManage asks under the lock, judged on the roles read before.
// An account whose roles carry X and Y is refused to a caller who holds only X.
Expected<void> UserService::CheckManaged(const platform::Context& ctx, const std::vector<std::string>& held,
                                         const std::vector<role::Role>& roles) const {
  std::vector<Uuid> ids;
  ids.reserve(roles.size());
  for (const auto& r : roles) ids.push_back(r.id);
  auto codes = repo_->PermissionCodesOfRoles(ctx, ids);
  if (!codes) return Internal(codes.error(), "Failed to read the permissions of the account");
  if (!role::HoldsAllPermissions(held, *codes)) return Fail(role::ErrGrantNotHeld);
  return {};
}

Expected<pagination::Page<std::vector<UserResponse>>> UserService::List(const Scope& s,
                                                                        const pagination::Params& params,
                                                                        const ListFilter& filter) const {
  auto listed = repo_->List(s, filter, params.PerPage, params.Offset);
  if (!listed) return Internal(listed.error(), "Failed to list users");
  std::vector<UserResponse> users;
  users.reserve(listed->first.size());
  for (const auto& u : listed->first) users.push_back(ToUserResponse(u));
  // listed->second counts all matches, not just the accounts on this page.
  return pagination::NewPage(params, listed->second, std::move(users));
}

Expected<UserResponse> UserService::Get(const Scope& s, const Uuid& id) const {
  auto user = repo_->Find(s, id);
  if (!user) return Internal(user.error(), "Failed to get user", {{"user_id", id.String()}});
  // An account of another centre looks just like one that does not exist.
  if (!*user) return Fail(NotFound());
  return ToUserResponse(**user);
}

Expected<UserResponse> UserService::Create(const Actor& a, const std::vector<std::string>& held,
                                           const CreateUserRequest& req) const {
  // The username and the e-mail address are unique by their indexes: the
  // insert answers a taken one. Where another refusal comes first, a taken
  // one is still answered before it.
  auto refuse = [&](platform::Error refusal) -> Expected<UserResponse> {
    // A weak password together with a taken username is answered as the conflict. If this check
    // itself fails, its error replaces the refusal.
    auto taken = Taken(a.ctx, req.username, req.email);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return Fail(**taken);
    return std::unexpected(std::move(refusal));
  };
  if (auto strong = auth::ValidatePasswordStrength(req.password); !strong)
    return refuse(platform::Error::FromApp(platform::NewValidationError(strong.error().Text())));

  // Has to come before CheckGrants: an unknown role id has no permission codes, so the grant check
  // alone would find nothing missing.
  auto assignable = repo_->AllRolesAssignable(a, req.role_ids);
  if (!assignable) return Internal(assignable.error(), "Failed to check roles");
  if (!*assignable) return refuse(platform::Error::FromApp(ErrRoleNotAssignable));
  if (auto granted = CheckGrants(a.ctx, held, req.role_ids, {}); !granted) {
    // Only the missing grant is a refusal; a failed read is returned as it is, without looking for
    // conflicts.
    if (!granted.error().Is(role::ErrGrantNotHeld)) return std::unexpected(granted.error());
    return refuse(std::move(granted.error()));
  }

  // Hashed after the checks, so that a request they refuse does not pay for it.
  auto hash = auth::HashPassword(req.password);
  if (!hash) return Internal(hash.error(), "Failed to hash password");

  User user;
  platform::CopyMembers(user, req);  // the profile fields
  // The request has neither a hash nor a status, so both are set by hand after the copy; a new
  // account starts active.
  user.password_hash = std::move(*hash);
  user.status = UserStatusActive;
  auto created = repo_->Create(a, user, req.role_ids);
  if (!created) {
    // The insert was the first to ask about the username and address on this path, so a conflict
    // normally shows up here, also when two requests with the same name race.
    if (auto dup = DuplicateOf(created.error())) return Fail(*dup);
    return Internal(created.error(), "Failed to create user");
  }
  // A role deleted since the check above: nothing was stored.
  if (*created == UserRepository::Written::kRoleNotAssignable)
    return refuse(platform::Error::FromApp(ErrRoleNotAssignable));

  // user.id was filled in by the repository. The read brings the roles and the stored times, which
  // the record built above lacks; the account is already committed by now.
  auto reread = Get(a, user.id);
  if (!reread) return reread;
  log::Info()
      .Str("user_id", user.id.String())
      .Str("username", user.username)
      .Str("created_by", a.user_id.String())
      .Msg("User created successfully");
  return reread;
}

// Reads the account, refuses what can be refused early, then lets the repository repeat the patch
// and the checks on the locked row. The early copy in user serves the checks and carries the id
// and roles.
Expected<UserResponse> UserService::Update(const Actor& a, const Uuid& id, const std::vector<std::string>& held,
                                           const UpdateUserRequest& req) const {
  auto found = repo_->Find(a, id);
  if (!found) return Internal(found.error(), "Failed to get user");
  if (!*found) return Fail(NotFound());
  User user = std::move(**found);
  // Refused before anything else is looked at: such a caller learns nothing
  // of the account's conflicts.
  if (auto managed = CheckManaged(a.ctx, held, user.roles); !managed) return std::unexpected(managed.error());
  // A new e-mail address is unique by its index: the write answers a taken
  // one, and a refusal of the roles answers it first.
  std::optional<std::string> new_email;
  // An address sent unchanged stays out, because ExistsEmail would find this very account and
  // report it as taken.
  if (req.email && *req.email != user.email) new_email = *req.email;
  auto refuse = [&](platform::Error refusal) -> Expected<UserResponse> {
    // An update has no username to change, so only the address is asked about.
    auto taken = Taken(a.ctx, std::nullopt, new_email);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return Fail(**taken);
    return std::unexpected(std::move(refusal));
  };
  // Every key sent and not null, applied here for the checks below and again
  // to the row as it is under its lock, so that an edit committed meanwhile
  // keeps the fields this one does not send.
  const UserRepository::Apply apply = [&req](User& u) { platform::PatchMembers(u, req); };
  // Must stay below new_email, which compares with the stored address that this overwrites.
  apply(user);

  // The roles are checked before anything is written.
  if (!req.role_ids.empty()) {
    // As in Create, this comes before the grant check, which cannot notice an unknown id.
    auto assignable = repo_->AllRolesAssignable(a, req.role_ids);
    if (!assignable) return Internal(assignable.error(), "Failed to check roles");
    if (!*assignable) return refuse(platform::Error::FromApp(ErrRoleNotAssignable));
    // The caller may be this account: what it holds is its token's list, so
    // adding a role to itself needs the role's permissions already.
    if (auto granted = CheckGrants(a.ctx, held, req.role_ids, user.roles); !granted) {
      if (!granted.error().Is(role::ErrGrantNotHeld)) return std::unexpected(granted.error());
      return refuse(std::move(granted.error()));
    }
  }

  // The account's tokens name its status and roles as they were: whether
  // they end is decided from the roles the account holds under the locks.
  const UserRepository::EndsSessions ends = [&req](const User&, const std::vector<Uuid>& holds) {
    // A status of suspended ends the sessions, one of active does not by itself. Roles [B, A] sent
    // to an account holding A and B change nothing and leave the sessions alone; an empty list
    // means that the roles are not touched.
    return (req.status && *req.status != UserStatusActive) ||
           (!req.role_ids.empty() && OtherRoles(holds, req.role_ids));
  };
  const UserRepository::EndSessions end = [&](const Uuid& account) { return EndSessions(a.ctx, account); };
  // held, req and the lambdas are only used during this call, so their references stay valid.
  auto updated = repo_->Update(a, user, apply, req.role_ids, MayManage(held), ends, end);
  if (!updated) {
    // A failure to end the sessions comes back through the same result as a database error, so it
    // is sorted out before the others.
    if (session::IsNotStored(updated.error())) return session::Refused(updated.error());
    if (auto dup = DuplicateOf(updated.error())) return Fail(*dup);
    return Internal(updated.error(), "Failed to update user");
  }
  // The account was there at the first read, so this means it was deleted before its row was
  // locked. Likewise a refusal below can come from roles it was given in the meantime.
  if (*updated == UserRepository::Written::kNotFound) return Fail(NotFound());
  if (*updated == UserRepository::Written::kRefused) return Fail(role::ErrGrantNotHeld);
  if (*updated == UserRepository::Written::kRoleNotAssignable)
    return refuse(platform::Error::FromApp(ErrRoleNotAssignable));

  // user still carries the roles from the first read, so the new ones have to be read again for
  // the answer.
  auto reread = Get(a, id);
  if (!reread) return reread;
  log::Info().Str("user_id", id.String()).Str("updated_by", a.user_id.String()).Msg("User updated successfully");
  return reread;
}

Expected<void> UserService::Delete(const Actor& a, const Uuid& id, const std::vector<std::string>& held) const {
  auto found = repo_->Find(a, id);
  if (!found) return Internal(found.error(), "Failed to get user");
  if (!*found) return Fail(NotFound());
  // Asked before the permissions, so a caller always gets this plain reason for their own account.
  if (id == a.user_id) return Fail(platform::NewValidationError("Cannot delete your own account"));
  if (auto managed = CheckManaged(a.ctx, held, (*found)->roles); !managed) return std::unexpected(managed.error());
  auto deleted =
      repo_->Delete(a, id, MayManage(held), [&](const Uuid& account) { return EndSessions(a.ctx, account); });
  if (!deleted) {
    if (session::IsNotStored(deleted.error())) return session::Refused(deleted.error());
    return Internal(deleted.error(), "Failed to delete user");
  }
  // Someone else's delete was committed between the read above and the lock. The role refusal
  // needs no case here, because the repository's Delete does not check role_ids.
  if (*deleted == UserRepository::Written::kNotFound) return Fail(NotFound());
  if (*deleted == UserRepository::Written::kRefused) return Fail(role::ErrGrantNotHeld);
  log::Info().Str("user_id", id.String()).Str("deleted_by", a.user_id.String()).Msg("User deleted successfully");
  return {};
}

// Hands out the repository under its narrower interface, so the holder can read accounts without
// seeing the writes.
std::shared_ptr<const Accounts> NewAccounts(std::shared_ptr<platform::db::Pool> pool) {
  return std::make_shared<UserRepository>(std::move(pool));
}

Expected<std::vector<UserResponse>> Doctors(const std::shared_ptr<platform::db::Pool>& pool, const Scope& s) {
  // A repository made for this one call is enough, since it holds nothing but the pool. The
  // accounts come without roles, so none are converted below.
  auto users = UserRepository(pool).FindByRoleCode(s, "doctor");
  if (!users) return Internal(users.error(), "Failed to get doctors");
  std::vector<UserResponse> out;
  out.reserve(users->size());
  for (const auto& u : *users) out.push_back(ToUserResponse(u));
  return out;
}

// Takes a Querier, so a caller can ask within its own transaction. A deleted account or one of
// another centre gives false, and a failed query stays a plain wrapped error for the caller to
// answer.
Expected<bool> IsStaffOf(const platform::db::Querier& q, const Scope& s, const Uuid& id) {
  auto found = q.SelectOne<bool>(
      s.ctx, "SELECT EXISTS(SELECT 1 FROM users WHERE id = $1 AND puskesmas_id = $2 AND deleted_at IS NULL)", id,
      s.puskesmas_id);
  if (!found) return Fail(found.error().Wrap("failed to find user"));
  return found->value_or(false);
}

}  // namespace area::user
