// The reports of the caller's health centre under /reports, code
// reports:read. The visit, pharmacy and billing reports answer JSON, or a
// file when format is "csv", "xlsx" or "pdf". A few exports run at once
// (their rows and files are held whole in memory), and a few more wait for
// their turn within their time limit; beyond that an export answers 503
// with Retry-After.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "area/report/export.hpp"
#include "area/report/repository.hpp"
#include "area/report/service.hpp"
#include "frame/kit/area.hpp"
#include "frame/kit/number.hpp"
#include "frame/response/response.hpp"
#include "platform/internal.hpp"
#include "platform/memory.hpp"
#include "platform/slots.hpp"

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

// The export selected by format, or "" for the JSON answer.
std::string ExportFormat(const Request& r) {
  std::string f = r.Query("format");
  return f == "csv" || f == "xlsx" || f == "pdf" ? f : "";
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

// The exports at once: one for every two cores (at least two); twice as
// many wait. A PDF of 10,000 rows takes some 17 MiB while it is built.
std::shared_ptr<platform::Slots> ExportSlots() {
  const size_t running = std::max<size_t>(2, std::thread::hardware_concurrency() / 2);
  return std::make_shared<platform::Slots>(running, 2 * running);
}

// As the listener and the hashing lane word a full server.
const std::string kBusy = "Server busy, try again later";
const std::string kBusyRetryAfter = "5";

// The export in its turn among the exports: 503 when too many wait, 504 as
// the time limit answers when the limit passes while it waits.
template <class Export>
void InTurn(platform::Slots& slots, const ReportService& svc, const std::string& format, const Export& file,
            ResponseWriter& w, Request& r) {
  auto place = slots.Enter(r.Ctx());
  switch (place.outcome()) {
    case platform::Slots::Outcome::Entered:
      file(svc, format, w, r);
      // What the rows and the file's making took goes back to the system
      // (an XLSX is much smaller than its making; a large answer's own
      // memory goes once it is sent).
      return platform::ReturnFreeMemory();
    case platform::Slots::Outcome::Busy:
      w.Header().Set("Retry-After", kBusyRetryAfter);
      return response::ServiceUnavailable(w, kBusy);
    case platform::Slots::Outcome::Ended:
      return response::Err(w, 504, "Request timeout", {});
  }
}

// The JSON answer, or the export the format names.
template <class Export>
platform::http::Handler JsonOrFile(std::shared_ptr<const ReportService> svc, std::shared_ptr<platform::Slots> slots,
                                   platform::http::Handler json, Export file) {
  return [svc = std::move(svc), slots = std::move(slots), json = std::move(json), file](ResponseWriter& w, Request& r) {
    std::string format = ExportFormat(r);
    if (format.empty()) return json(w, r);
    InTurn(*slots, *svc, format, file, w, r);
  };
}

}  // namespace

void Register(kit::Area& a) {
  auto svc = std::make_shared<const ReportService>(std::make_shared<ReportRepository>(a.handles.pool));
  auto g = a.Staff("/reports", "reports");
  auto slots = ExportSlots();

  g.Raw("GET", "/visits",
        JsonOrFile(svc, slots,
                   kit::Adapt(kit::OK{"Visit report retrieved"},
                              [svc](const platform::Scope& s, const kit::Query& q) {
                                return svc->GetVisitReport(s, q.Get("date_from"), q.Get("date_to"), q.Get("poli_id"),
                                                           PagingValue(q.Get("page")), PagingValue(q.Get("per_page")));
                              }),
                   VisitExport));
  g.Raw("GET", "/pharmacy",
        JsonOrFile(svc, slots,
                   kit::Adapt(kit::OK{"Pharmacy report retrieved"},
                              [svc](const platform::Scope& s, const kit::Query& q) {
                                return svc->GetPharmacyReport(s, q.Get("low_stock") == "true");
                              }),
                   PharmacyExport));
  g.Raw("GET", "/billing",
        JsonOrFile(svc, slots,
                   kit::Adapt(kit::OK{"Billing report retrieved"},
                              [svc](const platform::Scope& s, const kit::Query& q) {
                                return svc->GetBillingReport(s, q.Get("date_from"), q.Get("date_to"),
                                                             PagingValue(q.Get("page")),
                                                             PagingValue(q.Get("per_page")));
                              }),
                   BillingExport));
  g.Get("/summary", kit::OK{"Summary report retrieved"}, [svc](const platform::Scope& s, const kit::Query& q) {
    return svc->GetSummaryReport(s, q.Get("date_from"), q.Get("date_to"));
  });
}

}  // namespace area::report
