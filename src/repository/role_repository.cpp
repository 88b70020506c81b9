// The role and permission operations of UserRepository.
#include <algorithm>

#include "platform/db/db.hpp"
#include "repository/role_repository.hpp"

namespace repository {

namespace db = platform::db;
using platform::Context;
using platform::Expected;
using platform::Fail;
using platform::Uuid;

namespace {

// For queries on roles alone; kRoleColumnsR holds the same columns for joins, and the two must
// stay in step so that both fill the same fields.
constexpr const char* kRoleColumns = "id, puskesmas_id, code, name, description, is_system, created_at, updated_at";
// The r. prefix keeps names such as id unambiguous once another table is joined.
constexpr const char* kRoleColumnsR =
    "r.id, r.puskesmas_id, r.code, r.name, r.description, r.is_system, r.created_at, r.updated_at";
// Needs a query that names the permissions table p.
constexpr const char* kPermissionColumnsP = "p.id, p.code, p.name, p.module, p.description, p.created_at";

// Every row as a T; the first unreadable column fails with "<scan_phrase>: ...".
template <class T>
Expected<std::vector<T>> ScanRows(const db::Rows& rows, const char* scan_phrase) {
  std::vector<T> out;
  out.reserve(rows.size());
  // The column plan is worked out once per result and reused for every row.
  auto cols = db::detail::PlanColumns<T>(rows);
  for (size_t i = 0; i < rows.size(); ++i) {
    // A fresh value per row, so nothing carries over from the row before.
    T v{};
    std::string err;
    // One unreadable row fails the whole call and drops the rows already read, so callers never
    // get a partial list.
    if (!db::detail::ScanRecord(rows[i], cols, v, &err)) return Fail(platform::Error(err).Wrap(scan_phrase));
    out.push_back(std::move(v));
  }
  return out;
}

// Runs the query and reads its rows. The two phrases keep a failed query and an unreadable row
// apart in the error text. No matching rows gives an empty vector, not a failure.
template <class T, class... A>
Expected<std::vector<T>> QueryList(const db::Pool& pool, const Context& ctx, const char* query_phrase,
                                   const char* scan_phrase, std::string_view sql, const A&... args) {
  auto rows = pool.Query(ctx, sql, args...);
  if (!rows) return Fail(rows.error().Wrap(query_phrase));
  return ScanRows<T>(*rows, scan_phrase);
}

}  // namespace

// System roles appear in every centre's list. When a centre's role and a system role share a code,
// the system one comes first, because true sorts before false under DESC; the id settles remaining
// ties, so the order is stable.
Expected<std::vector<model::Role>> UserRepository::GetRolesByPuskesmas(const Context& ctx,
                                                                       const Uuid& puskesmas_id) const {
  return QueryList<model::Role>(*pool_, ctx, "failed to get roles", "failed to scan role",
                                platform::Cat("SELECT ", kRoleColumns,
                                              " FROM roles WHERE puskesmas_id = $1 OR is_system = true "
                                              "ORDER BY code ASC, is_system DESC, id ASC"),
                                puskesmas_id);
}

// Goes through user_roles alone and does not look at the role's centre. A user without roles, or
// an unknown user id, gives an empty list.
Expected<std::vector<model::Role>> UserRepository::GetUserRoles(const Context& ctx, const Uuid& user_id) const {
  return QueryList<model::Role>(*pool_, ctx, "failed to get user roles", "failed to scan role",
                                platform::Cat("SELECT ", kRoleColumnsR,
                                              " FROM roles r JOIN user_roles ur ON ur.role_id = r.id "
                                              "WHERE ur.user_id = $1 ORDER BY r.code ASC, r.id ASC"),
                                user_id);
}

// Follows user to roles to permissions. Two roles granting the same permission would yield it
// twice, which DISTINCT prevents. PostgreSQL then requires the ORDER BY column to be in the select
// list, as p.code is.
Expected<std::vector<model::Permission>> UserRepository::GetUserPermissions(const Context& ctx,
                                                                            const Uuid& user_id) const {
  return QueryList<model::Permission>(*pool_, ctx, "failed to get user permissions", "failed to scan permission",
                                      platform::Cat("SELECT DISTINCT ", kPermissionColumnsP,
                                                    " FROM permissions p "
                                                    "JOIN role_permissions rp ON rp.permission_id = p.id "
                                                    "JOIN user_roles ur ON ur.role_id = rp.role_id "
                                                    "WHERE ur.user_id = $1 ORDER BY p.code ASC"),
                                      user_id);
}

// Role codes come first in the pair and permission codes second, although permissions are read
// first. Errors pass through unwrapped because the two called methods have already added their
// phrases.
Expected<std::pair<std::vector<std::string>, std::vector<std::string>>> UserRepository::GetUserRolesAndPermissions(
    const Context& ctx, const Uuid& user_id) const {
  auto perms = GetUserPermissions(ctx, user_id);
  if (!perms) return std::unexpected(perms.error());
  auto roles = GetUserRoles(ctx, user_id);
  if (!roles) return std::unexpected(roles.error());
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  out.first.reserve(roles->size());
  for (const auto& r : *roles) out.first.push_back(r.code);
  out.second.reserve(perms->size());
  // DISTINCT compares whole rows, so two permissions with different ids but one code both arrive
  // here. Keeping the first of each leaves the codes unique and in query order: a, b, b becomes a,
  // b.
  for (const auto& p : *perms)
    if (std::find(out.second.begin(), out.second.end(), p.code) == out.second.end()) out.second.push_back(p.code);
  return out;
}

// Compares the code exactly, letter case included, and only among rows carrying this puskesmas_id;
// unlike AllRolesAssignable, it has no separate condition for system roles.
Expected<bool> UserRepository::ExistsRoleByCode(const Context& ctx, const Uuid& puskesmas_id,
                                                const std::string& code) const {
  auto row = pool_->QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM roles WHERE puskesmas_id = $1 AND code = $2)",
                             puskesmas_id, code);
  if (!row) return std::unexpected(row.error());
  // The row is tested before it is read, so an empty result means false.
  return *row && (*row)->Get<bool>(0);
}

// Compares the number of distinct ids with the number of matching roles. An id that is unknown, or
// that belongs to another centre and is not a system role, leaves the count short: three ids with
// one foreign give 2 against 3, so false.
Expected<bool> UserRepository::AllRolesAssignable(const Context& ctx, const Uuid& puskesmas_id,
                                                  const std::vector<Uuid>& role_ids) const {
  // The query counts a role once however often its id is listed, so repeats must go first: A, A, B
  // has to be compared as 2, not 3. Sorting comes before unique, which removes only adjacent
  // repeats.
  std::vector<Uuid> distinct = role_ids;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // An empty list holds nothing to refuse, so it passes without a query.
  if (distinct.empty()) return true;
  auto row = pool_->QueryRow(ctx,
                             "SELECT COUNT(*) FROM roles WHERE id = ANY($1::uuid[]) "
                             "AND (puskesmas_id = $2 OR is_system = true)",
                             distinct, puskesmas_id);
  if (!row) return Fail(row.error().Wrap("failed to check roles"));
  // A missing row counts as 0, which cannot equal the size of a non-empty list, so the answer is
  // false.
  int64_t n = *row ? (*row)->Get<int64_t>(0) : 0;
  return n == static_cast<int64_t>(distinct.size());
}

// DISTINCT covers the code alone here, so the codes need no second pass as in
// GetUserRolesAndPermissions.
Expected<std::vector<std::string>> UserRepository::GetPermissionCodesOfRoles(const Context& ctx,
                                                                             const std::vector<Uuid>& role_ids) const {
  if (role_ids.empty()) return std::vector<std::string>();
  auto codes = pool_->Select<std::string>(ctx,
                                          "SELECT DISTINCT p.code FROM permissions p "
                                          "JOIN role_permissions rp ON rp.permission_id = p.id "
                                          "WHERE rp.role_id = ANY($1::uuid[]) ORDER BY p.code",
                                          role_ids);
  if (!codes) return Fail(codes.error().Wrap("failed to get permissions of roles"));
  return codes;
}

// Unknown ids drop out without an error and the codes come back sorted, so the result may be
// shorter than permission_ids and does not line up with it by position.
Expected<std::vector<std::string>> UserRepository::GetPermissionCodes(const Context& ctx,
                                                                      const std::vector<Uuid>& permission_ids) const {
  if (permission_ids.empty()) return std::vector<std::string>();
  auto codes = pool_->Select<std::string>(
      ctx, "SELECT DISTINCT code FROM permissions WHERE id = ANY($1::uuid[]) ORDER BY code", permission_ids);
  if (!codes) return Fail(codes.error().Wrap("failed to get permission codes"));
  return codes;
}

// Reads the role, then its permissions in a second query outside any transaction, so a change
// between the two can show. An absent role returns empty before the second query; a failure to
// read the permissions fails the whole call.
Expected<std::optional<model::Role>> UserRepository::FindRoleByID(const Context& ctx, const Uuid& id) const {
  auto rows = pool_->Query(ctx, platform::Cat("SELECT ", kRoleColumns, " FROM roles WHERE id = $1"), id);
  if (!rows) return Fail(rows.error().Wrap("failed to find role by ID"));
  auto roles = ScanRows<model::Role>(*rows, "failed to find role by ID");
  if (!roles) return std::unexpected(roles.error());
  if (roles->empty()) return std::optional<model::Role>();
  model::Role role = std::move(roles->front());
  auto perms = GetRolePermissions(ctx, role.id);
  if (!perms) return std::unexpected(perms.error());
  role.permissions = std::move(*perms);
  return std::optional<model::Role>(std::move(role));
}

// Sorting by module first keeps each module's permissions together, in the same order as
// GetAllPermissions.
Expected<std::vector<model::Permission>> UserRepository::GetRolePermissions(const Context& ctx,
                                                                            const Uuid& role_id) const {
  return QueryList<model::Permission>(*pool_, ctx, "failed to get role permissions", "failed to scan permission",
                                      platform::Cat("SELECT ", kPermissionColumnsP,
                                                    " FROM permissions p "
                                                    "JOIN role_permissions rp ON rp.permission_id = p.id "
                                                    "WHERE rp.role_id = $1 ORDER BY p.module ASC, p.code ASC"),
                                      role_id);
}

// The id is settled before the insert, so it stays in the caller's record even on failure; the
// times are filled only from the stored row.
Expected<void> UserRepository::CreateRole(const Context& ctx, model::Role& role) const {
  if (role.id.IsNil()) role.id = Uuid::New();
  auto row = pool_->QueryRow(ctx,
                             "INSERT INTO roles (id, puskesmas_id, code, name, description, is_system) "
                             "VALUES ($1, $2, $3, $4, $5, $6) RETURNING created_at, updated_at",
                             role.id, *role.puskesmas_id, role.code, role.name, *role.description, role.is_system);
  if (!row) return Fail(row.error().Wrap("failed to create role"));
  // Without a returned row there are no times to fill in, so this counts as a failure.
  if (!*row) return Fail(platform::Error("no rows in result set").Wrap("failed to create role"));
  if (auto s = (*row)->Scan(role.created_at, role.updated_at); !s) return Fail(s.error().Wrap("failed to create role"));
  return {};
}

// Changes only the name and description; a different code, centre or is_system in the record is
// not stored. The WHERE leaves system roles out, so updating one returns no row and fails just as
// an absent id does.
Expected<void> UserRepository::UpdateRole(const Context& ctx, model::Role& role) const {
  auto row = pool_->QueryRow(ctx,
                             "UPDATE roles SET name = $2, description = $3, updated_at = NOW() "
                             "WHERE id = $1 AND is_system = false RETURNING updated_at",
                             role.id, role.name, *role.description);
  if (!row) return Fail(row.error().Wrap("failed to update role"));
  if (!*row) return Fail(platform::Error("no rows in result set").Wrap("failed to update role"));
  if (auto s = (*row)->Scan(role.updated_at); !s) return Fail(s.error().Wrap("failed to update role"));
  return {};
}

Expected<void> UserRepository::DeleteRole(const Context& ctx, const Uuid& id) const {
  auto n = pool_->Exec(ctx, "DELETE FROM roles WHERE id = $1 AND is_system = false", id);
  if (!n) return Fail(n.error().Wrap("failed to delete role"));
  // The number of deleted rows is the only signal, so an absent role and a protected one share a
  // message.
  if (*n == 0) return Fail("role not found or is a system role");
  return {};
}

// Replaces the role's whole set of permissions instead of adding to it: the old rows go, then the
// given ones are inserted, in one transaction. An empty list therefore leaves the role with none.
Expected<void> UserRepository::AssignPermissions(const Context& ctx, const Uuid& role_id,
                                                 const std::vector<Uuid>& permission_ids) const {
  auto tx = pool_->Begin(ctx);
  if (!tx) return Fail(tx.error().Wrap("failed to begin transaction"));
  // The transaction is rolled back when tx goes out of scope uncommitted.
  if (auto d = tx->Exec(ctx, "DELETE FROM role_permissions WHERE role_id = $1", role_id); !d)
    return Fail(d.error().Wrap("failed to delete existing role permissions"));
  // A failure on any id returns early, and the rollback brings back the rows deleted above, so the
  // role keeps its former permissions.
  for (const auto& permission_id : permission_ids) {
    auto ins =
        tx->Exec(ctx, "INSERT INTO role_permissions (role_id, permission_id) VALUES ($1, $2)", role_id, permission_id);
    if (!ins) return Fail(ins.error().Wrap("failed to assign permission to role"));
  }
  // Neither the deletion nor the inserts take effect until this succeeds, so other connections do
  // not see the role stripped halfway.
  if (auto c = tx->Commit(ctx); !c) return Fail(c.error().Wrap("failed to commit transaction"));
  return {};
}

// Reads one table without a join, so the columns need no prefix.
Expected<std::vector<model::Permission>> UserRepository::GetAllPermissions(const Context& ctx) const {
  return QueryList<model::Permission>(
      *pool_, ctx, "failed to get all permissions", "failed to scan permission",
      "SELECT id, code, name, module, description, created_at FROM permissions ORDER BY module, code");
}

}  // namespace repository
