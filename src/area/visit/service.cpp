#include "area/visit/service.hpp"

#include <cctype>
#include <chrono>
#include <string>
#include <utility>

#include "area/user/face.hpp"
#include "area/visit/repository.hpp"
#include "platform/clock.hpp"
#include "platform/db/db.hpp"
#include "platform/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/records.hpp"

namespace area::visit {

namespace log = platform::log;
using platform::Expected;
using platform::Fail;
using platform::Internal;

namespace {

bool Present(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }

std::shared_ptr<const platform::AppError> VisitNotFound() { return platform::NewNotFoundError("Visit"); }
std::shared_ptr<const platform::AppError> PoliNotFound() { return platform::NewNotFoundError("Poli"); }

}  // namespace

Expected<void> CheckStaff(const platform::db::Querier& q, const platform::Scope& s, const platform::Uuid& id,
                          std::string_view what) {
  auto found = user::IsStaffOf(q, s, id);
  if (!found) {
    std::string named(what);
    if (!named.empty()) named[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(named[0])));
    return platform::InternalLater(found.error(), "Failed to get " + named);
  }
  if (!*found) return Fail(platform::NewNotFoundError(std::string(what)));
  return {};
}

Expected<void> CheckDoctor(const platform::db::Querier& q, const platform::Scope& s,
                           const std::optional<platform::Uuid>& id) {
  if (!id) return {};
  return CheckStaff(q, s, *id, "Doctor");
}

platform::Time VisitDateFor(const platform::Time& now) {
  if (platform::DayOf(now).Weekday() == 0) return now.Add(std::chrono::hours(24));
  return now;
}

VisitResponse ToVisitResponse(const Visit& v) {
  VisitResponse r;
  platform::CopyMembers(r, v);
  if (v.patient.value) r.patient = patient::ToPatientResponse(*v.patient.value);  // with the age
  return r;
}

VisitQueueResponse ToVisitQueueResponse(const VisitQueue& q) {
  VisitQueueResponse r;
  platform::CopyMembers(r, q);
  r.patient = VisitQueueResponse::Opt<patient::PatientResponse>();
  if (q.visit.value) {
    if (q.visit.value->patient.value) r.patient = patient::ToPatientResponse(*q.visit.value->patient.value);
    r.visit = ToVisitResponse(*q.visit.value);
  }
  return r;
}

VisitService::VisitService(std::shared_ptr<VisitRepository> repo, std::shared_ptr<platform::db::Pool> pool)
    : repo_(std::move(repo)), pool_(std::move(pool)) {}

Expected<pagination::Page<std::vector<VisitResponse>>> VisitService::ListVisits(const platform::Scope& s,
                                                                                const pagination::Params& params,
                                                                                const ListFilter& filter) const {
  auto page = repo_->ListVisits(s, filter, params.PerPage, params.Offset);
  if (!page) return Internal(page.error(), "Failed to list visits");
  std::vector<VisitResponse> items;
  items.reserve(page->first.size());
  for (const auto& v : page->first) items.push_back(ToVisitResponse(v));
  return pagination::NewPage(params, page->second, std::move(items));
}

Expected<VisitResponse> VisitService::GetVisit(const platform::Scope& s, const platform::Uuid& id) const {
  auto v = repo_->FindVisit(s, id);
  if (!v) return Internal(v.error(), "Failed to get visit", {{"visit_id", id.String()}});
  if (!*v) return Fail(VisitNotFound());
  return ToVisitResponse(**v);
}

Expected<VisitResponse> VisitService::CreateVisit(const platform::Actor& a, const CreateVisitRequest& req) const {
  if (!req.patient_id.value) return Fail(platform::NewValidationError("Invalid patient ID"));
  if (!req.poli_id.value) return Fail(platform::NewValidationError("Invalid poli ID"));
  const platform::Uuid poli_id = *req.poli_id.value;

  Visit v;
  // The identifiers, the referral and the notes as sent; a referral date
  // that does not read as a date leaves none.
  platform::CopyMembers(v, req);
  const platform::DayTime visit_date = VisitDateFor(platform::ClockNow());
  v.poli_id = poli_id;
  v.visit_date = visit_date;
  if (!Present(req.visit_type)) v.visit_type = VisitTypeOutpatient;
  v.visit_status = VisitStatusRegistered;
  v.payment_status = PaymentStatusUnpaid;
  VisitQueue q;
  q.queue_status = QueueStatusRegistered;
  q.doctor_id = v.doctor_id;

  // The patient, the clinic and the doctor are checked first, then the
  // numbers drawn, each in a statement that is its own transaction: the
  // centre's and the clinic's counter rows, which every registration there
  // takes, are held for that statement alone, never while another request's
  // registration runs, so that registrations at one clinic wait on nothing
  // longer. The registration's statement then holds the patient (a share
  // lock) and stores the visit and its queue row: a simultaneous deletion
  // of the patient either waits for it or is seen by it (nothing stored,
  // 404; the numbers drawn stay unused).
  auto patient = repo_->HasPatient(a, *req.patient_id.value);
  if (!patient) return Internal(patient.error(), "Failed to get patient");
  if (!*patient) return Fail(platform::NewNotFoundError("Patient"));
  auto poli = repo_->HasPoli(a, poli_id);
  if (!poli) return Internal(poli.error(), "Failed to get poli");
  if (!*poli) return Fail(PoliNotFound());
  if (auto ok = CheckDoctor(*pool_, a, v.doctor_id.value); !ok)
    return platform::PassOrInternal(ok.error(), "Failed to get doctor");
  auto numbers = repo_->DrawNumbers(a, poli_id, visit_date);
  if (!numbers) return Internal(numbers.error(), "Failed to generate visit number");
  v.visit_number = numbers->first;
  v.queue_number.value = numbers->second;

  auto stored = repo_->RegisterVisit(a, v, q);
  if (!stored) return Internal(stored.error(), "Failed to create visit");
  // The patient was deleted (or left the centre) since its check.
  if (!*stored) return Fail(platform::NewNotFoundError("Patient"));
  log::Info()
      .Str("visit_id", (*stored)->id.String())
      .Str("visit_number", (*stored)->visit_number)
      .Int("queue_number", (*stored)->queue_number.value.value_or(0))
      .Msg("Visit registered successfully");
  return ToVisitResponse(**stored);
}

Expected<VisitResponse> VisitService::UpdateVisit(const platform::Actor& a, const platform::Uuid& id,
                                                  const UpdateVisitRequest& req) const {
  std::optional<Visit> stored;
  // Read, changed and written under the visit's lock (and its patient's),
  // so a simultaneous edit or completion is applied to what this one stored.
  auto done = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    auto updated = VisitRepository::UpdateVisit(tx, a, id, [&](Visit& v) -> Expected<void> {
      if (req.poli_id) {
        // The new clinic must be one of the caller's health centre.
        if (!req.poli_id->value) return Fail(PoliNotFound());
        auto poli = VisitRepository::HasPoli(tx, a, *req.poli_id->value);
        if (!poli) return platform::InternalLater(poli.error(), "Failed to get poli");
        if (!*poli) return Fail(PoliNotFound());
      }
      if (req.doctor_id) {
        if (auto ok = CheckDoctor(tx, a, req.doctor_id->value); !ok) return ok;
      }
      platform::PatchMembers(v, req);
      // A doctor sent as empty or unreadable text is taken off the visit.
      if (req.doctor_id) v.doctor_id = req.doctor_id->value;
      return {};
    });
    if (!updated) return Fail(updated.error());
    if (!*updated) return Fail(VisitNotFound());
    auto back = platform::ReadBack(VisitRepository::FindVisit(tx, a, id));
    if (!back)
      return platform::InternalLater(back.error(), "Failed to read the updated visit", {{"visit_id", id.String()}});
    stored = std::move(*back);
    return {};
  });
  if (!done) return platform::PassOrInternal(done.error(), "Failed to update visit");
  return ToVisitResponse(*stored);
}

Expected<void> VisitService::UpdateVisitStatus(const platform::Actor& a, const platform::Uuid& id,
                                               const std::string& status) const {
  // Under the visit's lock (and its patient's), as the other changes of a
  // visit: a visit whose patient is deleted meanwhile is not found.
  auto done = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    auto found = VisitRepository::LockVisit(tx, a, id);
    if (!found) return platform::InternalLater(found.error(), "Failed to get visit");
    if (!*found) return Fail(VisitNotFound());
    auto updated = VisitRepository::UpdateVisitStatus(tx, a, id, status);
    if (!updated) return platform::InternalLater(updated.error(), "Failed to update visit status");
    if (!*updated) return Fail(VisitNotFound());
    return {};
  });
  if (!done) return platform::PassOrInternal(done.error(), "Failed to update visit status");
  log::Info().Str("visit_id", id.String()).Str("status", status).Msg("Visit status updated");
  return {};
}

Expected<void> VisitService::CompleteVisit(const platform::Actor& a, const platform::Uuid& id,
                                           const CompleteVisitRequest& req) const {
  auto done = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    auto updated = VisitRepository::UpdateVisit(tx, a, id, [&](Visit& v) -> Expected<void> {
      // The doctor changes only to one sent as a UUID, of the caller's centre.
      if (req.doctor_id && req.doctor_id->value) {
        if (auto ok = CheckDoctor(tx, a, req.doctor_id->value); !ok) return ok;
      }
      const platform::Time now = platform::Time::NowUTC();
      v.visit_status = VisitStatusCompleted;
      v.outcome_status = req.outcome_status;
      v.outcome_notes = req.outcome_notes;
      v.outcome_at = now;
      v.completed_at = now;
      if (req.doctor_id && req.doctor_id->value) v.doctor_id = *req.doctor_id->value;
      v.final_diagnosis_id = req.final_diagnosis_id;
      v.final_diagnosis_notes = req.final_diagnosis_notes;
      return {};
    });
    if (!updated) return Fail(updated.error());
    if (!*updated) return Fail(VisitNotFound());
    return {};
  });
  if (!done) return platform::PassOrInternal(done.error(), "Failed to complete visit");
  return {};
}

Expected<std::vector<VisitQueueResponse>> VisitService::ListQueue(const platform::Scope& s,
                                                                  const platform::Uuid& poli_id,
                                                                  const std::string& queue_date,
                                                                  const std::string& status) const {
  platform::Date date;
  if (!queue_date.empty()) {
    auto d = platform::Date::Parse(queue_date);
    if (!d) return Fail(platform::NewValidationError("Invalid queue date format"));
    date = *d;
  } else {
    date = platform::Date::Today();
  }
  auto rows = repo_->ListQueue(s, poli_id, date, status);
  if (!rows) return Internal(rows.error(), "Failed to list queue");
  std::vector<VisitQueueResponse> out;
  out.reserve(rows->size());
  for (const auto& q : *rows) out.push_back(ToVisitQueueResponse(q));
  return out;
}

}  // namespace area::visit
