/*
 * Writes audit entries through the repository and reads them back a page at a time. LogBatch first
 * tries one statement for the entire batch and falls back to calling Log per entry, so Log is
 * where a lost entry gets its error line. List turns the text of ids and dates into typed filters,
 * where an empty or unreadable value means no filter, and answers a repository failure with the
 * general internal error after logging the cause.
 */
#include "service/audit_service.hpp"

#include <optional>
#include <utility>

#include "pkg/response/response.hpp"
#include "platform/log/log.hpp"
#include "platform/time.hpp"
#include "repository/audit_repository.hpp"

namespace service {

namespace log = platform::log;

namespace {

std::optional<platform::Uuid> UuidFilter(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return platform::Uuid::Parse(text);
}

// A "YYYY-MM-DD" date as the start of that day in UTC.
std::optional<platform::Time> DayStart(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto d = platform::Date::Parse(text);
  if (!d) return std::nullopt;
  // Days since 1970-01-01 times the 86400 seconds of a day: 1970-01-02 is day 1 and gives 86400.
  return platform::Time::FromUnix(d->DaysFromEpoch() * 86400);
}

}  // namespace

AuditService::AuditService(std::shared_ptr<repository::AuditRepository> repo) : auditRepo(std::move(repo)) {}

std::shared_ptr<AuditService> NewAuditService(std::shared_ptr<repository::AuditRepository> auditRepo) {
  return std::make_shared<AuditService>(std::move(auditRepo));
}

platform::Expected<void> AuditService::Log(const platform::Context& ctx, model::AuditLog& entry) {
  auto res = auditRepo->Create(ctx, entry);
  if (!res) {
    log::Error().Err(res.error()).Str("action", entry.action).Msg("Failed to create audit log");
    return res;
  }
  return {};
}

size_t AuditService::LogBatch(const platform::Context& ctx, std::vector<model::AuditLog>& entries) {
  if (entries.empty()) return 0;
  // A batch of one goes straight to Log, because a failed batch statement would only be followed
  // by the same single insert.
  if (entries.size() > 1) {
    auto res = auditRepo->CreateMany(ctx, entries);
    if (res) return 0;
    log::Warn()
        .Err(res.error())
        .Int("entries", static_cast<int64_t>(entries.size()))
        .Msg("Audit batch failed, storing entries one by one");
  }
  // Counts only entries that failed on their own: if the batch fails and the second of three
  // entries is refused again, the result is 1.
  size_t lost = 0;
  for (auto& e : entries)
    if (!Log(ctx, e)) ++lost;
  return lost;
}

platform::Expected<dto::response::AuditLogListResponse> AuditService::List(
    const platform::Context& ctx, const platform::Uuid& puskesmasID, const pagination::Params& params,
    const std::string& userID, const std::string& action, const std::string& resourceType,
    const std::string& resourceID, const std::string& dateFrom, const std::string& dateTo, const std::string& sortBy,
    const std::string& sortOrder) {
  repository::AuditListParams p;
  p.PuskesmasID = puskesmasID;
  p.UserID = UuidFilter(userID);
  p.Action = action;
  p.ResourceType = resourceType;
  p.ResourceID = UuidFilter(resourceID);
  p.DateFrom = DayStart(dateFrom);
  p.DateTo = DayStart(dateTo);
  p.Offset = params.Offset;
  p.Limit = params.PerPage;
  p.SortBy = sortBy;
  p.SortOrder = sortOrder;

  auto page = auditRepo->List(ctx, p);
  if (!page) {
    log::Error().Err(page.error()).Msg("Failed to list audit logs");
    return platform::Fail(response::ErrInternal);
  }

  dto::response::AuditLogListResponse out;
  out.logs.reserve(page->Logs.size());
  for (const auto& e : page->Logs) out.logs.push_back(dto::response::ToAuditLogResponse(e));
  auto result = pagination::NewResult(params, page->Total, 0);
  out.page = result->Page;
  out.per_page = result->PerPage;
  out.total = result->Total;
  out.total_pages = result->TotalPages;
  return out;
}

}  // namespace service
