/*
 * Writes audit entries to the audit_logs table, singly or in batches. Create runs CreateOn against
 * the pool, while a caller with an open transaction passes its own querier to CreateOn. CreateMany
 * turns the entries into one array per column and inserts them with a single fixed statement. Both
 * routes share the column list and write new IDs back into the caller's entries.
 */
#include "frame/audit/repository.hpp"

#include <string_view>
#include <utility>

#include "platform/db/db.hpp"

namespace audit {

namespace db = platform::db;

namespace {

// The order here is binding for AppendValues, for the unnest arrays and for the arguments of
// CreateMany; swapping two columns of the same type would store them crossed without an error.
// created_at is left out because the database sets it.
constexpr std::string_view kInsertColumns =
    "INSERT INTO audit_logs (id, puskesmas_id, user_id, action, resource_type, resource_id, method, path, "
    "ip_address, user_agent, old_values, new_values, metadata, status_code, error_message)";

// Appends "($n, ..., $n+14)" for one entry, giving it an ID when it has none.
void AppendValues(std::string& sql, db::Args& args, AuditLog& e) {
  // The ID stays in the caller's entry even if the insert later fails.
  if (e.id.IsNil()) e.id = platform::Uuid::New();
  sql += '(';
  sql += args.Add(e.id);
  // A braced list is evaluated left to right, so the placeholders are numbered in column order:
  // with fresh args the ID is $1, puskesmas_id $2 and error_message $15.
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

platform::Expected<void> AuditRepository::Create(const platform::Context& ctx, AuditLog& entry) {
  return CreateOn(*pool_, ctx, entry);
}

// Has no conflict clause, unlike the batch insert, so an ID that is already stored comes back as a
// failure.
platform::Expected<void> AuditRepository::CreateOn(const db::Querier& q, const platform::Context& ctx,
                                                   AuditLog& entry) {
  std::string sql(kInsertColumns);
  sql += " VALUES ";
  db::Args args;
  AppendValues(sql, args, entry);
  auto res = q.Exec(ctx, sql, args);
  if (!res) return platform::Fail(res.error().Wrap("failed to create audit log"));
  return {};
}

// One statement of one text whatever the number of entries, each column's
// values as one array: it is prepared once per connection, and a batch of
// any size costs one parse.
platform::Expected<void> AuditRepository::CreateMany(const platform::Context& ctx, std::vector<AuditLog>& entries) {
  // Nothing to insert counts as success, and no statement is sent.
  if (entries.empty()) return {};
  const size_t n = entries.size();
  std::vector<platform::Uuid> ids;
  std::vector<std::optional<platform::Uuid>> centres, users, resources;
  std::vector<std::string> actions;
  std::vector<std::optional<std::string>> types, methods, paths, ips, agents, errors;
  std::vector<std::optional<platform::RawJson>> olds, news, metas;
  std::vector<int32_t> statuses;
  for (auto* v : {&centres, &users, &resources}) v->reserve(n);
  for (auto* v : {&types, &methods, &paths, &ips, &agents, &errors}) v->reserve(n);
  for (auto* v : {&olds, &news, &metas}) v->reserve(n);
  ids.reserve(n);
  actions.reserve(n);
  statuses.reserve(n);
  // Row i of the insert is built from element i of all fifteen arrays, so an entry must push to
  // each one, null or not. A skipped push would shift later values onto the wrong entry, and
  // unnest would fill the short array's end with nulls.
  for (AuditLog& e : entries) {
    // Because the new ID is kept in the entry, retrying with the same vector sends the same IDs,
    // and rows already stored are skipped rather than doubled.
    if (e.id.IsNil()) e.id = platform::Uuid::New();
    ids.push_back(e.id);
    centres.push_back(e.puskesmas_id);
    users.push_back(e.user_id);
    actions.push_back(e.action);
    types.push_back(e.resource_type);
    resources.push_back(e.resource_id);
    methods.push_back(e.method);
    paths.push_back(e.path);
    ips.push_back(e.ip_address);
    agents.push_back(e.user_agent);
    olds.push_back(e.old_values);
    news.push_back(e.new_values);
    metas.push_back(e.metadata);
    statuses.push_back(e.status_code);
    errors.push_back(e.error_message);
  }
  // Built on the first call and reused afterwards; initialization of a local static is
  // thread-safe.
  static const std::string sql = [] {
    std::string text(kInsertColumns);
    text +=
        " SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::uuid[], $4::text[], $5::text[], $6::uuid[], "
        "$7::text[], $8::text[], $9::text[], $10::text[], $11::json[], $12::json[], $13::json[], "
        "$14::integer[], $15::text[]) ON CONFLICT (id) DO NOTHING";
    return text;
  }();
  // Two entries still bind fifteen parameters, each an array of two. The arguments must follow $1
  // to $15.
  auto res = pool_->Exec(ctx, sql, ids, centres, users, actions, types, resources, methods, paths, ips, agents, olds,
                         news, metas, statuses, errors);
  if (!res) return platform::Fail(res.error().Wrap("failed to create audit logs"));
  return {};
}

}  // namespace audit
