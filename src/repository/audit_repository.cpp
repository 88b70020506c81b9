/*
 * Builds and runs the SQL that appends audit entries and reads them back a page at a time. Both
 * inserts share one helper, which writes a row of placeholders and binds its values in the same
 * step, so the two stay in line. The listing collects its conditions once, counts the matches with
 * them, then adds limit and offset for the page itself. Sort column and direction cannot be bound
 * as arguments, so they are picked from fixed texts.
 */
#include "repository/audit_repository.hpp"

#include <cctype>
#include <string_view>
#include <utility>

#include "platform/db/db.hpp"

namespace repository {

namespace db = platform::db;

namespace {

// The order of these 15 columns must match the order in which AppendValues adds the values; a new
// column needs its value at the same place there.
constexpr std::string_view kInsertColumns =
    "INSERT INTO audit_logs (id, puskesmas_id, user_id, action, resource_type, resource_id, method, path, "
    "ip_address, user_agent, old_values, new_values, metadata, status_code, error_message) VALUES ";

constexpr std::string_view kSelectColumns =
    "SELECT a.id, a.puskesmas_id, a.user_id, a.action, a.resource_type, a.resource_id, a.method, a.path, "
    "a.ip_address, a.user_agent, a.old_values, a.new_values, a.metadata, a.status_code, a.error_message, "
    "a.created_at FROM audit_logs a WHERE ";

// Accepted sort keys and their columns; anything else sorts by created_at.
constexpr std::pair<std::string_view, std::string_view> kSortColumns[] = {
    {"created_at", "a.created_at"},
    {"action", "a.action"},
    {"resource_type", "a.resource_type"},
};

std::string_view SortColumn(const std::string& key) {
  for (const auto& [name, column] : kSortColumns)
    if (key == name) return column;
  return "a.created_at";
}

// Works on a copy, so it can fold case in place: "asc" and "Asc" give ASC, while empty or unknown
// text gives DESC.
std::string_view SortDirection(std::string order) {
  for (auto& c : order) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return order == "ASC" ? "ASC" : "DESC";
}

// Appends "($n, ..., $n+14)" for one entry, giving it an ID when it has none.
void AppendValues(std::string& sql, db::Args& args, model::AuditLog& e) {
  if (e.id.IsNil()) e.id = platform::Uuid::New();
  sql += '(';
  sql += args.Add(e.id);
  // A braced list evaluates its elements left to right, so the placeholders are numbered in column
  // order. For the second entry of a batch they run from $16 to $30.
  for (const std::string& p :
       {args.Add(e.puskesmas_id), args.Add(e.user_id), args.Add(e.action), args.Add(e.resource_type),
        args.Add(e.resource_id), args.Add(e.method), args.Add(e.path), args.Add(e.ip_address), args.Add(e.user_agent),
        args.Add(e.old_values), args.Add(e.new_values), args.Add(e.metadata), args.Add(e.status_code),
        args.Add(e.error_message)}) {
    sql += ", ";
    sql += p;
  }
  sql += ')';
}

}  // namespace

AuditRepository::AuditRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

std::shared_ptr<AuditRepository> NewAuditRepository(std::shared_ptr<db::Pool> pool) {
  return std::make_shared<AuditRepository>(std::move(pool));
}

platform::Expected<void> AuditRepository::Create(const platform::Context& ctx, model::AuditLog& entry) {
  std::string sql(kInsertColumns);
  db::Args args;
  AppendValues(sql, args, entry);
  auto res = pool_->Exec(ctx, sql, args);
  if (!res) return platform::Fail(res.error().Wrap("failed to create audit log"));
  return {};
}

platform::Expected<void> AuditRepository::CreateMany(const platform::Context& ctx,
                                                     std::vector<model::AuditLog>& entries) {
  // With no entries there would be no row after VALUES, which is a syntax error.
  if (entries.empty()) return {};
  std::string sql(kInsertColumns);
  sql.reserve(sql.size() + entries.size() * 96);
  db::Args args;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) sql += ", ";
    AppendValues(sql, args, entries[i]);
  }
  // A retry sends the same IDs, because AppendValues wrote the new ones into the caller's entries.
  // Create has no such clause and fails on a stored ID.
  sql += " ON CONFLICT (id) DO NOTHING";
  auto res = pool_->Exec(ctx, sql, args);
  if (!res) return platform::Fail(res.error().Wrap("failed to create audit logs"));
  return {};
}

platform::Expected<AuditListPage> AuditRepository::List(const platform::Context& ctx, const AuditListParams& p) {
  db::Args args;
  // Always true, so that each condition below can start with AND.
  std::string where = "1=1";
  // A health centre sees only its own entries.
  if (!p.PuskesmasID.IsNil()) where += " AND a.puskesmas_id = " + args.Add(p.PuskesmasID);
  if (p.UserID) where += " AND a.user_id = " + args.Add(*p.UserID);
  if (!p.Action.empty()) where += " AND a.action = " + args.Add(p.Action);
  if (!p.ResourceType.empty()) where += " AND a.resource_type = " + args.Add(p.ResourceType);
  if (p.ResourceID) where += " AND a.resource_id = " + args.Add(*p.ResourceID);
  if (p.DateFrom) where += " AND a.created_at >= " + args.Add(*p.DateFrom);
  if (p.DateTo) where += " AND a.created_at <= " + args.Add(*p.DateTo);

  // Must run before limit and offset are added: a statement sent with more arguments than
  // placeholders is refused. With 45 matches, a limit of 20 and an offset of 40, Total is 45 while
  // Logs holds 5.
  auto count = pool_->QueryRow(ctx, "SELECT COUNT(*) FROM audit_logs a WHERE " + where, args);
  if (!count) return platform::Fail(count.error().Wrap("failed to count audit logs"));
  AuditListPage page;
  if (*count) page.Total = (*count)->Get<int64_t>(0);

  std::string sql(kSelectColumns);
  sql += where;
  sql += " ORDER BY ";
  sql += SortColumn(p.SortBy);
  sql += ' ';
  sql += SortDirection(p.SortOrder);
  sql += " LIMIT " + args.Add(p.Limit);
  sql += " OFFSET " + args.Add(p.Offset);
  auto rows = pool_->Query(ctx, sql, args);
  if (!rows) return platform::Fail(rows.error().Wrap("failed to list audit logs"));
  std::string err;
  if (!db::detail::ScanRows(*rows, page.Logs, &err))
    return platform::Fail(platform::Error(err).Wrap("failed to scan audit log"));
  return page;
}

}  // namespace repository
