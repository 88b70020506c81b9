/*
 * Tells whether any account exists and creates the first administrator. The plain check takes no
 * lock, so its answer can be out of date by the time it is used. The creation therefore asks again
 * inside its own transaction, after taking the advisory lock, and that second answer decides.
 */
#include "repository/auth_repository.hpp"

#include "platform/db/db.hpp"

namespace repository {

using platform::Context;
using platform::Expected;
using platform::Fail;

namespace {
// Key of the transaction-scoped advisory lock that serialises the creation
// of the first administrator between instances starting together.
constexpr int64_t kFirstAdminLockKey = 7310482619023511;
}  // namespace

AuthRepository::AuthRepository(std::shared_ptr<platform::db::Pool> pool) : pool_(std::move(pool)) {}

Expected<bool> AuthRepository::AnyUserExists(const Context& ctx) const {
  auto row = pool_->QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM users)");
  if (!row) return Fail(row.error().Wrap("failed to count users"));
  return *row && (*row)->Get<bool>(0);
}

Expected<bool> AuthRepository::CreateFirstAdministrator(const Context& ctx, model::User& u) const {
  auto tx = pool_->Begin(ctx);
  if (!tx) return Fail(tx.error().Wrap("failed to begin transaction"));
  // Rolled back when tx goes out of scope uncommitted.
  if (auto l = tx->Exec(ctx, "SELECT pg_advisory_xact_lock($1)", kFirstAdminLockKey); !l)
    return Fail(l.error().Wrap("failed to lock"));

  // The lock must come before this check and lasts until the transaction ends. An instance that
  // waited for it then finds the account the other one committed and returns false; without the
  // lock both could see an empty table and insert.
  auto any = tx->QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM users)");
  if (!any) return Fail(any.error().Wrap("failed to count users"));
  if (*any && (*any)->Get<bool>(0)) return false;

  // True sorts after false, so DESC puts super_admin first. Failing that, the lowest code wins: of
  // "admin" and "root", "admin".
  auto role = tx->QueryRow(ctx,
                           "SELECT r.id FROM roles r "
                           "JOIN role_permissions rp ON rp.role_id = r.id "
                           "JOIN permissions p ON p.id = rp.permission_id "
                           "WHERE p.code = '*' AND r.is_system AND r.puskesmas_id IS NULL "
                           "ORDER BY (r.code = 'super_admin') DESC, r.code ASC LIMIT 1");
  if (!role) return Fail(role.error().Wrap("failed to find the administrator role"));
  if (!*role) return Fail("no system role holds the permission \"*\"");
  auto role_id = (*role)->Get<platform::Uuid>(0);

  // The caller's record is changed before the commit, so after an error it may hold an id and
  // times that were never stored.
  if (u.id.IsNil()) u.id = platform::Uuid::New();
  auto ins = tx->QueryRow(ctx,
                          "INSERT INTO users (id, puskesmas_id, username, email, password_hash, full_name, status) "
                          "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING created_at, updated_at",
                          u.id, u.puskesmas_id, u.username, u.email, u.password_hash, u.full_name, u.status);
  if (!ins) return Fail(ins.error().Wrap("failed to create user"));
  if (*ins) (void)(*ins)->Scan(u.created_at, u.updated_at);

  if (auto link = tx->Exec(ctx, "INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", u.id, role_id); !link)
    return Fail(link.error().Wrap("failed to assign role"));
  if (auto c = tx->Commit(ctx); !c) return Fail(c.error().Wrap("failed to commit transaction"));
  return true;
}

}  // namespace repository
