// The reports of the caller's health centre under /reports, code
// reports:read. The visit, pharmacy and billing reports answer JSON, or a
// file when format is "csv", "xlsx" or "pdf". The exports are bounded work
// (their rows and files are held whole in memory): they take turns at the
// frame's gate, where a few run at once and a few more wait.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "area/report/export.hpp"
#include "area/report/repository.hpp"
#include "area/report/service.hpp"
#include "frame/kit/area.hpp"
#include "frame/kit/number.hpp"
#include "frame/response/response.hpp"
#include "platform/internal.hpp"

namespace area::report {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

constexpr const char* kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// A paging value; 0 (the default page or page size) when missing or not a
// whole number.
int64_t PagingValue(const std::string& s) { return kit::WholeNumber(s).value_or(0); }

void Headers(ResponseWriter& w, const std::string& type, const std::string& filename, bool truncated) {
  auto& h = w.Header();
  h.Set("Content-Type", type);
  h.Set("Content-Disposition", "attachment; filename=" + filename);
  if (truncated) h.Set("X-Export-Truncated", "true");
}

// A file built whole: its headers and bytes, or the failure's envelope (a
// file that could not be built: 500, its cause logged).
void SendFile(ResponseWriter& w, platform::Expected<std::string> bytes, const std::string& type,
              const std::string& filename, bool truncated) {
  if (!bytes)
    return response::HandleError(
        w,
        platform::PassOrUnexpected(bytes.error(), "Failed to build the report file", {{"filename", filename}}).error());
  Headers(w, type, filename, truncated);
  w.WriteHeader(200);
  w.WriteOwned(std::move(*bytes));
}

// A CSV sent in the writer's chunks as it is formatted.
template <class Rows, class Write>
void SendCsv(ResponseWriter& w, const Rows& rows, Write write, const std::string& filename, bool truncated) {
  Headers(w, "text/csv; charset=utf-8", filename, truncated);
  w.WriteHeader(200);
  write(rows, [&w](std::string_view chunk) { w.Write(chunk); });
}

// The formats of the exports.
const std::vector<std::string> kExportFormats = {"csv", "xlsx", "pdf"};

// The export selected by format, or "" for the JSON answer.
std::string ExportFormat(const Request& r) {
  std::string f = r.Query("format");
  return std::ranges::find(kExportFormats, f) != kExportFormats.end() ? f : "";
}

kit::Result<platform::Scope> ScopeOf(Request& r) { return kit::detail::Read<platform::Scope>(r); }

void VisitExport(const ReportService& svc, const std::string& format, ResponseWriter& w, Request& r) {
  auto s = ScopeOf(r);
  if (!s) return response::HandleError(w, s.error());
  auto rows = svc.VisitExportRows(*s, r.Query("date_from"), r.Query("date_to"), r.Query("poli_id"));
  if (!rows) return response::HandleError(w, rows.error());
  const std::string name = "laporan-kunjungan." + format;
  if (format == "csv") return SendCsv(w, rows->rows, WriteVisitCsv, name, rows->truncated);
  if (format == "xlsx") return SendFile(w, VisitXlsx(rows->rows), kXlsxType, name, rows->truncated);
  SendFile(w, VisitPdf(rows->rows, rows->period), "application/pdf", name, rows->truncated);
}

void BillingExport(const ReportService& svc, const std::string& format, ResponseWriter& w, Request& r) {
  auto s = ScopeOf(r);
  if (!s) return response::HandleError(w, s.error());
  auto rows = svc.BillingExportRows(*s, r.Query("date_from"), r.Query("date_to"));
  if (!rows) return response::HandleError(w, rows.error());
  const std::string name = "laporan-pembayaran." + format;
  if (format == "csv") return SendCsv(w, rows->rows, WriteBillingCsv, name, rows->truncated);
  if (format == "xlsx") return SendFile(w, BillingXlsx(rows->rows), kXlsxType, name, rows->truncated);
  SendFile(w, BillingPdf(rows->rows, rows->period), "application/pdf", name, rows->truncated);
}

void PharmacyExport(const ReportService& svc, const std::string& format, ResponseWriter& w, Request& r) {
  auto s = ScopeOf(r);
  if (!s) return response::HandleError(w, s.error());
  const bool low = r.Query("low_stock") == "true";
  auto rows = svc.GetPharmacyReport(*s, low);
  if (!rows) return response::HandleError(w, rows.error());
  const std::string name = std::string(low ? "laporan-stok-obat-rendah." : "laporan-stok-obat.") + format;
  if (format == "csv") return SendCsv(w, *rows, WritePharmacyCsv, name, false);
  if (format == "xlsx") return SendFile(w, PharmacyXlsx(*rows), kXlsxType, name, false);
  SendFile(w, PharmacyPdf(*rows, low), "application/pdf", name, false);
}

// The JSON answer, or the export the format names.
template <class Export>
platform::http::Handler JsonOrFile(std::shared_ptr<const ReportService> svc, platform::http::Handler json,
                                   Export file) {
  return [svc = std::move(svc), json = std::move(json), file](ResponseWriter& w, Request& r) {
    std::string format = ExportFormat(r);
    if (format.empty()) return json(w, r);
    file(*svc, format, w, r);
  };
}

}  // namespace

void Register(kit::Area& a) {
  a.OnWorkers();
  auto svc = std::make_shared<const ReportService>(std::make_shared<ReportRepository>(a.handles.pool));
  auto g = a.Staff("/reports", "reports");

  g.Raw("GET", "/visits",
        JsonOrFile(svc,
                   kit::Adapt(kit::OK{"Visit report retrieved"},
                              [svc](const platform::Scope& s, const kit::Query& q) {
                                return svc->GetVisitReport(s, q.Get("date_from"), q.Get("date_to"), q.Get("poli_id"),
                                                           PagingValue(q.Get("page")), PagingValue(q.Get("per_page")));
                              }),
                   VisitExport))
      .Bounded("format", kExportFormats);
  g.Raw("GET", "/pharmacy",
        JsonOrFile(svc,
                   kit::Adapt(kit::OK{"Pharmacy report retrieved"},
                              [svc](const platform::Scope& s, const kit::Query& q) {
                                return svc->GetPharmacyReport(s, q.Get("low_stock") == "true");
                              }),
                   PharmacyExport))
      .Bounded("format", kExportFormats);
  g.Raw("GET", "/billing",
        JsonOrFile(svc,
                   kit::Adapt(kit::OK{"Billing report retrieved"},
                              [svc](const platform::Scope& s, const kit::Query& q) {
                                return svc->GetBillingReport(s, q.Get("date_from"), q.Get("date_to"),
                                                             PagingValue(q.Get("page")),
                                                             PagingValue(q.Get("per_page")));
                              }),
                   BillingExport))
      .Bounded("format", kExportFormats);
  g.Get("/summary", kit::OK{"Summary report retrieved"}, [svc](const platform::Scope& s, const kit::Query& q) {
    return svc->GetSummaryReport(s, q.Get("date_from"), q.Get("date_to"));
  });
}

}  // namespace area::report
