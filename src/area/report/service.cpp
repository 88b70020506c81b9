/*
 * Turns the raw text and numbers of a report request into a period, a page and an optional filter,
 * hands them to the repository and shapes what comes back. Paged reports pass through
 * ParseDateRange, Bound and PageOf; exports use the same period but fetch one block of rows from
 * offset 0 and pass it to Cut. Dates and page numbers are not refused here: they fall back to a
 * default or are pulled into range. The only state is the shared repository, so the methods can be
 * called in any order.
 */
#include "area/report/service.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/clock.hpp"
#include "platform/internal.hpp"
#include "platform/uuid.hpp"

namespace area::report {

using platform::Expected;
using platform::Fail;
using platform::Internal;

namespace {

// Counts whole days of 86400 seconds from the epoch: day 1 gives second 86400.
platform::Time Midnight(const platform::Date& d) { return platform::Time::FromUnix(d.DaysFromEpoch() * 86400); }

struct Paging {
  int64_t page = 1;
  int64_t per_page = 20;
  // Rows to skip: page 3 of 20 rows skips 40. It relies on Bound for a page of at least 1 and a
  // product that fits.
  [[nodiscard]] int64_t Offset() const { return (page - 1) * per_page; }
};

Paging Bound(int64_t page, int64_t per_page) {
  Paging p;
  // Settled before the page, because the clamp below needs the final size. 0 or -5 becomes 20, and
  // 500 becomes 100.
  p.per_page = per_page <= 0 ? 20 : std::min<int64_t>(per_page, 100);
  // A page so far out that its offset would overflow reads past the end all the same.
  p.page = pagination::ClampPage(std::max<int64_t>(page, 1), p.per_page);
  return p;
}

// total_pages is 0 when nothing matches.
template <class Row>
pagination::Page<std::vector<Row>> PageOf(const Paging& p, ReportPage<Row> r) {
  // TotalPages is asked only about a positive total, so the 0 for an empty result does not depend
  // on how it treats one.
  const int64_t pages = r.total > 0 ? pagination::TotalPages(r.total, p.per_page) : 0;
  return {std::move(r.rows), pagination::Meta{p.page, p.per_page, r.total, pages}};
}

// An empty text means no filter, so the rows are not narrowed.
std::optional<platform::Uuid> PoliFilter(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return platform::Uuid::Parse(text);
}

template <class Row>
ExportRows<Row> Cut(ReportPage<Row> page, const Period& period) {
  ExportRows<Row> out{std::move(page.rows), false, period};
  // The callers fetch kExportRowLimit + 1 rows. 10001 rows are cut to 10000 and marked; exactly
  // 10000 are a complete export and stay unmarked.
  if (static_cast<int64_t>(out.rows.size()) > kExportRowLimit) {
    out.rows.resize(kExportRowLimit);
    out.truncated = true;
  }
  return out;
}

}  // namespace

Period ParseDateRange(const std::string& date_from, const std::string& date_to) {
  // One clock reading serves both defaults, so a request at the turn of a month cannot mix the old
  // month with the new.
  const platform::Time now = platform::ClockNow();
  const platform::Date today = platform::DayOf(now);
  Period p;
  p.from = Midnight(platform::Date{today.year, today.month, 1});
  p.to = now.UTC();
  p.to_whole_day = false;
  // Each end is parsed on its own, so an unusable one keeps its default without disturbing the
  // other.
  if (auto d = platform::Date::Parse(date_from)) p.from = Midnight(*d);
  if (auto d = platform::Date::Parse(date_to)) {
    p.to = Midnight(*d);
    // Marks that the end names a day, held as its midnight, and not an exact moment.
    p.to_whole_day = true;
  }
  // From 10 May to 3 May becomes 3 May to 10 May. A start in the future with no end given becomes
  // now until that day. Equal ends are not swapped and stand for that single day.
  if (p.to < p.from) {
    // The end is now a day (the start always is one); the start may be the
    // present moment, and stays that moment.
    std::swap(p.from, p.to);
    p.to_whole_day = true;
  }
  return p;
}

Expected<pagination::Page<std::vector<VisitReportRow>>> ReportService::GetVisitReport(
    const platform::Scope& s, const std::string& date_from, const std::string& date_to, const std::string& poli_id,
    int64_t page, int64_t per_page) const {
  const Period period = ParseDateRange(date_from, date_to);
  const Paging p = Bound(page, per_page);
  // The paged calls pass true and use the total in PageOf; the exports pass false and read only
  // the rows.
  auto r = repo_->GetVisitReport(s, period, PoliFilter(poli_id), p.per_page, p.Offset(), true);
  if (!r) return Internal(r.error(), "Failed to get visit report");
  return PageOf(p, std::move(*r));
}

Expected<std::vector<StockReportRow>> ReportService::GetPharmacyReport(const platform::Scope& s,
                                                                       bool low_stock_only) const {
  // Neither period nor paging applies here: the whole list comes back in one answer.
  auto r = repo_->GetPharmacyStockReport(s, low_stock_only);
  if (!r) return Internal(r.error(), "Failed to get pharmacy report");
  return std::move(*r);
}

Expected<pagination::Page<std::vector<BillingReportRow>>> ReportService::GetBillingReport(const platform::Scope& s,
                                                                                          const std::string& date_from,
                                                                                          const std::string& date_to,
                                                                                          int64_t page,
                                                                                          int64_t per_page) const {
  const Period period = ParseDateRange(date_from, date_to);
  const Paging p = Bound(page, per_page);
  auto r = repo_->GetBillingReport(s, period, p.per_page, p.Offset(), true);
  if (!r) return Internal(r.error(), "Failed to get billing report");
  return PageOf(p, std::move(*r));
}

Expected<SummaryReport> ReportService::GetSummaryReport(const platform::Scope& s, const std::string& date_from,
                                                        const std::string& date_to) const {
  // The difference is computed here from the two sums the repository returns: revenue 500 and
  // payments 200 leave 300, and payments above revenue give a negative figure.
  auto r = repo_->GetSummaryReport(s, ParseDateRange(date_from, date_to));
  if (!r) return Internal(r.error(), "Failed to get summary report");
  // Two sums of opposite signs near the largest double must not make an
  // infinite difference.
  r->outstanding = std::clamp(r->total_revenue - r->total_payments, -std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::max());
  return std::move(*r);
}

// One row past the limit tells whether the export was cut.
Expected<ExportRows<VisitReportRow>> ReportService::VisitExportRows(const platform::Scope& s,
                                                                    const std::string& date_from,
                                                                    const std::string& date_to,
                                                                    const std::string& poli_id) const {
  const Period period = ParseDateRange(date_from, date_to);
  auto r = repo_->GetVisitReport(s, period, PoliFilter(poli_id), kExportRowLimit + 1, 0, false);
  if (!r) return platform::Unexpected(r.error(), "Failed to export visit report");
  // The period goes out with the rows, so a caller need not resolve the dates again, when a
  // default end would already be a later moment.
  return Cut(std::move(*r), period);
}

Expected<ExportRows<BillingReportRow>> ReportService::BillingExportRows(const platform::Scope& s,
                                                                        const std::string& date_from,
                                                                        const std::string& date_to) const {
  const Period period = ParseDateRange(date_from, date_to);
  // Takes the same extra row as the visit export, so that Cut can tell a full export from a
  // shortened one.
  auto r = repo_->GetBillingReport(s, period, kExportRowLimit + 1, 0, false);
  if (!r) return platform::Unexpected(r.error(), "Failed to export billing report");
  return Cut(std::move(*r), period);
}

}  // namespace area::report
