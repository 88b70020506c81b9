#pragma once
// The read-only queries of the reports, each confined to one health centre.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "area/report/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::report {

template <class Row>
struct ReportPage {
  std::vector<Row> rows;
  int64_t total = 0;
};

class ReportRepository {
 public:
  explicit ReportRepository(std::shared_ptr<platform::db::Pool> pool);

  // Visits of the period (and clinic), newest date first, then by number;
  // visits of deleted patients left out. The total is counted only when asked.
  platform::Expected<ReportPage<VisitReportRow>> GetVisitReport(const platform::Scope& s, const Period& p,
                                                                const std::optional<platform::Uuid>& poli,
                                                                int64_t limit, int64_t offset, bool count) const;
  // The centre's active lots of active medicines (fewer than 10 units when
  // low_stock_only), by medicine name, then expiry (undated last).
  platform::Expected<std::vector<StockReportRow>> GetPharmacyStockReport(const platform::Scope& s,
                                                                         bool low_stock_only) const;
  // Payments of the period, newest first, then by number; payments of
  // deleted patients left out.
  platform::Expected<ReportPage<BillingReportRow>> GetBillingReport(const platform::Scope& s, const Period& p,
                                                                    int64_t limit, int64_t offset, bool count) const;
  // Visits, patients, revenue and payments of the period, nothing joined.
  platform::Expected<SummaryReport> GetSummaryReport(const platform::Scope& s, const Period& p) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::report
