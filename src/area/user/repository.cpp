/*
 * Reads and writes staff accounts in PostgreSQL, with their role links kept in user_roles beside
 * the users row. Reads go straight to the pool, while Create, Update and Delete run in one
 * transaction whose helpers lock, check and link. An Expected error rolls the transaction back; a
 * refusal is no error, so the lambda stores it in a Written variable outside itself and returns
 * before writing. Create and Update lock role rows before they write or lock the account's row,
 * and a change must keep that order or two transactions can wait for each other.
 */
#include "area/user/repository.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "area/role/face.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::user {

namespace db = platform::db;
using platform::Actor;
using platform::Expected;
using platform::Fail;
using platform::Scope;
using platform::Uuid;
using platform::Wrapped;

namespace {

// created_at and updated_at are left out because the database fills them and RETURNING reads them
// back. avatar_url is not stored at creation either; only kUpdate writes it.
constexpr auto kInsert =
    db::ColumnsOnly<User>({"id", "puskesmas_id", "username", "email", "password_hash", "full_name", "nip", "nik",
                           "phone", "sip_number", "str_number", "specialization", "status", "created_by"});
// The profile and status; the name, the secret and the login bookkeeping stay.
constexpr auto kUpdate = db::ColumnsOnly<User>({"email", "full_name", "nip", "nik", "phone", "avatar_url", "sip_number",
                                                "str_number", "specialization", "status", "updated_by"});
// What the doctor list shows.
constexpr auto kProfile =
    db::ColumnsOnly<User>({"id", "puskesmas_id", "username", "email", "full_name", "nip", "nik", "phone", "avatar_url",
                           "sip_number", "str_number", "specialization", "status", "created_at", "updated_at"});

// Replaces the account's role links inside the transaction.
Expected<void> LinkRoles(const Actor& a, db::Tx& tx, const Uuid& user_id, const std::vector<Uuid>& role_ids) {
  // Clearing first makes role_ids the whole new set: with A and B held and B and C given, both old
  // links go and B and C are inserted, B now with this actor as assigned_by. An empty list would
  // leave the account without roles, which is why Update calls this only for a list that is not
  // empty.
  if (auto d = tx.Exec(a.ctx, "DELETE FROM user_roles WHERE user_id = $1", user_id); !d)
    return Fail(d.error().Wrap("failed to delete existing roles"));
  for (const auto& role_id : role_ids) {
    auto ins = tx.Exec(a.ctx, "INSERT INTO user_roles (user_id, role_id, assigned_by) VALUES ($1, $2, $3)", user_id,
                       role_id, a.user_id);
    if (!ins) return Fail(ins.error().Wrap("failed to assign role"));
  }
  return {};
}

// Whether every id names a role of the centre or a system role; the roles
// found are held (FOR SHARE) until the transaction ends, so none of them is
// deleted before the links to it are written (in the order of their ids,
// before any account's row: see role::LockRoles).
Expected<bool> RolesAssignable(const platform::Scope& s, const db::Querier& q, const std::vector<Uuid>& role_ids) {
  // The query returns a role once however often its id is given, so the ids are made distinct
  // before the counts are compared. [A, A, B] becomes two ids and matches two rows; compared with
  // three it would be refused.
  std::vector<Uuid> distinct = role_ids;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // No ids means nothing to refuse, and the query is saved.
  if (distinct.empty()) return true;
  auto found =
      q.Select<Uuid>(s.ctx,
                     "SELECT id FROM roles WHERE id = ANY($1::uuid[]) AND (puskesmas_id = $2 OR is_system = true)"
                     " ORDER BY id FOR SHARE",
                     distinct, s.puskesmas_id);
  if (!found) return Fail(found.error().Wrap("failed to check roles"));
  // Fewer rows than ids means that some id is unknown or belongs to another centre; the caller is
  // not told which one.
  return found->size() == distinct.size();
}

}  // namespace

UserRepository::UserRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

// The id breaks ties between roles of the same code, so the order is the same on each read.
// user.roles is replaced only after the query succeeded.
Expected<void> UserRepository::LoadRoles(const platform::Context& ctx, User& user) const {
  auto roles = pool_->Select<role::Role>(ctx,
                                         "SELECT " + db::Columns(db::AllColumns<role::Role>(), "r") +
                                             " FROM roles r JOIN user_roles ur ON ur.role_id = r.id "
                                             "WHERE ur.user_id = $1 ORDER BY r.code ASC, r.id ASC",
                                         user.id);
  if (!roles) return Fail(roles.error().Wrap("failed to get user roles"));
  user.roles = std::move(*roles);
  return {};
}

Expected<std::pair<std::vector<User>, int64_t>> UserRepository::List(const Scope& s, const ListFilter& filter,
                                                                     int64_t limit, int64_t offset) const {
  // Add stores a value and gives back the placeholder for it, so the text and the values grow
  // together. With every filter set, the centre is $1, the search $2, the status $3, the role $4,
  // and the limit and offset come last as $5 and $6.
  db::Args args;
  std::string where = " WHERE u.deleted_at IS NULL AND u.puskesmas_id = " + args.Add(s.puskesmas_id);
  if (!filter.search.empty()) {
    // One bound value serves all four columns, so its placeholder is reused instead of adding the
    // text four times.
    std::string n = args.Add("%" + filter.search + "%");
    where += " AND (u.full_name ILIKE " + n + " OR u.username ILIKE " + n + " OR u.email ILIKE " + n +
             " OR u.nip ILIKE " + n + ")";
  }
  if (!filter.status.empty()) where += " AND u.status = " + args.Add(filter.status);
  // EXISTS keeps one row for an account whatever its number of roles, so neither the count nor the
  // page is inflated as a join could do.
  if (auto role = Uuid::Parse(filter.role_id))
    where +=
        " AND EXISTS (SELECT 1 FROM user_roles ur WHERE ur.user_id = u.id AND ur.role_id = " + args.Add(*role) + ")";

  // Counted before LIMIT and OFFSET join args, so the values sent are just those that the WHERE
  // text names. Page and count share that text and therefore the same filters.
  auto total = pool_->SelectOne<int64_t>(s.ctx, "SELECT COUNT(*) FROM users u" + where, args);
  if (!total) return Fail(total.error().Wrap("failed to count users"));

  // A column name cannot be a bound parameter, so sort_by picks one of these pairs instead of
  // being put into the statement.
  std::string sql = "SELECT " + db::Columns(db::AllColumns<User>(), "u") + " FROM users u" + where + " ORDER BY " +
                    db::OrderBy({{"username", "u.username"},
                                 {"full_name", "u.full_name"},
                                 {"email", "u.email"},
                                 {"status", "u.status"},
                                 {"created_at", "u.created_at"}},
                                filter.sort_by, "created_at", filter.sort_order, false);
  sql += " LIMIT " + args.Add(limit);
  sql += " OFFSET " + args.Add(offset);
  auto users = pool_->Select<User>(s.ctx, sql, args);
  if (!users) return Fail(users.error().Wrap("failed to list users"));
  // Each account costs one more query: a page of 20 takes 22, with the count and the page itself.
  // One failed role read fails the whole list, so no account is shown with roles missing.
  for (auto& u : *users)
    if (auto loaded = LoadRoles(s.ctx, u); !loaded) return std::unexpected(loaded.error());
  return std::make_pair(std::move(*users), total->value_or(0));
}

// An account that is deleted or belongs to another centre gives an empty optional, not an error.
// When the roles cannot be read the result is an error, so a caller never takes a record with
// unread roles for one without roles.
Expected<std::optional<User>> UserRepository::Find(const Scope& s, const Uuid& id) const {
  auto user = pool_->SelectOne<User>(
      s.ctx, "SELECT " + db::Columns<User>() + " FROM users WHERE id = $1 AND puskesmas_id = $2 AND deleted_at IS NULL",
      id, s.puskesmas_id);
  if (!user) return Fail(user.error().Wrap("failed to find user by ID"));
  if (*user)
    if (auto loaded = LoadRoles(s.ctx, **user); !loaded) return std::unexpected(loaded.error());
  return user;
}

// The joins are inner, so an account without a matching role link is left out, and a code nobody
// holds gives an empty list. Members outside kProfile, the password hash among them, are not
// filled from the database.
Expected<std::vector<User>> UserRepository::FindByRoleCode(const Scope& s, const std::string& role_code) const {
  return Wrapped(pool_->Select<User>(s.ctx,
                                     "SELECT " + db::Columns(kProfile, "u") +
                                         " FROM users u JOIN user_roles ur ON ur.user_id = u.id "
                                         "JOIN roles r ON r.id = ur.role_id "
                                         "WHERE u.puskesmas_id = $1 AND r.code = $2 AND u.deleted_at IS NULL "
                                         "ORDER BY u.full_name ASC",
                                     s.puskesmas_id, role_code),
                 "failed to find users by role code");
}

// Sets the id, centre and creator in the caller's record before the transaction starts, so u is
// changed even when the result is a refusal. The service reads u.id afterwards to fetch the stored
// account.
Expected<UserRepository::Written> UserRepository::Create(const Actor& a, User& u,
                                                         const std::vector<Uuid>& role_ids) const {
  // Chosen outside the lambda, so a second run of it inserts the same id.
  if (u.id.IsNil()) u.id = Uuid::New();
  u.puskesmas_id = a.puskesmas_id;
  u.created_by = a.user_id;
  Written out = Written::kDone;
  auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    // The lambda may run more than once, and a refusal left from an earlier run must not outlive a
    // later one that succeeds.
    out = Written::kDone;
    // Checked before the insert, so the role rows are held before the account's row exists and a
    // refusal finds nothing to undo.
    auto assignable = RolesAssignable(a, tx, role_ids);
    if (!assignable) return Fail(assignable.error());
    if (!*assignable) {
      out = Written::kRoleNotAssignable;
      return {};
    }
    db::Args args;
    std::string sql = "INSERT INTO users " + db::InsertList(args, u, kInsert) + " RETURNING created_at, updated_at";
    // A username or e-mail address taken meanwhile shows up here as a unique index error; the
    // service turns it into a conflict by the name of the index.
    if (auto row = db::WriteReturning(tx, a.ctx, u, "failed to create user", sql, args); !row) return row;
    // The links carry the id of the row just inserted, so they come after it; if one fails, the
    // account is rolled back with them.
    return LinkRoles(a, tx, u.id, role_ids);
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

namespace {

// The centre's account row, read under its lock for the rest of the
// transaction.
const std::string kLockUser = "SELECT " + db::Columns<User>() +
                              " FROM users WHERE id = $1 AND puskesmas_id = $2 AND deleted_at IS NULL FOR UPDATE";

// Asks may_manage with the codes the account (its row locked) holds now.
Expected<UserRepository::Written> Managed(const Actor& a, db::Tx& tx, const Uuid& id,
                                          const UserRepository::MayManage& may_manage) {
  // Two roles may carry the same permission, hence DISTINCT. An account without roles hands
  // may_manage an empty list. Update replaces role links only under this same row lock, so it
  // cannot change them between this question and the write.
  auto codes = tx.Select<std::string>(a.ctx,
                                      "SELECT DISTINCT p.code FROM user_roles ur "
                                      "JOIN role_permissions rp ON rp.role_id = ur.role_id "
                                      "JOIN permissions p ON p.id = rp.permission_id "
                                      "WHERE ur.user_id = $1 ORDER BY p.code",
                                      id);
  if (!codes) return Fail(codes.error().Wrap("failed to get user permissions"));
  return may_manage(*codes) ? UserRepository::Written::kDone : UserRepository::Written::kRefused;
}

// Locks the centre's account row for the rest of the transaction and asks
// may_manage with the codes the account holds now.
Expected<UserRepository::Written> LockForManaging(const Actor& a, db::Tx& tx, const Uuid& id,
                                                  const UserRepository::MayManage& may_manage) {
  // The lock comes before the codes are read; the other way round, the answer could rest on roles
  // replaced before the write.
  auto row = tx.SelectOne<User>(a.ctx, kLockUser, id, a.puskesmas_id);
  if (!row) return Fail(row.error().Wrap("failed to lock user"));
  // may_manage is not asked about an account that is not there.
  if (!*row) return UserRepository::Written::kNotFound;
  return Managed(a, tx, id, may_manage);
}

}  // namespace

namespace {

// The roles the account links to, by id, read on q.
Expected<std::vector<Uuid>> RoleIdsOf(const platform::Context& ctx, const db::Querier& q, const Uuid& id) {
  // Update calls this twice in a round, before the account's row lock and under it, and compares
  // the two answers.
  return Wrapped(q.Select<Uuid>(ctx, "SELECT role_id FROM user_roles WHERE user_id = $1 ORDER BY role_id", id),
                 "failed to get user roles");
}

// The ids of want that have is not.
std::vector<Uuid> Added(const std::vector<Uuid>& is, const std::vector<Uuid>& want) {
  // Keeps the order of want and drops its repeats: is {A, B} and want {B, C, C} give {C}. Both
  // lists are searched linearly, which suits the few roles of an account.
  std::vector<Uuid> out;
  for (const auto& id : want)
    if (std::ranges::find(is, id) == is.end() && std::ranges::find(out, id) == out.end()) out.push_back(id);
  return out;
}

}  // namespace

// Works in rounds, each its own transaction: read the role links, lock those roles and the given
// ones, lock the account's row, read the links again. If a role turned up that is not locked, the
// round writes nothing and the next one starts afresh; otherwise the checks, the write, the links
// and the end of the sessions follow.
Expected<UserRepository::Written> UserRepository::Update(const Actor& a, User& u, const Apply& apply,
                                                         const std::vector<Uuid>& role_ids, const MayManage& may_manage,
                                                         const EndsSessions& ends_sessions,
                                                         const EndSessions& end_sessions) const {
  Written out = Written::kNotFound;
  // The roles are locked before the account's row, so the roles it holds are
  // read first unlocked; a change of them that commits before the row's lock
  // is taken leaves a role unlocked, and the transaction starts again.
  constexpr int kRounds = 8;
  for (int round = 0;; ++round) {
    bool moved = false;
    auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
      // Both results start over with each run. kNotFound stays if the change lambda below is never
      // reached, which is how a missing row is reported.
      out = Written::kNotFound;
      moved = false;
      auto had = RoleIdsOf(a.ctx, tx, u.id);
      if (!had) return Fail(had.error());
      std::vector<Uuid> touched = *had;
      touched.insert(touched.end(), role_ids.begin(), role_ids.end());
      if (auto held = role::LockRoles(a.ctx, tx, touched); !held) return Fail(held.error());
      std::vector<Uuid> holds;  // the account's roles under its lock
      bool ends = false;
      // The first lambda changes the locked row and returns false to write nothing; the second
      // builds the statement for the changed row.
      auto stored = db::LockedUpdate<User>(
          tx, a.ctx, {"failed to lock user", kLockUser, u.id, a.puskesmas_id},
          [&](User& row) -> Expected<bool> {
            auto now = RoleIdsOf(a.ctx, tx, row.id);
            if (!now) return Fail(now.error());
            holds = std::move(*now);
            // Only a role that is not locked matters. With A held and B given, A and B are locked:
            // finding {A, C} now yields C and a new round, while finding no roles at all yields
            // nothing and the update goes on.
            if (!Added(touched, holds).empty()) {
              // Locking the missing role here would take a role after an account and turn the lock
              // order round. Leaving ends the transaction and frees its locks before the next
              // round.
              moved = true;
              return false;
            }
            auto managed = Managed(a, tx, row.id, may_manage);
            if (!managed) return Fail(managed.error());
            out = *managed;
            if (out != Written::kDone) return false;
            if (!role_ids.empty()) {
              // Adds the check of the centre to the locking done above. Its row locks fall on
              // roles this transaction already holds, so the order of roles before account stands.
              auto assignable = RolesAssignable(a, tx, role_ids);
              if (!assignable) return Fail(assignable.error());
              if (!*assignable) {
                out = Written::kRoleNotAssignable;
                return false;
              }
              // The roles added to what the account holds now: the caller
              // must hold their permissions.
              if (auto added = Added(holds, role_ids); !added.empty()) {
                // Read on the transaction, not through PermissionCodesOfRoles, which uses the
                // pool. With A and B held and B and C given, only the codes of C are asked for.
                auto codes = tx.Select<std::string>(a.ctx,
                                                    "SELECT DISTINCT p.code FROM permissions p "
                                                    "JOIN role_permissions rp ON rp.permission_id = p.id "
                                                    "WHERE rp.role_id = ANY($1::uuid[]) ORDER BY p.code",
                                                    added);
                if (!codes) return Fail(codes.error().Wrap("failed to get permissions of roles"));
                if (!may_manage(*codes)) {
                  out = Written::kRefused;
                  return false;
                }
              }
            }
            // Must come before apply, while row still has its stored values. An empty
            // std::function throws when called, so it is tested first and counts as no.
            ends = ends_sessions && ends_sessions(row, holds);
            // The roles the row carries are the caller's read, not columns.
            row.roles = u.roles;  // copied: a run again needs them too
            apply(row);
            // Set after apply, so the actor stands whatever apply did to the row.
            row.updated_by = a.user_id;
            return true;
          },
          [&](db::Args& args, const User& row) {
            // kUpdate has no updated_at, since the database's clock sets it and RETURNING brings
            // it back into the row.
            return "UPDATE users SET " + db::Assignments(args, row, kUpdate) +
                   ", updated_at = NOW() WHERE id = " + args.Add(row.id) +
                   " AND puskesmas_id = " + args.Add(a.puskesmas_id) + " AND deleted_at IS NULL RETURNING updated_at";
          },
          "failed to update user");
      if (!stored) return Fail(stored.error());
      // Nothing was written: the account is missing, its roles moved, or the change was refused.
      // out and moved tell which.
      if (!*stored) return {};
      // The id stays the same and the roles were copied from u, so a further run still starts from
      // what it needs.
      u = std::move(**stored);
      if (!role_ids.empty()) {
        if (auto linked = LinkRoles(a, tx, u.id, role_ids); !linked) return linked;
      }
      // Comes after the links so that a failure in the writes above leaves the sessions alone.
      return ends && end_sessions ? end_sessions(u.id) : Expected<void>();
    });
    // A real error ends the loop at once; only moved roles lead to another round.
    if (!done) return std::unexpected(done.error());
    if (!moved) return out;
    // round counts from 0, so the eighth round is number 7, and 7 + 1 == kRounds gives up instead
    // of looping for ever.
    if (round + 1 == kRounds) return Fail("failed to update user: its roles kept changing");
  }
}

// Only the users row is marked; its links in user_roles stay. The lambda needs no reset of out,
// because a run that gets past the error check assigns it.
Expected<UserRepository::Written> UserRepository::Delete(const Actor& a, const Uuid& id, const MayManage& may_manage,
                                                         const EndSessions& end_sessions) const {
  Written out = Written::kNotFound;
  auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    auto managed = LockForManaging(a, tx, id, may_manage);
    if (!managed) return std::unexpected(managed.error());
    out = *managed;
    if (out != Written::kDone) return {};
    // The row count is not looked at: the row was found under its lock with these same conditions,
    // so it still matches.
    auto n = tx.Exec(a.ctx,
                     "UPDATE users SET deleted_at = NOW(), updated_by = $3, updated_at = NOW() "
                     "WHERE id = $1 AND puskesmas_id = $2 AND deleted_at IS NULL",
                     id, a.puskesmas_id, a.user_id);
    if (!n) return Fail(n.error().Wrap("failed to delete user"));
    return end_sessions ? end_sessions(id) : Expected<void>();
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Deleted accounts do not count, so their usernames can be given again. The answer can be out of
// date by the time of the insert, where the unique index decides.
Expected<bool> UserRepository::ExistsUsername(const platform::Context& ctx, const std::string& username) const {
  auto found = pool_->SelectOne<bool>(
      ctx, "SELECT EXISTS(SELECT 1 FROM users WHERE username = $1 AND deleted_at IS NULL)", username);
  if (!found) return Fail(found.error().Wrap("failed to check username"));
  return found->value_or(false);
}

// Does not leave out the account being edited: asked for its own current address, it says true.
// The service therefore asks only about an address that differs from the stored one.
Expected<bool> UserRepository::ExistsEmail(const platform::Context& ctx, const std::string& email) const {
  auto found =
      pool_->SelectOne<bool>(ctx, "SELECT EXISTS(SELECT 1 FROM users WHERE email = $1 AND deleted_at IS NULL)", email);
  if (!found) return Fail(found.error().Wrap("failed to check email"));
  return found->value_or(false);
}

// On the pool there is no surrounding transaction to keep the role locks, so this is only an early
// answer; Create and Update check again inside theirs.
Expected<bool> UserRepository::AllRolesAssignable(const Scope& s, const std::vector<Uuid>& role_ids) const {
  return RolesAssignable(s, *pool_, role_ids);
}

Expected<std::vector<std::string>> UserRepository::PermissionCodesOfRoles(const platform::Context& ctx,
                                                                          const std::vector<Uuid>& role_ids) const {
  // Without ids there can be no codes, so an account without roles costs no query here.
  if (role_ids.empty()) return std::vector<std::string>();
  return Wrapped(pool_->Select<std::string>(ctx,
                                            "SELECT DISTINCT p.code FROM permissions p "
                                            "JOIN role_permissions rp ON rp.permission_id = p.id "
                                            "WHERE rp.role_id = ANY($1::uuid[]) ORDER BY p.code",
                                            role_ids),
                 "failed to get permissions of roles");
}

}  // namespace area::user
