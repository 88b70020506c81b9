#include "frame/audit/repository.hpp"

#include <string_view>
#include <utility>

#include "platform/db/db.hpp"

namespace audit {

namespace db = platform::db;

namespace {

constexpr std::string_view kInsertColumns =
    "INSERT INTO audit_logs (id, puskesmas_id, user_id, action, resource_type, resource_id, method, path, "
    "ip_address, user_agent, old_values, new_values, metadata, status_code, error_message) VALUES ";

// Appends "($n, ..., $n+14)" for one entry, giving it an ID when it has none.
void AppendValues(std::string& sql, db::Args& args, AuditLog& e) {
  if (e.id.IsNil()) e.id = platform::Uuid::New();
  sql += '(';
  sql += args.Add(e.id);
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
  std::string sql(kInsertColumns);
  db::Args args;
  AppendValues(sql, args, entry);
  auto res = pool_->Exec(ctx, sql, args);
  if (!res) return platform::Fail(res.error().Wrap("failed to create audit log"));
  return {};
}

platform::Expected<void> AuditRepository::CreateMany(const platform::Context& ctx, std::vector<AuditLog>& entries) {
  if (entries.empty()) return {};
  std::string sql(kInsertColumns);
  sql.reserve(sql.size() + entries.size() * 96);
  db::Args args;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) sql += ", ";
    AppendValues(sql, args, entries[i]);
  }
  sql += " ON CONFLICT (id) DO NOTHING";
  auto res = pool_->Exec(ctx, sql, args);
  if (!res) return platform::Fail(res.error().Wrap("failed to create audit logs"));
  return {};
}

}  // namespace audit
