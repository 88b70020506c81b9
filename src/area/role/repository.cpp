/*
 * Reads and writes roles and their permission links, and takes the row locks that order changes of
 * roles against changes of accounts. List and Find reach the centre's own and the system roles,
 * while Update and Delete match only the centre's own rows that are not system roles. Work of
 * several statements runs in one transaction, so an error returned from any step undoes the steps
 * before it. Where sessions must end, the role's row is locked first, then its holders, and the
 * callback runs before the commit.
 */
#include "area/role/repository.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "area/role/face.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::role {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Scope;
using platform::Uuid;
using platform::Wrapped;

namespace {

// The two times are left to the database and read back by RETURNING in Create.
constexpr auto kInsert = db::ColumnsOnly<Role>({"id", "puskesmas_id", "code", "name", "description", "is_system"});
// Only these fields are taken from the changed role, so anything else apply() alters, such as the
// code, is not written.
constexpr auto kUpdate = db::ColumnsOnly<Role>({"name", "description"});

const std::string kSelect = "SELECT " + db::Columns<Role>() + " FROM roles";
// A role the centre reaches: its own or a system role.
constexpr const char* kReachable = "(puskesmas_id = $2 OR is_system = true)";

// Replaces the role's permission links inside the transaction; an id given
// twice is linked once.
Expected<void> LinkPermissions(const platform::Context& ctx, db::Tx& tx, const Uuid& role_id,
                               std::vector<Uuid> permission_ids) {
  // Clearing first makes the given list the whole new set: an empty list leaves the role without
  // permissions. For a role just created there is nothing to delete.
  if (auto d = tx.Exec(ctx, "DELETE FROM role_permissions WHERE role_id = $1", role_id); !d)
    return Fail(d.error().Wrap("failed to delete existing role permissions"));
  // unique drops only neighbouring duplicates, so the ids must be sorted first: B, A, B becomes A,
  // B, B and then A, B.
  std::ranges::sort(permission_ids);
  permission_ids.erase(std::ranges::unique(permission_ids).begin(), permission_ids.end());
  for (const auto& permission_id : permission_ids) {
    auto ins =
        tx.Exec(ctx, "INSERT INTO role_permissions (role_id, permission_id) VALUES ($1, $2)", role_id, permission_id);
    if (!ins) return Fail(ins.error().Wrap("failed to assign permission to role"));
  }
  return {};
}

}  // namespace

Expected<std::vector<Uuid>> LockRoles(const platform::Context& ctx, const db::Querier& q, std::vector<Uuid> ids) {
  std::ranges::sort(ids);
  ids.erase(std::ranges::unique(ids).begin(), ids.end());
  // With no ids there is nothing to lock, and no query is sent.
  if (ids.empty()) return ids;
  // The fixed id order keeps two transactions with overlapping roles from each waiting for a lock
  // the other holds. FOR SHARE admits other sharers but holds off an update or deletion of the
  // role. An id without a row is simply missing from the result, so a caller can compare the two
  // lists.
  return Wrapped(q.Select<Uuid>(ctx, "SELECT id FROM roles WHERE id = ANY($1::uuid[]) ORDER BY id FOR SHARE", ids),
                 "failed to lock roles");
}

Expected<std::vector<Uuid>> LockHolders(const platform::Context& ctx, const db::Querier& q, const Uuid& role_id) {
  // The lock covers the users rows only, not the user_roles rows of the subquery; the role's own
  // lock is what keeps that set of links from growing.
  return Wrapped(q.Select<Uuid>(ctx,
                                "SELECT id FROM users WHERE id IN (SELECT user_id FROM user_roles WHERE role_id = $1) "
                                "ORDER BY id FOR UPDATE",
                                role_id),
                 "failed to lock role holders");
}

RoleRepository::RoleRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<std::vector<Role>> RoleRepository::List(const Scope& s) const {
  // Where a system role and a centre's role share a code, the system role comes first; the id
  // settles what is still equal.
  return Wrapped(
      pool_->Select<Role>(
          s.ctx, kSelect + " WHERE puskesmas_id = $1 OR is_system = true ORDER BY code ASC, is_system DESC, id ASC",
          s.puskesmas_id),
      "failed to get roles");
}

Expected<std::optional<Role>> RoleRepository::Find(const Scope& s, const Uuid& id) const {
  // kReachable names the centre as $2, so the id must stay the first argument and the centre the
  // second. Its parentheses matter: AND binds tighter than OR, and without them every system role
  // would match, whatever the id.
  auto role = pool_->SelectOne<Role>(s.ctx, kSelect + " WHERE id = $1 AND " + kReachable, id, s.puskesmas_id);
  if (!role) return Fail(role.error().Wrap("failed to find role by ID"));
  // No such role is an empty result and not an error, and the permissions are not queried.
  if (!*role) return role;
  auto perms = pool_->Select<Permission>(s.ctx,
                                         "SELECT " + db::Columns(db::AllColumns<Permission>(), "p") +
                                             " FROM permissions p JOIN role_permissions rp ON rp.permission_id = p.id "
                                             "WHERE rp.role_id = $1 ORDER BY p.module ASC, p.code ASC",
                                         id);
  if (!perms) return Fail(perms.error().Wrap("failed to get role permissions"));
  (*role)->permissions = std::move(*perms);
  return role;
}

Expected<bool> RoleRepository::ExistsCode(const Scope& s, const std::string& code) const {
  // Looks at the centre's own roles only, so a system role with the same code does not count.
  auto found = pool_->SelectOne<bool>(s.ctx, "SELECT EXISTS(SELECT 1 FROM roles WHERE puskesmas_id = $1 AND code = $2)",
                                      s.puskesmas_id, code);
  if (!found) return Fail(found.error().Wrap("failed to check role code"));
  return found->value_or(false);
}

Expected<std::vector<std::string>> RoleRepository::PermissionCodes(const platform::Context& ctx,
                                                                   const std::vector<Uuid>& ids) const {
  if (ids.empty()) return std::vector<std::string>();
  return Wrapped(pool_->Select<std::string>(
                     ctx, "SELECT DISTINCT code FROM permissions WHERE id = ANY($1::uuid[]) ORDER BY code", ids),
                 "failed to get permission codes");
}

Expected<void> RoleRepository::Create(const Scope& s, Role& role, const std::vector<Uuid>& permission_ids) const {
  // An id set by the caller is kept. It must be settled before the insert, because the permission
  // links below use it too.
  if (role.id.IsNil()) role.id = Uuid::New();
  // The centre is taken from the scope, replacing whatever the role carried.
  role.puskesmas_id = std::optional<Uuid>(s.puskesmas_id);
  return pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    db::Args args;
    std::string sql = "INSERT INTO roles " + db::InsertList(args, role, kInsert) + " RETURNING created_at, updated_at";
    if (auto row = db::WriteReturning(tx, s.ctx, role, "failed to create role", sql, args); !row) return row;
    return LinkPermissions(s.ctx, tx, role.id, permission_ids);
  });
}

Expected<bool> RoleRepository::Update(const Scope& s, Role& role, const std::function<void(Role&)>& apply,
                                      const std::optional<std::vector<Uuid>>& permission_ids,
                                      const EndSessions& end_sessions) const {
  bool found = false;
  auto done = pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    // Set again at each start of the transaction body, so the result belongs to the last run
    // should the body run more than once.
    found = false;
    // The role's row, then its holders (see LockRoles).
    auto stored = db::LockedUpdate<Role>(
        tx, s.ctx,
        {"failed to lock role", kSelect + " WHERE id = $1 AND puskesmas_id = $2 AND is_system = false FOR UPDATE",
         role.id, s.puskesmas_id},
        apply,
        [&](db::Args& args, const Role& r) {
          // Each Add returns the placeholder of the value it stores, so numbers and values agree
          // in whatever order the parts of the text are evaluated.
          return "UPDATE roles SET " + db::Assignments(args, r, kUpdate) +
                 ", updated_at = NOW() WHERE id = " + args.Add(r.id) +
                 " AND puskesmas_id = " + args.Add(s.puskesmas_id) + " AND is_system = false RETURNING updated_at";
        },
        "failed to update role");
    if (!stored) return Fail(stored.error());
    // An unknown id, another centre's role and a system role all end here alike, as false without
    // an error.
    found = stored->has_value();
    if (found) role = std::move(**stored);
    // Without a list the links stay and no session is ended, so a new name alone leaves the
    // holders signed in. An empty list is still a list: it goes on and removes every link.
    if (!found || !permission_ids) return {};
    if (auto linked = LinkPermissions(s.ctx, tx, role.id, *permission_ids); !linked) return linked;
    if (!end_sessions) return {};
    auto holders = LockHolders(s.ctx, tx, role.id);
    if (!holders) return Fail(holders.error());
    return end_sessions(*holders);
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

Expected<bool> RoleRepository::Delete(const Scope& s, const Uuid& id, const EndSessions& end_sessions) const {
  static const std::string kDelete = "DELETE FROM roles WHERE id = $1 AND puskesmas_id = $2 AND is_system = false";
  // With no sessions to end, a single statement is enough; its row count tells whether the role
  // was there.
  if (!end_sessions) {
    auto n = pool_->Exec(s.ctx, kDelete, id, s.puskesmas_id);
    if (!n) return Fail(n.error().Wrap("failed to delete role"));
    return *n > 0;
  }
  bool found = false;
  auto done = pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    found = false;
    // The role's row, then its holders (see LockRoles).
    auto role = tx.SelectOne<Uuid>(
        s.ctx, "SELECT id FROM roles WHERE id = $1 AND puskesmas_id = $2 AND is_system = false FOR UPDATE", id,
        s.puskesmas_id);
    if (!role) return Fail(role.error().Wrap("failed to lock role"));
    if (!*role) return {};
    // The holders are found through the role's links, so they are collected while the role still
    // exists.
    auto holders = LockHolders(s.ctx, tx, id);
    if (!holders) return Fail(holders.error());
    // A failure here returns before the deletion, and the role stays.
    if (auto ended = end_sessions(*holders); !ended) return ended;
    auto n = tx.Exec(s.ctx, kDelete, id, s.puskesmas_id);
    if (!n) return Fail(n.error().Wrap("failed to delete role"));
    found = *n > 0;
    return {};
  });
  // The steps inside have already added their messages, so the error is passed on as it is.
  if (!done) return std::unexpected(done.error());
  return found;
}

Expected<std::vector<Permission>> RoleRepository::ListPermissions(const platform::Context& ctx) const {
  // Takes no scope, because permissions carry no centre: the list is the same for all.
  return Wrapped(
      pool_->Select<Permission>(ctx, "SELECT " + db::Columns<Permission>() + " FROM permissions ORDER BY module, code"),
      "failed to get all permissions");
}

}  // namespace area::role
