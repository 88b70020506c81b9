/*
 * Reads and writes the accounts behind sign-in: finding a user, loading roles and permissions,
 * changing passwords and creating the first administrator. Plain reads go straight to the pool,
 * while steps that must hold together run inside InTx with row or advisory locks. Callers can hook
 * into such a transaction: sign runs while the user's row is share-locked, and before_commit runs
 * after the password update, so its failure fails the whole change. An absent user is a normal
 * result, kept apart from a database error, and lookups of a user skip rows with deleted_at set.
 */
#include "area/auth/repository.hpp"

#include <algorithm>
#include <string>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::auth {

namespace db = platform::db;
using platform::Context;
using platform::Expected;
using platform::Fail;
using platform::Uuid;
using platform::Wrapped;

namespace {

// The column list comes from the description of user::User, so a described member must have its
// column in the table.
const std::string kSelectUser = "SELECT " + db::Columns<user::User>() + " FROM users";
// What the first administrator's row is made of; the rest takes its defaults.
constexpr auto kFirstAdminInsert =
    db::ColumnsOnly<user::User>({"id", "puskesmas_id", "username", "email", "password_hash", "full_name", "status"});

// Key of the transaction-scoped advisory lock that serialises the creation
// of the first administrator between instances starting together.
constexpr int64_t kFirstAdminLockKey = 7310482619023511;

// The roles and the permissions of user $1, as a token carries them.
const std::string kRolesOf = "SELECT " + db::Columns(db::AllColumns<role::Role>(), "r") +
                             " FROM roles r JOIN user_roles ur ON ur.role_id = r.id "
                             "WHERE ur.user_id = $1 ORDER BY r.code ASC, r.id ASC";
// A permission held through two roles would come back twice without DISTINCT.
const std::string kPermissionsOf = "SELECT DISTINCT " + db::Columns(db::AllColumns<role::Permission>(), "p") +
                                   " FROM permissions p "
                                   "JOIN role_permissions rp ON rp.permission_id = p.id "
                                   "JOIN user_roles ur ON ur.role_id = rp.role_id "
                                   "WHERE ur.user_id = $1 ORDER BY p.code ASC";

}  // namespace

AuthRepository::AuthRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

// Leaves the roles of the user unloaded, as FindByEmail does; FindByID and FindInCentre fill them
// in.
Expected<std::optional<user::User>> AuthRepository::FindByUsername(const Context& ctx,
                                                                   const std::string& username) const {
  return Wrapped(
      pool_->SelectOne<user::User>(ctx, kSelectUser + " WHERE username = $1 AND deleted_at IS NULL", username),
      "failed to find user by username");
}

Expected<std::optional<user::User>> AuthRepository::FindByEmail(const Context& ctx, const std::string& email) const {
  return Wrapped(pool_->SelectOne<user::User>(ctx, kSelectUser + " WHERE email = $1 AND deleted_at IS NULL", email),
                 "failed to find user by email");
}

// Takes the result of a user query as it is: an error is wrapped, an absent user passes through,
// and only a found one costs the second query for the roles.
Expected<std::optional<user::User>> AuthRepository::WithRoles(const Context& ctx,
                                                              Expected<std::optional<user::User>> user) const {
  if (!user) return Fail(user.error().Wrap("failed to find user by ID"));
  if (!*user) return user;
  auto roles = UserRoles(ctx, (*user)->id);
  if (!roles) return std::unexpected(roles.error());
  (*user)->roles = std::move(*roles);
  return user;
}

Expected<std::optional<user::User>> AuthRepository::FindByID(const Context& ctx, const Uuid& id) const {
  return WithRoles(ctx, pool_->SelectOne<user::User>(ctx, kSelectUser + " WHERE id = $1 AND deleted_at IS NULL", id));
}

// The centre is part of the condition, so a user of another centre looks the same as one that does
// not exist.
Expected<std::optional<user::User>> AuthRepository::FindInCentre(const platform::Scope& s, const Uuid& id) const {
  return WithRoles(s.ctx, pool_->SelectOne<user::User>(
                              s.ctx, kSelectUser + " WHERE id = $1 AND puskesmas_id = $2 AND deleted_at IS NULL", id,
                              s.puskesmas_id));
}

Expected<std::vector<role::Role>> AuthRepository::UserRoles(const Context& ctx, const Uuid& user_id) const {
  return Wrapped(pool_->Select<role::Role>(ctx, kRolesOf, user_id), "failed to get user roles");
}

Expected<std::vector<role::Permission>> AuthRepository::UserPermissions(const Context& ctx, const Uuid& user_id) const {
  return Wrapped(pool_->Select<role::Permission>(ctx, kPermissionsOf, user_id), "failed to get user permissions");
}

// The pair holds role codes first and permission codes second, although the permissions are read
// first.
Expected<std::pair<std::vector<std::string>, std::vector<std::string>>> AuthRepository::UserRolesAndPermissions(
    const Context& ctx, const Uuid& user_id) const {
  auto perms = UserPermissions(ctx, user_id);
  if (!perms) return std::unexpected(perms.error());
  auto roles = UserRoles(ctx, user_id);
  if (!roles) return std::unexpected(roles.error());
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  out.first.reserve(roles->size());
  for (const auto& r : *roles) out.first.push_back(r.code);
  out.second.reserve(perms->size());
  // DISTINCT compares whole rows, so two permissions with different ids but one code both arrive
  // here. The search keeps the first and thus the order by code.
  for (const auto& p : *perms)
    if (std::find(out.second.begin(), out.second.end(), p.code) == out.second.end()) out.second.push_back(p.code);
  return out;
}

Expected<Checked> AuthRepository::CheckAttempt(const Context& ctx, const Uuid& id,
                                               const std::function<bool()>& check) const {
  // The condition is appended directly after "WHERE id = $1", so it needs its leading blank and
  // AND.
  return auth::CheckAttempt(*pool_, ctx, "users", " AND deleted_at IS NULL", id, check);
}

// Reads roles and permissions through the caller's transaction, not the pool, so they are read
// while the lock on the user's row is still held.
Expected<void> AuthRepository::Signed(const Context& ctx, const db::Tx& tx, std::optional<user::User> user,
                                      const Sign& sign) const {
  // The callback runs for an absent user too and decides itself what that means.
  if (!user) return sign(std::nullopt);
  auto roles = tx.Select<role::Role>(ctx, kRolesOf, user->id);
  if (!roles) return Fail(roles.error().Wrap("failed to get user roles"));
  auto perms = tx.Select<role::Permission>(ctx, kPermissionsOf, user->id);
  if (!perms) return Fail(perms.error().Wrap("failed to get user permissions"));
  user->roles = std::move(*roles);
  return sign(Signing{std::move(*user), std::move(*perms)});
}

Expected<void> AuthRepository::SignUnderLock(const Context& ctx, const Uuid& id, const Sign& sign) const {
  // FOR SHARE lets several sign-ins of one user go on together but makes a password change or a
  // deletion of the row wait until this transaction ends. What sign does therefore rests on a row
  // that cannot change meanwhile.
  static const std::string sql = kSelectUser + " WHERE id = $1 AND deleted_at IS NULL FOR SHARE";
  return pool_->InTx(ctx, [&](db::Tx& tx) -> Expected<void> {
    auto row = tx.SelectOne<user::User>(ctx, sql, id);
    if (!row) return Fail(row.error().Wrap("failed to find user by ID"));
    return Signed(ctx, tx, std::move(*row), sign);
  });
}

// Replaces the password only if the stored hash is still the one the caller checked. The result is
// empty when there is no such user, false when the hash has changed since, and true when the new
// one was written.
Expected<std::optional<bool>> AuthRepository::ReplacePassword(const Context& ctx, const Uuid& id,
                                                              const std::string& checked_hash,
                                                              const std::string& password_hash,
                                                              const BeforeCommit& before_commit) const {
  std::optional<bool> out;
  auto done = pool_->InTx(ctx, [&](db::Tx& tx) -> Expected<void> {
    // Cleared inside the body, so that a result left by an earlier run of it could not survive.
    out.reset();
    // FOR UPDATE keeps the row as read until the transaction ends, so no other change can slip in
    // between the comparison and the update.
    auto stored = tx.SelectOne<std::string>(
        ctx, "SELECT password_hash FROM users WHERE id = $1 AND deleted_at IS NULL FOR UPDATE", id);
    if (!stored) return Fail(stored.error().Wrap("failed to read password"));
    if (!*stored) return {};
    // If the caller checked hash A and another request has since stored B, B differs from A and
    // nothing is written.
    out = **stored == checked_hash;
    if (!*out) return {};
    auto n = tx.Exec(ctx,
                     "UPDATE users SET password_hash = $2, password_changed_at = NOW(), updated_at = NOW() "
                     "WHERE id = $1",
                     id, password_hash);
    if (!n) return Fail(n.error().Wrap("failed to update password"));
    // Reached only after the update; an empty callback counts as success.
    return before_commit ? before_commit() : Expected<void>();
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Sets the password without comparing the old hash, unlike ReplacePassword. A single UPDATE finds
// and changes the row, so no lock has to be taken beforehand.
Expected<bool> AuthRepository::UpdatePassword(const Context& ctx, const Uuid& id, const std::string& password_hash,
                                              const BeforeCommit& before_commit) const {
  bool found = false;
  auto done = pool_->InTx(ctx, [&](db::Tx& tx) -> Expected<void> {
    found = false;
    auto n = tx.Exec(ctx,
                     "UPDATE users SET password_hash = $2, password_changed_at = NOW(), updated_at = NOW() "
                     "WHERE id = $1 AND deleted_at IS NULL",
                     id, password_hash);
    if (!n) return Fail(n.error().Wrap("failed to update password"));
    // No row matched: the result stays false and before_commit is not run.
    if (*n == 0) return {};
    found = true;
    return before_commit ? before_commit() : Expected<void>();
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

Expected<std::optional<puskesmas::Puskesmas>> AuthRepository::FindPuskesmas(const platform::Scope& s) const {
  return Wrapped(
      pool_->SelectOne<puskesmas::Puskesmas>(
          s.ctx, "SELECT " + db::Columns<puskesmas::Puskesmas>() + " FROM puskesmas WHERE id = $1", s.puskesmas_id),
      "failed to get puskesmas");
}

// Has no deleted_at condition, so a deleted account counts as existing and keeps the first
// administrator from being created again.
Expected<bool> AuthRepository::AnyUserExists(const Context& ctx) const {
  auto any = pool_->SelectOne<bool>(ctx, "SELECT EXISTS(SELECT 1 FROM users)");
  if (!any) return Fail(any.error().Wrap("failed to count users"));
  return any->value_or(false);
}

// Returns false without writing if any user exists. The user row and its role link are written in
// one transaction, so a failed link does not leave an administrator without a role.
Expected<bool> AuthRepository::CreateFirstAdministrator(const Context& ctx, user::User& u) const {
  bool created = false;
  auto done = pool_->InTx(ctx, [&](db::Tx& tx) -> Expected<void> {
    created = false;
    // Held until the transaction ends. An instance that waited here looks for users only
    // afterwards and so finds the account the other one committed; looking before the lock would
    // let both create one.
    if (auto l = tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", kFirstAdminLockKey); !l)
      return Fail(l.error().Wrap("failed to lock"));
    auto any = tx.SelectOne<bool>(ctx, "SELECT EXISTS(SELECT 1 FROM users)");
    if (!any) return Fail(any.error().Wrap("failed to count users"));
    if (any->value_or(false)) return {};

    // Only system roles that belong to no centre and hold "*" qualify. True sorts above false in
    // descending order, so super_admin wins if it is among them, otherwise the first code in the
    // alphabet.
    auto role = tx.SelectOne<Uuid>(ctx,
                                   "SELECT r.id FROM roles r "
                                   "JOIN role_permissions rp ON rp.role_id = r.id "
                                   "JOIN permissions p ON p.id = rp.permission_id "
                                   "WHERE p.code = '*' AND r.is_system AND r.puskesmas_id IS NULL "
                                   "ORDER BY (r.code = 'super_admin') DESC, r.code ASC LIMIT 1");
    if (!role) return Fail(role.error().Wrap("failed to find the administrator role"));
    // A missing role is an error, not a false result, and it is found before anything is inserted.
    if (!*role) return Fail("no system role holds the permission \"*\"");

    // An id set by the caller is kept. A new one is written to u, where the role link below and
    // the caller's log read it.
    if (u.id.IsNil()) u.id = Uuid::New();
    db::Args args;
    std::string sql =
        "INSERT INTO users " + db::InsertList(args, u, kFirstAdminInsert) + " RETURNING created_at, updated_at";
    if (auto ins = db::WriteReturning(tx, ctx, u, "failed to create user", sql, args); !ins) return ins;
    // Must follow the insert of the user, whose id it refers to.
    if (auto link = tx.Exec(ctx, "INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", u.id, **role); !link)
      return Fail(link.error().Wrap("failed to assign role"));
    created = true;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return created;
}

}  // namespace area::auth
