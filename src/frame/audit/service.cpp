#include "frame/audit/service.hpp"

#include <optional>
#include <utility>

#include "frame/audit/repository.hpp"
#include "platform/db/db.hpp"
#include "platform/log/log.hpp"

namespace audit {

namespace log = platform::log;

namespace {

// Stores entries[next..] in one statement or, when the database refuses
// it, one statement per entry; next moves past every entry stored or given
// up (logged, and counted in the number given back). Stops with the failure
// when the database cannot be reached. Every entry gets its ID before the
// first try, so a try after a broken connection skips what went in.
platform::Expected<size_t> StoreFrom(AuditRepository& repo, const platform::Context& ctx,
                                     std::vector<AuditLog>& entries, size_t& next) {
  for (size_t k = next; k < entries.size(); ++k)
    if (entries[k].id.IsNil()) entries[k].id = platform::Uuid::New();
  if (next >= entries.size()) return 0;
  std::vector<AuditLog> rest;
  if (next > 0) rest.assign(entries.begin() + static_cast<std::ptrdiff_t>(next), entries.end());
  auto res = repo.CreateMany(ctx, next > 0 ? rest : entries);
  if (res) {
    next = entries.size();
    return 0;
  }
  if (DatabaseUnreachable(res.error())) return std::unexpected(res.error());
  const bool several = entries.size() - next > 1;
  if (several)
    log::Warn()
        .Err(res.error())
        .Int("entries", static_cast<int64_t>(entries.size() - next))
        .Msg("Audit batch failed, storing entries one by one");
  size_t lost = 0;
  for (; next < entries.size(); ++next) {
    if (several) {
      std::vector<AuditLog> one{entries[next]};
      res = repo.CreateMany(ctx, one);
      if (res) continue;
      if (DatabaseUnreachable(res.error())) return std::unexpected(res.error());
    }
    log::Error().Err(res.error()).Str("action", entries[next].action).Msg("Failed to create audit log");
    ++lost;
  }
  return lost;
}

}  // namespace

AuditService::AuditService(std::shared_ptr<AuditRepository> repo) : auditRepo(std::move(repo)) {}

std::shared_ptr<AuditService> NewAuditService(std::shared_ptr<AuditRepository> auditRepo) {
  return std::make_shared<AuditService>(std::move(auditRepo));
}

platform::Expected<void> AuditService::Log(const platform::Context& ctx, AuditLog& entry) {
  auto res = auditRepo->Create(ctx, entry);
  if (!res) {
    log::Error().Err(res.error()).Str("action", entry.action).Msg("Failed to create audit log");
    return res;
  }
  return {};
}

size_t AuditService::LogBatch(const platform::Context& ctx, std::vector<AuditLog>& entries) {
  size_t next = 0;
  auto lost = StoreFrom(*auditRepo, ctx, entries, next);
  if (lost) return *lost;
  for (size_t k = next; k < entries.size(); ++k)
    log::Error().Err(lost.error()).Str("action", entries[k].action).Msg("Failed to create audit log");
  return entries.size() - next;
}

platform::Expected<size_t> AuditService::StoreBatch(const platform::Context& ctx, std::vector<AuditLog>& entries) {
  size_t next = 0;
  auto lost = StoreFrom(*auditRepo, ctx, entries, next);
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(next));
  return lost;
}

bool DatabaseUnreachable(const platform::Error& err) {
  const std::string code = platform::db::SqlState(err);
  if (code.empty()) return !err.Text().ends_with("closed pool");
  return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

}  // namespace audit
