/*
 * Answers HTTP requests about patients, visits and the daily queue by calling one shared patient
 * service. A handler takes the caller's centre from the request context, and those that change
 * data also take the user, answering unauthorized when either is absent. Path ids, query values
 * and the JSON body are turned into typed arguments, the service is called with the centre among
 * them, and its error or value becomes the response. A step that fails writes its own answer and
 * returns at once, so later steps may dereference earlier results without checking again.
 */
#include "handler/patient/handler.hpp"
#include "handler/request_body.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "dto/request/patient_request.hpp"
#include "dto/request/visit_request.hpp"
#include "middleware/auth.hpp"
#include "pkg/pagination/pagination.hpp"
#include "pkg/response/response.hpp"
#include "pkg/validator/validator.hpp"
#include "platform/json/decode.hpp"
#include "platform/uuid.hpp"
#include "service/patient_service.hpp"

namespace handler::patient {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// The quick search's limit: 20 unless a whole number from 1 to 50.
int64_t SearchLimit(const std::string& text) {
  // Without a limit the default applies before any parsing is tried.
  if (text.empty()) return 20;
  int64_t v = 0;
  // from_chars neither throws nor skips leading spaces. It reports where it stopped, which the
  // next check needs to tell "12" from "12abc".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A limit out of range falls back to the default and is not clamped: "50" gives 50, but "51" and
  // "0" both give 20. "10x" parses as 10 yet stops before the end of the text, so it gives 20 too,
  // as does a number too large for int64_t, which sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 50) return 20;
  return v;
}

// Meta is filled by position, so the order of these four must follow the order of its members. The
// parameters share one type, so arguments swapped at a call would still compile. Both list
// handlers of this file build their paging block here.
response::Meta MetaOf(int64_t page, int64_t per_page, int64_t total, int64_t total_pages) {
  return response::Meta{page, per_page, total, total_pages};
}

// Decodes and validates a body; false once the failure is answered.
template <class T>
bool ReadBody(ResponseWriter& w, const Request& r, const validator::Validator& v, T& out) {
  // The qualified name reaches the shared helper in the enclosing namespace; unqualified, the name
  // would find this function instead. Passing the address of v means validation is not skipped, as
  // the helper would do for a null pointer.
  auto req = handler::ReadBody<T>(w, r, &v);
  // The helper has already written the 400 or 422 answer, so callers must return without writing
  // anything more.
  if (!req) return false;
  // out is assigned on success alone; after a failure it still holds what the caller put there. T
  // must therefore be default constructible at the call sites and movable here.
  out = std::move(*req);
  return true;
}

}  // namespace

// The service is co-owned, but the validator is borrowed: it must outlive the handler and must not
// be null, since the handlers that read a body dereference it unchecked.
Handler::Handler(std::shared_ptr<service::PatientService> patientService, const validator::Validator* validator)
    : patientService_(std::move(patientService)), validator_(validator) {}

std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::PatientService> patientService,
                                    const validator::Validator* validator) {
  // The pointer was taken by value, so moving it on hands over the caller's share without another
  // change of the reference count.
  return std::make_unique<Handler>(std::move(patientService), validator);
}

// ---------------------------------------------------------------- patients

void Handler::ListPatients(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  // The response helper returns void, so returning its call writes the answer and leaves the
  // handler in one statement. The guards below all work this way.
  if (!centre) return response::Unauthorized(w, "");
  pagination::Params params = pagination::NewParams(r);
  dto::request::PatientListParams q;
  // The filters are handed on as raw text; nothing in this handler checks the gender, the sort
  // column or the sort order.
  q.Search = r.Query("search");
  q.Gender = r.Query("gender");
  q.Insurance = r.Query("insurance");
  q.SortBy = r.Query("sort_by");
  q.SortOrder = r.Query("sort_order");
  auto page = patientService_->ListPatients(r.Ctx(), params, *centre, q);
  if (!page) return response::HandleError(w, page.error());
  // The paging block comes from the page the service returned, not from the parameters requested,
  // so it shows the values the service reports.
  response::SuccessWithMeta(w, 200, "Patients retrieved successfully", page->Patients,
                            MetaOf(page->Page, page->PerPage, page->Total, page->TotalPages));
}

void Handler::SearchPatients(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  if (!centre) return response::Unauthorized(w, "");
  // The search text goes on unchecked, even when empty, while the limit is already within 1 to 50
  // here.
  auto found = patientService_->SearchPatients(r.Ctx(), r.Query("q"), SearchLimit(r.Query("limit")), *centre);
  if (!found) return response::HandleError(w, found.error());
  response::OK(w, "Patients retrieved", *found);
}

void Handler::GetPatient(ResponseWriter& w, Request& r) {
  // The id is parsed before the centre is looked up, so a malformed id is answered as a bad
  // request even when the centre is absent. The other handlers here that take an id check the
  // caller first.
  auto id = platform::Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid patient ID");
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  if (!centre) return response::Unauthorized(w, "");
  auto p = patientService_->GetPatientByID(r.Ctx(), *id, *centre);
  if (!p) return response::HandleError(w, p.error());
  response::OK(w, "Patient retrieved successfully", *p);
}

void Handler::CreatePatient(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  auto user = middleware::CallerUserID(r.Ctx());
  // Both ids are needed: the service receives the centre and the acting user as separate
  // arguments.
  if (!centre || !user) return response::Unauthorized(w, "");
  dto::request::CreatePatientRequest req;
  // On false the answer is already written, so a plain return is enough.
  if (!ReadBody(w, r, *validator_, req)) return;
  auto p = patientService_->CreatePatient(r.Ctx(), req, *centre, *user);
  if (!p) return response::HandleError(w, p.error());
  response::Created(w, "Patient created successfully", *p);
}

void Handler::UpdatePatient(ResponseWriter& w, Request& r) {
  auto user = middleware::CallerUserID(r.Ctx());
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  if (!user || !centre) return response::Unauthorized(w, "");
  auto id = platform::Uuid::Parse(r.Param("id"));
  // The id is settled before the body is read, so a request with both a bad id and a bad body is
  // told about the id.
  if (!id) return response::BadRequest(w, "Invalid patient ID");
  dto::request::UpdatePatientRequest req;
  if (!ReadBody(w, r, *validator_, req)) return;
  // The order of the ids differs between service methods: this one takes patient, user, centre,
  // while UpdateVisit takes centre, visit, user. Check the order when copying a call, because ids
  // of the same type can be swapped without a compile error.
  auto p = patientService_->UpdatePatient(r.Ctx(), req, *id, *user, *centre);
  if (!p) return response::HandleError(w, p.error());
  response::OK(w, "Patient updated successfully", *p);
}

void Handler::DeletePatient(ResponseWriter& w, Request& r) {
  auto user = middleware::CallerUserID(r.Ctx());
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  if (!user || !centre) return response::Unauthorized(w, "");
  auto id = platform::Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid patient ID");
  // Success carries nothing to send back, so the result is tested within the if and just its error
  // is used.
  if (auto res = patientService_->DeletePatient(r.Ctx(), *id, *user, *centre); !res)
    return response::HandleError(w, res.error());
  response::NoContent(w);
}

// ---------------------------------------------------------------- visits

void Handler::ListVisits(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  if (!centre) return response::Unauthorized(w, "");
  pagination::Params params = pagination::NewParams(r);
  dto::request::VisitListParams q;
  // The ids, dates and status stay text here, so a malformed patient_id is not refused by this
  // handler, unlike the id in a path.
  q.PatientID = r.Query("patient_id");
  q.PoliID = r.Query("poli_id");
  q.VisitDate = r.Query("visit_date");
  q.Status = r.Query("status");
  q.DateFrom = r.Query("date_from");
  q.DateTo = r.Query("date_to");
  q.SortBy = r.Query("sort_by");
  q.SortOrder = r.Query("sort_order");
  // The centre comes before the paging parameters here, the reverse of the ListPatients call.
  auto page = patientService_->ListVisits(r.Ctx(), *centre, params, q);
  if (!page) return response::HandleError(w, page.error());
  response::SuccessWithMeta(w, 200, "Visits retrieved successfully", page->visits,
                            MetaOf(page->page, page->per_page, page->total, page->total_pages));
}

void Handler::GetVisit(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  if (!centre) return response::Unauthorized(w, "");
  auto id = platform::Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid visit ID");
  auto v = patientService_->GetVisitByID(r.Ctx(), *centre, *id);
  if (!v) return response::HandleError(w, v.error());
  response::OK(w, "Visit retrieved successfully", *v);
}

void Handler::CreateVisit(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  auto user = middleware::CallerUserID(r.Ctx());
  if (!centre || !user) return response::Unauthorized(w, "");
  dto::request::CreateVisitRequest req;
  if (!ReadBody(w, r, *validator_, req)) return;
  // The centre and user come from the context and are passed beside the body, so the visit's
  // caller is not taken from the decoded request.
  auto v = patientService_->CreateVisit(r.Ctx(), *centre, *user, req);
  if (!v) return response::HandleError(w, v.error());
  response::Created(w, "Visit registered successfully", *v);
}

void Handler::UpdateVisit(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  auto user = middleware::CallerUserID(r.Ctx());
  if (!centre || !user) return response::Unauthorized(w, "");
  auto id = platform::Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid visit ID");
  dto::request::UpdateVisitRequest req;
  if (!ReadBody(w, r, *validator_, req)) return;
  auto v = patientService_->UpdateVisit(r.Ctx(), *centre, *id, *user, req);
  if (!v) return response::HandleError(w, v.error());
  response::OK(w, "Visit updated successfully", *v);
}

void Handler::UpdateVisitStatus(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  auto user = middleware::CallerUserID(r.Ctx());
  if (!centre || !user) return response::Unauthorized(w, "");
  auto id = platform::Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid visit ID");
  dto::request::UpdateVisitStatusRequest req;
  if (!ReadBody(w, r, *validator_, req)) return;
  // The status field alone is passed on, and the answer is a message without the visit, so a
  // client that wants the changed visit must fetch it.
  if (auto res = patientService_->UpdateVisitStatus(r.Ctx(), *centre, *id, *user, req.status); !res)
    return response::HandleError(w, res.error());
  response::Message(w, 200, "Visit status updated successfully");
}

void Handler::CompleteVisit(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  auto user = middleware::CallerUserID(r.Ctx());
  if (!centre || !user) return response::Unauthorized(w, "");
  auto id = platform::Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid visit ID");
  dto::request::CompleteVisitRequest req;
  if (!ReadBody(w, r, *validator_, req)) return;
  // Unlike the plain status change, the whole validated request is passed on.
  if (auto res = patientService_->CompleteVisit(r.Ctx(), *centre, *id, *user, req); !res)
    return response::HandleError(w, res.error());
  response::Message(w, 200, "Visit completed successfully");
}

// ---------------------------------------------------------------- daily queue

void Handler::ListQueue(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  if (!centre) return response::Unauthorized(w, "");
  std::string poli_text = r.Query("poli_id");
  // A missing poli_id is caught before parsing so that it gets its own message, apart from the one
  // for a malformed id.
  if (poli_text.empty()) return response::BadRequest(w, "poli_id is required");
  auto poli_id = platform::Uuid::Parse(poli_text);
  if (!poli_id) return response::BadRequest(w, "Invalid poli ID");
  // The date and status are optional at this level: they go on as text, possibly empty, with no
  // check here.
  auto rows = patientService_->ListQueue(r.Ctx(), *centre, *poli_id, r.Query("queue_date"), r.Query("status"));
  if (!rows) return response::HandleError(w, rows.error());
  response::OK(w, "Queue retrieved successfully", *rows);
}

}  // namespace handler::patient
