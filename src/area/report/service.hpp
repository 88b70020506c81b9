#pragma once
// The reports of the caller's health centre: the period of a request, the
// paging bounds, the JSON answers and the rows of the exports.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/report/records.hpp"
#include "area/report/repository.hpp"
#include "frame/pagination/pagination.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"

namespace area::report {

// Rows an export holds at most; the newest are kept.
inline constexpr int64_t kExportRowLimit = 10000;

// The period of date_from and date_to ("YYYY-MM-DD"): a day missing or not a
// real calendar date takes its default (the first of the present month at
// 00:00 UTC; the present moment); reversed ends are swapped. Never fails.
Period ParseDateRange(const std::string& date_from, const std::string& date_to);

// The rows of an export, at most kExportRowLimit of them.
template <class Row>
struct ExportRows {
  std::vector<Row> rows;
  bool truncated = false;  // rows were left out
  Period period;
};

class ReportService {
 public:
  explicit ReportService(std::shared_ptr<ReportRepository> repo) : repo_(std::move(repo)) {}

  platform::Expected<pagination::Page<std::vector<VisitReportRow>>> GetVisitReport(
      const platform::Scope& s, const std::string& date_from, const std::string& date_to, const std::string& poli_id,
      int64_t page, int64_t per_page) const;
  platform::Expected<std::vector<StockReportRow>> GetPharmacyReport(const platform::Scope& s,
                                                                    bool low_stock_only) const;
  platform::Expected<pagination::Page<std::vector<BillingReportRow>>> GetBillingReport(const platform::Scope& s,
                                                                                       const std::string& date_from,
                                                                                       const std::string& date_to,
                                                                                       int64_t page,
                                                                                       int64_t per_page) const;
  platform::Expected<SummaryReport> GetSummaryReport(const platform::Scope& s, const std::string& date_from,
                                                     const std::string& date_to) const;

  platform::Expected<ExportRows<VisitReportRow>> VisitExportRows(const platform::Scope& s, const std::string& date_from,
                                                                 const std::string& date_to,
                                                                 const std::string& poli_id) const;
  platform::Expected<ExportRows<BillingReportRow>> BillingExportRows(const platform::Scope& s,
                                                                     const std::string& date_from,
                                                                     const std::string& date_to) const;

 private:
  std::shared_ptr<ReportRepository> repo_;
};

}  // namespace area::report
