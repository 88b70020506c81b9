/*
 * Translates the raw query strings of an audit list into a typed AuditFilter, has the repository
 * read the page and the total, and copies the entries into their answer form. Empty text becomes
 * an absent condition on the way.
 */
#include "area/audit/service.hpp"

#include <optional>
#include <utility>

#include "area/audit/repository.hpp"
#include "platform/internal.hpp"
#include "platform/records.hpp"
#include "platform/time.hpp"

namespace area::audit {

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
  // Days since 1970-01-01 times the seconds of a day: 1970-01-02 is day 1 and gives 86400.
  return platform::Time::FromUnix(d->DaysFromEpoch() * 86400);
}

}  // namespace

AuditService::AuditService(std::shared_ptr<AuditRepository> repo) : repo_(std::move(repo)) {}

platform::Expected<pagination::Page<std::vector<AuditLogResponse>>> AuditService::List(const platform::Scope& s,
                                                                                       const pagination::Params& params,
                                                                                       const ListQuery& q) const {
  AuditFilter f;
  f.user_id = UuidFilter(q.user_id);
  f.action = q.action;
  f.resource_type = q.resource_type;
  f.resource_id = UuidFilter(q.resource_id);
  f.date_from = DayStart(q.date_from);
  // Still the start of the last day; the repository adds the day that makes the range include it.
  f.date_to = DayStart(q.date_to);
  f.sort_by = q.sort_by;
  f.sort_order = q.sort_order;

  auto page = repo_->List(s, f, params.PerPage, params.Offset);
  // The repository's error is handed to Internal together with a general message for the answer.
  if (!page) return platform::Internal(page.error(), "Failed to list audit logs");
  std::vector<AuditLogResponse> out;
  out.reserve(page->first.size());
  for (const auto& e : page->first) out.push_back(platform::Copied<AuditLogResponse>(e));
  // The total counts all matches, not just the entries in out.
  return pagination::NewPage(params, page->second, std::move(out));
}

}  // namespace area::audit
