/*
 * Keeps staff accounts in users and their role links in user_roles. Lookups turn rows into
 * model::User; FindByID and List then fetch roles through GetUserRoles with further statements,
 * while the other lookups leave them out. Deleting only sets deleted_at, and the reads and updates
 * of users skip rows where it is set. AssignRoles is the one method here that groups its
 * statements in a transaction.
 */
#include "repository/user_repository.hpp"

#include <cctype>

#include "platform/db/db.hpp"

namespace repository {

namespace db = platform::db;
using platform::Context;
using platform::Expected;
using platform::Fail;
using platform::Uuid;

namespace {

// The 24 columns of users, in the order every full read selects them.
constexpr const char* kUserColumns =
    "id, puskesmas_id, username, email, password_hash, full_name, nip, nik, phone, avatar_url, sip_number, "
    "str_number, specialization, status, email_verified_at, last_login_at, password_changed_at, "
    "failed_login_attempts, locked_until, deleted_at, created_at, updated_at, created_by, updated_by";

// The same with the alias u.
constexpr const char* kUserColumnsU =
    "u.id, u.puskesmas_id, u.username, u.email, u.password_hash, u.full_name, u.nip, u.nik, u.phone, "
    "u.avatar_url, u.sip_number, u.str_number, u.specialization, u.status, u.email_verified_at, "
    "u.last_login_at, u.password_changed_at, u.failed_login_attempts, u.locked_until, u.deleted_at, "
    "u.created_at, u.updated_at, u.created_by, u.updated_by";

// Accepted sort keys of the user list and their columns.
constexpr std::pair<std::string_view, std::string_view> kUserSortColumns[] = {
    {"username", "u.username"}, {"full_name", "u.full_name"},   {"email", "u.email"},
    {"status", "u.status"},     {"created_at", "u.created_at"},
};

// A column name in ORDER BY cannot be a bound parameter, so the requested key is only compared
// with the table and the fixed column text goes into the SQL. An empty or unknown key sorts by
// creation time, and so does "Email", because the match is case-sensitive.
std::string_view SortColumn(std::string_view key) {
  for (const auto& [k, col] : kUserSortColumns)
    if (k == key) return col;
  return "u.created_at";
}

// Works on its own copy of the text. "asc" and "Asc" sort ascending; anything else, including
// empty text, sorts descending.
bool Ascending(std::string order) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes, hence the cast to unsigned char.
  for (char& c : order) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return order == "ASC";
}

// The statement gave no row where one was expected.
const char* kNoRows = "no rows in result set";

// Every row as a user; the first unreadable column fails.
Expected<std::vector<model::User>> ScanUsers(const db::Rows& rows) {
  std::vector<model::User> users;
  users.reserve(rows.size());
  // The mapping from result columns to fields is worked out once and reused for each row. Queries
  // may select fewer columns than kUserColumns; fields without a column keep the value of a new
  // User.
  auto cols = db::detail::PlanColumns<model::User>(rows);
  for (size_t i = 0; i < rows.size(); ++i) {
    model::User u;
    std::string err;
    // Users already read are discarded with the error, so callers get the full result or none of
    // it.
    if (!db::detail::ScanRecord(rows[i], cols, u, &err)) return Fail(platform::Error(err).Wrap("failed to scan user"));
    users.push_back(std::move(u));
  }
  return users;
}

}  // namespace

UserRepository::UserRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<std::optional<model::User>> UserRepository::FindByID(const Context& ctx, const Uuid& id) const {
  auto user = pool_->SelectOne<model::User>(
      ctx, platform::Cat("SELECT ", kUserColumns, " FROM users WHERE id = $1 AND deleted_at IS NULL"), id);
  if (!user) return Fail(user.error().Wrap("failed to find user by ID"));
  // No match is a success with an empty optional; returning here also saves the role query.
  if (!*user) return std::optional<model::User>();
  auto roles = GetUserRoles(ctx, id);
  if (!roles) return std::unexpected(roles.error());
  (*user)->roles = std::move(*roles);
  return user;
}

// The search is not limited to a centre. The record carries password_hash, failed_login_attempts
// and locked_until, since the full column list is read.
Expected<std::optional<model::User>> UserRepository::FindByUsername(const Context& ctx,
                                                                    const std::string& username) const {
  auto user = pool_->SelectOne<model::User>(
      ctx, platform::Cat("SELECT ", kUserColumns, " FROM users WHERE username = $1 AND deleted_at IS NULL"), username);
  if (!user) return Fail(user.error().Wrap("failed to find user by username"));
  return user;
}

Expected<std::optional<model::User>> UserRepository::FindByEmail(const Context& ctx, const std::string& email) const {
  auto user = pool_->SelectOne<model::User>(
      ctx, platform::Cat("SELECT ", kUserColumns, " FROM users WHERE email = $1 AND deleted_at IS NULL"), email);
  if (!user) return Fail(user.error().Wrap("failed to find user by email"));
  return user;
}

// The filter text is built once and used for both the count and the page, so the total follows the
// same conditions. Placeholders are numbered in the order of the Add calls: with Search "ani", a
// Status and no role, $1 is the centre, $2 "%ani%", $3 the status, $4 the limit and $5 the offset.
Expected<std::pair<std::vector<model::User>, int64_t>> UserRepository::List(const Context& ctx,
                                                                            const ListParams& p) const {
  db::Args args;
  std::string where = "u.deleted_at IS NULL AND u.puskesmas_id = " + args.Add(p.PuskesmasID);
  if (!p.Search.empty()) {
    // One bound value serves all four comparisons. ILIKE ignores case, and a NULL nip merely fails
    // to match without hiding a hit in another column.
    std::string n = args.Add("%" + p.Search + "%");
    where += platform::Cat(" AND (u.full_name ILIKE ", n, " OR u.username ILIKE ", n, " OR u.email ILIKE ", n,
                           " OR u.nip ILIKE ", n, ")");
  }
  if (!p.Status.empty()) where += " AND u.status = " + args.Add(p.Status);
  // EXISTS keeps one row per user, where a join could repeat users; COUNT(*) and LIMIT thus count
  // users, not links.
  if (!p.RoleID.IsNil())
    where +=
        " AND EXISTS (SELECT 1 FROM user_roles ur WHERE ur.user_id = u.id AND ur.role_id = " + args.Add(p.RoleID) + ")";

  // Must run before the limit and offset are added to args, because the count statement has no
  // placeholders for them and PostgreSQL rejects surplus parameters. Count and page are separate
  // statements, so a concurrent change can make them differ slightly.
  auto count = pool_->QueryRow(ctx, "SELECT COUNT(*) FROM users u WHERE " + where, args);
  if (!count) return Fail(count.error().Wrap("failed to count users"));
  int64_t total = *count ? (*count)->Get<int64_t>(0) : 0;

  std::string sql = platform::Cat("SELECT ", kUserColumnsU, " FROM users u WHERE ", where, " ORDER BY ",
                                  SortColumn(p.SortBy), Ascending(p.SortOrder) ? " ASC" : " DESC");
  // ListParams defaults Limit to 0, which gives an empty page along with the real total; the
  // caller has to set a page size.
  sql += " LIMIT " + args.Add(p.Limit);
  sql += " OFFSET " + args.Add(p.Offset);
  auto rows = pool_->Query(ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list users"));
  auto users = ScanUsers(*rows);
  if (!users) return std::unexpected(users.error());
  // Each user costs one more query: a page of 20 takes 22 statements, counting the total and the
  // page itself. A single failed role lookup fails the whole list.
  for (auto& u : *users) {
    auto roles = GetUserRoles(ctx, u.id);
    if (!roles) return std::unexpected(roles.error());
    u.roles = std::move(*roles);
  }
  return std::make_pair(std::move(*users), total);
}

// The joins give one row per matching link. password_hash, the login and lock fields and the
// created_by and updated_by columns are not selected, so the returned users hold defaults there
// and do not stand for the full stored record.
Expected<std::vector<model::User>> UserRepository::FindUsersByRoleCode(const Context& ctx, const Uuid& puskesmas_id,
                                                                       const std::string& role_code) const {
  auto rows = pool_->Query(ctx,
                           "SELECT u.id, u.puskesmas_id, u.username, u.email, u.full_name, u.nip, u.nik, u.phone, "
                           "u.avatar_url, u.sip_number, u.str_number, u.specialization, u.status, u.created_at, "
                           "u.updated_at "
                           "FROM users u "
                           "JOIN user_roles ur ON ur.user_id = u.id "
                           "JOIN roles r ON r.id = ur.role_id "
                           "WHERE u.puskesmas_id = $1 AND r.code = $2 AND u.deleted_at IS NULL "
                           "ORDER BY u.full_name ASC",
                           puskesmas_id, role_code);
  if (!rows) return Fail(rows.error().Wrap("failed to find users by role code"));
  return ScanUsers(*rows);
}

// password_hash is stored as passed in, so hashing is the caller's part. avatar_url is not among
// the inserted columns; Update writes it. A generated id stays in the record even if the insert
// fails.
Expected<void> UserRepository::Create(const Context& ctx, model::User& u) const {
  if (u.id.IsNil()) u.id = Uuid::New();
  auto row = pool_->QueryRow(ctx,
                             "INSERT INTO users (id, puskesmas_id, username, email, password_hash, full_name, nip, "
                             "nik, phone, sip_number, str_number, specialization, status, created_by) "
                             "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) "
                             "RETURNING created_at, updated_at",
                             u.id, u.puskesmas_id, u.username, u.email, u.password_hash, u.full_name, u.nip, u.nik,
                             u.phone, u.sip_number, u.str_number, u.specialization, u.status, u.created_by);
  if (!row) return Fail(row.error().Wrap("failed to create user"));
  if (!*row) return Fail(platform::Error(kNoRows).Wrap("failed to create user"));
  if (auto s = (*row)->Scan(u.created_at, u.updated_at); !s) return Fail(s.error().Wrap("failed to create user"));
  return {};
}

// Overwrites all listed columns with what the record holds, so start from a loaded user: a field
// left blank replaces the stored value. Changes to username, puskesmas_id or password_hash in the
// record are not written.
Expected<void> UserRepository::Update(const Context& ctx, model::User& u) const {
  auto row = pool_->QueryRow(ctx,
                             "UPDATE users SET email = $2, full_name = $3, nip = $4, nik = $5, phone = $6, "
                             "avatar_url = $7, sip_number = $8, str_number = $9, specialization = $10, "
                             "status = $11, updated_by = $12, updated_at = NOW() "
                             "WHERE id = $1 AND deleted_at IS NULL RETURNING updated_at",
                             u.id, u.email, u.full_name, u.nip, u.nik, u.phone, u.avatar_url, u.sip_number,
                             u.str_number, u.specialization, u.status, u.updated_by);
  if (!row) return Fail(row.error().Wrap("failed to update user"));
  // An unknown or deleted id ends up here, since the WHERE clause then matches nothing and
  // RETURNING yields no row.
  if (!*row) return Fail(platform::Error(kNoRows).Wrap("failed to update user"));
  if (auto s = (*row)->Scan(u.updated_at); !s) return Fail(s.error().Wrap("failed to update user"));
  return {};
}

// The deleted_at condition makes a second delete match no row, so it fails and the first deletion
// time is kept. The links in user_roles are not touched.
Expected<void> UserRepository::Delete(const Context& ctx, const Uuid& id, const Uuid& deleted_by) const {
  auto n = pool_->Exec(ctx,
                       "UPDATE users SET deleted_at = NOW(), updated_by = $2, updated_at = NOW() "
                       "WHERE id = $1 AND deleted_at IS NULL",
                       id, deleted_by);
  if (!n) return Fail(n.error().Wrap("failed to delete user"));
  if (*n == 0) return Fail("user not found");
  return {};
}

// Expects a finished hash, not the plain password. The failure counter and locked_until stay as
// they are.
Expected<void> UserRepository::UpdatePassword(const Context& ctx, const Uuid& id,
                                              const std::string& password_hash) const {
  auto n = pool_->Exec(ctx,
                       "UPDATE users SET password_hash = $2, password_changed_at = NOW(), updated_at = NOW() "
                       "WHERE id = $1 AND deleted_at IS NULL",
                       id, password_hash);
  if (!n) return Fail(n.error().Wrap("failed to update password"));
  if (*n == 0) return Fail("user not found");
  return {};
}

// The number of affected rows is not checked, so an unknown or deleted id still succeeds.
// updated_at is left alone, which keeps logins from looking like profile edits.
Expected<void> UserRepository::UpdateLastLogin(const Context& ctx, const Uuid& id) const {
  auto n = pool_->Exec(ctx,
                       "UPDATE users SET last_login_at = NOW(), failed_login_attempts = 0 "
                       "WHERE id = $1 AND deleted_at IS NULL",
                       id);
  if (!n) return std::unexpected(n.error());
  return {};
}

// Adding in SQL keeps concurrent failures from being lost: two at once on a count of 2 give 4,
// where reading and writing back could give 3. No limit is compared here; locking takes a separate
// LockUser call.
Expected<void> UserRepository::IncrementFailedLogin(const Context& ctx, const Uuid& id) const {
  auto n = pool_->Exec(ctx,
                       "UPDATE users SET failed_login_attempts = failed_login_attempts + 1 "
                       "WHERE id = $1 AND deleted_at IS NULL",
                       id);
  if (!n) return std::unexpected(n.error());
  return {};
}

// Replaces any earlier lock time, even a later one, and leaves the failure counter unchanged.
Expected<void> UserRepository::LockUser(const Context& ctx, const Uuid& id, const platform::Time& until) const {
  auto n = pool_->Exec(ctx, "UPDATE users SET locked_until = $2 WHERE id = $1 AND deleted_at IS NULL", id, until);
  if (!n) return std::unexpected(n.error());
  return {};
}

// Clears the old links and inserts the given ones. With roles A and B stored and B and C passed,
// both old links go and B is inserted anew, now carrying the new assigned_by. An empty list leaves
// the user without roles.
Expected<void> UserRepository::AssignRoles(const Context& ctx, const Uuid& user_id, const std::vector<Uuid>& role_ids,
                                           const Uuid& assigned_by) const {
  auto tx = pool_->Begin(ctx);
  if (!tx) return Fail(tx.error().Wrap("failed to begin transaction"));
  // The transaction is rolled back when tx goes out of scope uncommitted.
  if (auto d = tx->Exec(ctx, "DELETE FROM user_roles WHERE user_id = $1", user_id); !d)
    return Fail(d.error().Wrap("failed to delete existing roles"));
  // These statements must go through tx, not pool_, to belong to the transaction; returning on a
  // failed insert then brings the deleted links back.
  for (const auto& role_id : role_ids) {
    auto ins = tx->Exec(ctx, "INSERT INTO user_roles (user_id, role_id, assigned_by) VALUES ($1, $2, $3)", user_id,
                        role_id, assigned_by);
    if (!ins) return Fail(ins.error().Wrap("failed to assign role"));
  }
  if (auto c = tx->Commit(ctx); !c) return Fail(c.error().Wrap("failed to commit transaction"));
  return {};
}

// Checks across all centres but ignores deleted accounts, so a deleted user's name counts as free.
// The answer holds only for that moment; another request may take the name before Create runs.
Expected<bool> UserRepository::ExistsByUsername(const Context& ctx, const std::string& username) const {
  auto row =
      pool_->QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM users WHERE username = $1 AND deleted_at IS NULL)", username);
  if (!row) return std::unexpected(row.error());
  return *row && (*row)->Get<bool>(0);
}

Expected<bool> UserRepository::ExistsByEmail(const Context& ctx, const std::string& email) const {
  auto row = pool_->QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM users WHERE email = $1 AND deleted_at IS NULL)", email);
  if (!row) return std::unexpected(row.error());
  // SELECT EXISTS yields one row; the test on row only guards the access, and a missing row would
  // read as false.
  return *row && (*row)->Get<bool>(0);
}

}  // namespace repository
