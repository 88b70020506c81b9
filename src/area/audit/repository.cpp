/*
 * Turns an audit filter into two SQL statements, one for the number of matching entries and one
 * for the requested page, and returns both results as a pair. Conditions are built as text while
 * their values go into an argument list, so the order of adding them decides which placeholder
 * each value gets. The count runs first, and its failure ends the call before the page is read.
 * The statements go to the pool one after the other, so an entry written in between can be in the
 * page but not in the total.
 */
#include "area/audit/repository.hpp"

#include <string>
#include <utility>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"

namespace area::audit {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;

namespace {

// Ends in WHERE, so a condition has to follow; List starts its own with 1=1, which lets every
// filter append itself with AND.
const std::string kSelect =
    "SELECT " + db::Columns<::audit::AuditLog>(db::AllColumns<::audit::AuditLog>(), "a") + " FROM audit_logs a WHERE ";

}  // namespace

AuditRepository::AuditRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<std::pair<std::vector<::audit::AuditLog>, int64_t>> AuditRepository::List(const platform::Scope& s,
                                                                                   const AuditFilter& f, int64_t limit,
                                                                                   int64_t offset) const {
  db::Args args;
  std::string where = "1=1";
  if (!s.puskesmas_id.IsNil()) where += " AND a.puskesmas_id = " + args.Add(s.puskesmas_id);
  if (f.user_id) where += " AND a.user_id = " + args.Add(*f.user_id);
  if (!f.action.empty()) where += " AND a.action = " + args.Add(f.action);
  if (!f.resource_type.empty()) where += " AND a.resource_type = " + args.Add(f.resource_type);
  if (f.resource_id) where += " AND a.resource_id = " + args.Add(*f.resource_id);
  if (f.date_from) where += " AND a.created_at >= " + args.Add(*f.date_from);
  // date_to names a day: all of it is included (the day after reckoned by
  // the database, which has one after 9999-12-31 too).
  if (f.date_to) where += " AND a.created_at < " + args.Add(*f.date_to) + "::timestamptz + interval '1 day'";

  // The total: from the per-centre counters when the list is unfiltered or
  // filtered by one of action, user and resource type alone; counted
  // otherwise. Both are exact.
  const int narrowed = (f.user_id ? 1 : 0) + (f.action.empty() ? 0 : 1) + (f.resource_type.empty() ? 0 : 1);
  std::string count_sql;
  db::Args count_args;
  // The branches below apply a single filter, hence the limit of one: action with user gives 2 and
  // is counted from the entries, as is action with a date, though narrowed is then 1.
  if (narrowed <= 1 && !f.resource_id && !f.date_from && !f.date_to) {
    // A sum over no rows is null, which COALESCE turns into 0.
    count_sql = "SELECT COALESCE(SUM(n), 0)::bigint FROM audit_log_counts WHERE ";
    if (f.user_id)
      count_sql += "dimension = 'user_id' AND value = " + count_args.Add(*f.user_id) + "::uuid::text";
    else if (!f.action.empty())
      count_sql += "dimension = 'action' AND value = " + count_args.Add(f.action);
    else if (!f.resource_type.empty())
      count_sql += "dimension = 'resource_type' AND value = " + count_args.Add(f.resource_type);
    else
      count_sql += "dimension = ''";
    if (!s.puskesmas_id.IsNil()) count_sql += " AND puskesmas_id = " + count_args.Add(s.puskesmas_id);
  } else {
    // The arguments are copied before limit and offset join them, so they fit the placeholders in
    // where: centre and action make two here and four for the page.
    count_sql = "SELECT COUNT(*) FROM audit_logs a WHERE " + where;
    count_args = args;
  }
  auto total = pool_->SelectOne<int64_t>(s.ctx, count_sql, count_args);
  if (!total) return Fail(total.error().Wrap("failed to count audit logs"));

  std::string sql =
      kSelect + where + " ORDER BY " +
      db::OrderBy({{"created_at", "a.created_at"}, {"action", "a.action"}, {"resource_type", "a.resource_type"}},
                  f.sort_by, "a.created_at", f.sort_order, false);
  sql += " LIMIT " + args.Add(limit);
  sql += " OFFSET " + args.Add(offset);
  auto rows = pool_->Select<::audit::AuditLog>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list audit logs"));
  return std::make_pair(std::move(*rows), total->value_or(0));
}

}  // namespace area::audit
