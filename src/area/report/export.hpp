#pragma once
// The report files: CSV written in bounded chunks as it is formatted; XLSX
// and PDF built whole in memory, so that a failure is known before the
// first byte is sent.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "area/report/records.hpp"
#include "platform/error.hpp"

namespace area::report {

// Receives the CSV in pieces of at most kCsvBuffer bytes.
using Sink = std::function<void(std::string_view)>;
inline constexpr size_t kCsvBuffer = 4096;

void WriteVisitCsv(const std::vector<VisitReportRow>& rows, const Sink& out);
void WriteBillingCsv(const std::vector<BillingReportRow>& rows, const Sink& out);
void WritePharmacyCsv(const std::vector<StockReportRow>& rows, const Sink& out);

platform::Expected<std::string> VisitXlsx(const std::vector<VisitReportRow>& rows);
platform::Expected<std::string> BillingXlsx(const std::vector<BillingReportRow>& rows);
platform::Expected<std::string> PharmacyXlsx(const std::vector<StockReportRow>& rows);

platform::Expected<std::string> VisitPdf(const std::vector<VisitReportRow>& rows, const Period& period);
platform::Expected<std::string> BillingPdf(const std::vector<BillingReportRow>& rows, const Period& period);
platform::Expected<std::string> PharmacyPdf(const std::vector<StockReportRow>& rows, bool low_stock_only);

// Text longer than max_len bytes: its first max_len - 3 bytes and "...".
std::string TruncateStr(const std::string& text, size_t max_len);

}  // namespace area::report
