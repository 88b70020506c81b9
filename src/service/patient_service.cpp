/*
 * Runs the patient register, the visits and the daily queue of a health centre on top of two
 * repositories. Methods given a record's id load the record first and compare its centre with the
 * caller's, so a record of another centre is answered as a missing one. Writes then build or
 * change a model object, stamp the acting user and hand it to the repository. Registering a visit
 * joins the parts: it checks patient and clinic, fixes the visit day, draws a visit and a queue
 * number for that day, and stores visit and queue row in one call. The only state shared between
 * calls in this file is a replaceable clock behind a mutex.
 */
#include "service/patient_service.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "model/poli.hpp"
#include "model/visit.hpp"
#include "pkg/response/response.hpp"
#include "platform/db/db.hpp"
#include "platform/log/log.hpp"
#include "repository/master_repository.hpp"
#include "repository/patient_repository.hpp"

namespace service {

namespace log = platform::log;
using platform::Fail;

namespace {

// Guards g_clock, which Now reads and SetClockForTesting replaces, possibly on different threads.
std::mutex g_clock_mu;
// Empty means that the real clock is used.
std::function<platform::Time()> g_clock;

// Current time, from the replacement clock if one is set. That clock is called while the mutex is
// held, so it must not call SetClockForTesting or Now itself: std::mutex cannot be locked twice by
// one thread.
platform::Time Now() {
  {
    std::lock_guard lock(g_clock_mu);
    if (g_clock) {
      platform::Time t = g_clock();
      // A replacement may return a time that is not local. It is converted because the callers
      // derive a calendar day from it, and that day depends on the zone offset.
      return t.local ? t : t.Local();
    }
  }
  return platform::Time::Now();
}

// Midnight UTC of a YYYY-MM-DD text, or none.
std::optional<platform::Time> ParseDateTime(const std::string& text) {
  auto d = platform::Date::Parse(text);
  if (!d) return std::nullopt;
  // Whole days since the epoch times the seconds of a day: 1970-01-02 is day 1 and gives 86400.
  return platform::Time::FromUnix(d->DaysFromEpoch() * 86400);
}

// The calendar date of an instant in its own zone.
platform::Date DateOf(const platform::Time& t) {
  // Adding the offset turns the instant into wall-clock seconds. With an offset of 25200 (7
  // hours), 18:00 UTC becomes 01:00 of the next day, and that next day is the date returned.
  int64_t local = t.sec + t.offset;
  // Rounds down also before 1970, where integer division would round towards zero. For local = -1
  // it computes (-1 - 86399) / 86400 = -1, the last day of 1969, while -1 / 86400 would give 0 and
  // thus 1970-01-01.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  return platform::Date::FromDays(days);
}

// Treats empty text like an absent value. It decides whether a number needs a uniqueness check and
// whether a default applies, whereas Put and Val keep empty text as a value.
bool Present(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }

// Partial update of one field: an absent source leaves dst as it was, a present one overwrites it,
// even with empty text. A request therefore has no way to set a field back to NULL through Put.
template <class T>
void Put(platform::OmitEmpty<std::optional<T>>& dst, const std::optional<T>& src) {
  if (src) dst = *src;
}

// The request's value as the stored one: absent is NULL, empty text stays.
platform::OmitEmpty<std::optional<std::string>> Val(const std::optional<std::string>& v) { return v; }

// Shared answer for failures whose cause the caller is not told. It does not log, so the cause has
// to be logged before the call where it is wanted.
std::unexpected<platform::Error> Internal() { return Fail(response::ErrInternal); }

// A failed insert or update that a unique key of the register refused.
std::optional<std::shared_ptr<const platform::AppError>> DuplicateOf(const platform::Error& err) {
  // Only a unique violation is looked at, and the key is then recognised by its name in the error
  // text. The two names must match those in the database schema. A violation of another unique key
  // gives none, and the caller treats it as an internal error.
  if (!platform::db::IsUniqueViolation(err)) return std::nullopt;
  const std::string& text = err.Text();
  if (text.find("uq_patients_puskesmas_nik") != std::string::npos)
    return response::NewConflictError("NIK already registered");
  if (text.find("uq_patients_puskesmas_bpjs") != std::string::npos)
    return response::NewConflictError("BPJS number already registered");
  return std::nullopt;
}

}  // namespace

// Replaces the clock for the whole process, not for one service. Passing an empty function brings
// the real clock back.
void SetClockForTesting(std::function<platform::Time()> now) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(now);
}

// Moves a visit off the day whose Weekday() is 0 by adding 24 hours, and returns other days
// unchanged. The day is judged in the zone carried by now, so the caller should pass local time:
// near midnight the UTC date may be a different weekday.
platform::Time VisitDateFor(const platform::Time& now) {
  if (DateOf(now).Weekday() == 0) return now.Add(std::chrono::hours(24));
  return now;
}

// Absent, empty and malformed text all give none, so a caller cannot tell a bad id from a missing
// one. It suits optional references such as the doctor; required ids are parsed directly and
// refused.
std::optional<platform::Uuid> ptrUUID(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return platform::Uuid::Parse(*text);
}

// Overlays the request on a loaded patient, touching only the fields the request carries. It
// neither checks uniqueness nor saves: UpdatePatient compares the old numbers before calling it
// and stores the result afterwards.
void applyUpdatePatientRequest(model::Patient& p, const dto::request::UpdatePatientRequest& req) {
  Put(p.nik, req.nik);
  if (req.full_name) p.full_name = *req.full_name;
  Put(p.birth_place, req.birth_place);
  if (req.birth_date) {
    // Text that does not parse leaves the stored birth date alone.
    if (auto t = ParseDateTime(*req.birth_date)) p.birth_date = *t;
  }
  Put(p.gender, req.gender);
  Put(p.blood_type, req.blood_type);
  Put(p.rhesus, req.rhesus);
  Put(p.bpjs_number, req.bpjs_number);
  Put(p.bpjs_fktp_code, req.bpjs_fktp_code);
  Put(p.bpjs_fktp_name, req.bpjs_fktp_name);
  Put(p.phone, req.phone);
  Put(p.phone_alt, req.phone_alt);
  Put(p.email, req.email);
  Put(p.address, req.address);
  Put(p.rt, req.rt);
  Put(p.rw, req.rw);
  Put(p.village_code, req.village_code);
  Put(p.district_code, req.district_code);
  Put(p.regency_code, req.regency_code);
  Put(p.province_code, req.province_code);
  Put(p.postal_code, req.postal_code);
  Put(p.emergency_contact_name, req.emergency_contact_name);
  Put(p.emergency_contact_phone, req.emergency_contact_phone);
  Put(p.emergency_contact_relation, req.emergency_contact_relation);
  Put(p.marital_status, req.marital_status);
  Put(p.education_level, req.education_level);
  Put(p.employment_status, req.employment_status);
  Put(p.religion, req.religion);
  Put(p.ethnicity, req.ethnicity);
  // Assigned directly, since this field is not an optional wrapped in OmitEmpty as Put expects;
  // the same goes for full_name and is_active.
  if (req.insurance_type) p.insurance_type = *req.insurance_type;
  Put(p.insurance_number, req.insurance_number);
  Put(p.insurance_name, req.insurance_name);
  Put(p.mother_name, req.mother_name);
  Put(p.father_name, req.father_name);
  Put(p.spouse_name, req.spouse_name);
  // An update can switch a patient off or on again, while CreatePatient starts each one as active.
  if (req.is_active) p.is_active = *req.is_active;
}

// patientRepo serves patients, visits and the queue; masterRepo is needed only to look up the
// clinic of a visit. Both are used without a null check, so both must be set.
PatientService::PatientService(std::shared_ptr<repository::PatientRepository> patientRepo,
                               std::shared_ptr<repository::MasterRepository> masterRepo)
    : patientRepo_(std::move(patientRepo)), masterRepo_(std::move(masterRepo)) {}

// Returns shared ownership, so several users can hold the same service; its methods are const and
// keep no data of a call in it.
std::shared_ptr<PatientService> NewPatientService(std::shared_ptr<repository::PatientRepository> patientRepo,
                                                  std::shared_ptr<repository::MasterRepository> masterRepo) {
  return std::make_shared<PatientService>(std::move(patientRepo), std::move(masterRepo));
}

// ---------------------------------------------------------------- patients

platform::Expected<dto::response::PatientListResponse> PatientService::ListPatients(
    const platform::Context& ctx, const pagination::Params& params, const platform::Uuid& puskesmas_id,
    const dto::request::PatientListParams& req) const {
  repository::PatientListParams q;
  // The centre comes from the caller's own argument and not from the request filters, so a filter
  // cannot widen the list to another centre.
  q.PuskesmasID = puskesmas_id;
  q.Search = req.Search;
  q.Gender = req.Gender;
  q.Insurance = req.Insurance;
  q.Offset = params.Offset;
  q.Limit = params.PerPage;
  q.SortBy = req.SortBy;
  q.SortOrder = req.SortOrder;
  // On success, page holds the rows of this page first and the total number of matches second. The
  // total is what the page count is computed from, not the number of rows returned.
  auto page = patientRepo_->ListPatients(ctx, q);
  if (!page) {
    log::Error().Err(page.error()).Msg("Failed to list patients");
    return Internal();
  }
  dto::response::PatientListResponse out;
  out.Patients.reserve(page->first.size());
  for (const auto& p : page->first) out.Patients.push_back(dto::response::ToPatientResponse(p));
  out.Page = params.Page;
  out.PerPage = params.PerPage;
  out.Total = page->second;
  out.TotalPages = pagination::TotalPages(page->second, params.PerPage);
  return out;
}

platform::Expected<dto::response::PatientDetailResponse> PatientService::GetPatientByID(
    const platform::Context& ctx, const platform::Uuid& id, const platform::Uuid& puskesmas_id) const {
  auto p = patientRepo_->FindPatientByID(ctx, id);
  if (!p) {
    log::Error().Err(p.error()).Str("patient_id", id.String()).Msg("Failed to get patient");
    return Internal();
  }
  // The null test must come first, because the centre can be read only from a row that was found.
  // A foreign patient gets the same answer as a missing one, so the reply does not reveal that the
  // id exists.
  if (!*p || (*p)->puskesmas_id != puskesmas_id) return Fail(response::NewNotFoundError("Patient"));
  return dto::response::ToPatientDetailResponse(**p);
}

platform::Expected<std::vector<dto::response::PatientResponse>> PatientService::SearchPatients(
    const platform::Context& ctx, const std::string& query, int64_t limit, const platform::Uuid& puskesmas_id) const {
  std::vector<dto::response::PatientResponse> out;
  // Counts bytes, as the reference searches do: "a" gives an empty successful result without a
  // query, "ab" is searched.
  if (query.size() < 2) return out;
  // Reuses the list query with only centre, term and limit set. The other filters and the sort
  // order stay at their defaults, and the total that comes back is not used.
  repository::PatientListParams q;
  q.PuskesmasID = puskesmas_id;
  q.Search = query;
  q.Offset = 0;
  q.Limit = limit;
  auto page = patientRepo_->ListPatients(ctx, q);
  if (!page) return Internal();
  out.reserve(page->first.size());
  for (const auto& p : page->first) out.push_back(dto::response::ToPatientResponse(p));
  return out;
}

// Refuses known duplicates first, then draws the record number, then inserts. In this order a
// registration refused by the checks never asks for a number.
platform::Expected<dto::response::PatientDetailResponse> PatientService::CreatePatient(
    const platform::Context& ctx, const dto::request::CreatePatientRequest& req, const platform::Uuid& puskesmas_id,
    const platform::Uuid& created_by) const {
  // A missing or empty NIK skips the check, so patients without one do not collide with each other
  // here. The check covers the given centre only.
  if (Present(req.nik)) {
    auto hit = patientRepo_->ExistsPatientByNIK(ctx, *req.nik, puskesmas_id);
    // A check that failed says nothing about duplicates, so registration stops instead of going on
    // as if the number were free.
    if (!hit) return Internal();
    if (*hit) return Fail(response::NewConflictError("NIK already registered"));
  }
  // Same rule for the BPJS number, tested separately: a patient may have either number, both or
  // none.
  if (Present(req.bpjs_number)) {
    auto hit = patientRepo_->ExistsPatientByBPJS(ctx, *req.bpjs_number, puskesmas_id);
    if (!hit) return Internal();
    if (*hit) return Fail(response::NewConflictError("BPJS number already registered"));
  }
  auto mrn = patientRepo_->GetNextMRN(ctx, puskesmas_id);
  if (!mrn) {
    log::Error().Err(mrn.error()).Msg("Failed to generate MRN");
    return Internal();
  }

  model::Patient p;
  // The centre, the record number and the creating user are set by the service. The text fields
  // below pass through Val, so absent ones are stored as NULL.
  p.puskesmas_id = puskesmas_id;
  p.medical_record_number = *mrn;
  p.bpjs_number = Val(req.bpjs_number);
  p.bpjs_fktp_code = Val(req.bpjs_fktp_code);
  p.bpjs_fktp_name = Val(req.bpjs_fktp_name);
  p.nik = Val(req.nik);
  p.full_name = req.full_name;
  p.birth_place = Val(req.birth_place);
  // Text that is not a date (the import may bring it) leaves no birth date.
  if (Present(req.birth_date)) {
    if (auto t = ParseDateTime(*req.birth_date)) p.birth_date = *t;
  }
  p.gender = Val(req.gender);
  p.blood_type = Val(req.blood_type);
  p.rhesus = Val(req.rhesus);
  p.phone = Val(req.phone);
  p.phone_alt = Val(req.phone_alt);
  p.email = Val(req.email);
  p.address = Val(req.address);
  p.rt = Val(req.rt);
  p.rw = Val(req.rw);
  p.village_code = Val(req.village_code);
  p.district_code = Val(req.district_code);
  p.regency_code = Val(req.regency_code);
  p.province_code = Val(req.province_code);
  p.postal_code = Val(req.postal_code);
  p.emergency_contact_name = Val(req.emergency_contact_name);
  p.emergency_contact_phone = Val(req.emergency_contact_phone);
  p.emergency_contact_relation = Val(req.emergency_contact_relation);
  p.marital_status = Val(req.marital_status);
  p.education_level = Val(req.education_level);
  p.employment_status = Val(req.employment_status);
  p.religion = Val(req.religion);
  p.ethnicity = Val(req.ethnicity);
  // Absent and empty text both become InsuranceNone, so a new patient is not stored with an empty
  // insurance type.
  p.insurance_type = Present(req.insurance_type) ? *req.insurance_type : std::string(model::InsuranceNone);
  p.insurance_number = Val(req.insurance_number);
  p.insurance_name = Val(req.insurance_name);
  p.mother_name = Val(req.mother_name);
  p.father_name = Val(req.father_name);
  p.spouse_name = Val(req.spouse_name);
  p.is_active = true;
  p.created_by = created_by;

  // p.id is not set in this method and is read only after this call, for the log and the response,
  // so both must stay behind the insert.
  if (auto r = patientRepo_->CreatePatient(ctx, p); !r) {
    // A simultaneous registration took the number between the check and
    // the insert.
    if (auto dup = DuplicateOf(r.error())) return Fail(*dup);
    log::Error().Err(r.error()).Msg("Failed to create patient");
    return Internal();
  }
  log::Info()
      .Str("patient_id", p.id.String())
      .Str("mrn", p.medical_record_number)
      .Str("full_name", p.full_name)
      .Msg("Patient created successfully");
  return dto::response::ToPatientDetailResponse(p);
}

// Loads the patient, changes the copy and writes it back. Fields missing from the request keep the
// values that were read at the start.
platform::Expected<dto::response::PatientDetailResponse> PatientService::UpdatePatient(
    const platform::Context& ctx, const dto::request::UpdatePatientRequest& req, const platform::Uuid& id,
    const platform::Uuid& updated_by, const platform::Uuid& puskesmas_id) const {
  auto found = patientRepo_->FindPatientByID(ctx, id);
  if (!found) return Internal();
  if (!*found || (*found)->puskesmas_id != puskesmas_id) return Fail(response::NewNotFoundError("Patient"));
  // Takes the row out of found, which must not be read afterwards.
  model::Patient p = std::move(**found);

  // Checks only a number that really changes. If the stored NIK were sent back unchanged, the
  // patient's own row would count as a hit and the update would be refused as a conflict with
  // itself.
  if (Present(req.nik) && (!p.nik.value || *p.nik.value != *req.nik)) {
    auto hit = patientRepo_->ExistsPatientByNIK(ctx, *req.nik, p.puskesmas_id);
    if (!hit) return Internal();
    if (*hit) return Fail(response::NewConflictError("NIK already registered"));
  }
  // Same reasoning for the BPJS number: a patient without a stored one is checked too, as any
  // number is then new.
  if (Present(req.bpjs_number) && (!p.bpjs_number.value || *p.bpjs_number.value != *req.bpjs_number)) {
    auto hit = patientRepo_->ExistsPatientByBPJS(ctx, *req.bpjs_number, p.puskesmas_id);
    if (!hit) return Internal();
    if (*hit) return Fail(response::NewConflictError("BPJS number already registered"));
  }

  // Must follow both checks, since it overwrites the old numbers they compare with.
  applyUpdatePatientRequest(p, req);
  p.updated_by = updated_by;
  if (auto r = patientRepo_->UpdatePatient(ctx, p); !r) {
    // The checks above and this write are separate steps, so another request can take the number
    // in between. The unique key then refuses the write, and the caller still gets the conflict
    // message.
    if (auto dup = DuplicateOf(r.error())) return Fail(*dup);
    log::Error().Err(r.error()).Msg("Failed to update patient");
    return Internal();
  }
  log::Info().Str("patient_id", p.id.String()).Msg("Patient updated successfully");
  return dto::response::ToPatientDetailResponse(p);
}

platform::Expected<void> PatientService::DeletePatient(const platform::Context& ctx, const platform::Uuid& id,
                                                       const platform::Uuid& deleted_by,
                                                       const platform::Uuid& puskesmas_id) const {
  // The delete call takes no centre, so the patient is loaded first to confirm that it belongs to
  // the caller's.
  auto found = patientRepo_->FindPatientByID(ctx, id);
  if (!found) return Internal();
  if (!*found || (*found)->puskesmas_id != puskesmas_id) return Fail(response::NewNotFoundError("Patient"));
  if (auto r = patientRepo_->DeletePatient(ctx, id, deleted_by); !r) {
    log::Error().Err(r.error()).Msg("Failed to delete patient");
    return Internal();
  }
  log::Info()
      .Str("patient_id", id.String())
      .Str("deleted_by", deleted_by.String())
      .Msg("Patient deleted successfully");
  return {};
}

// ---------------------------------------------------------------- visits

platform::Expected<dto::response::VisitListResponse> PatientService::ListVisits(
    const platform::Context& ctx, const platform::Uuid& puskesmas_id, const pagination::Params& params,
    const dto::request::VisitListParams& req) const {
  repository::VisitListParams q;
  q.PuskesmasID = puskesmas_id;
  // An empty id sets no filter. Text that does not parse turns into a default Uuid{} and does not
  // raise an error.
  if (!req.PatientID.empty()) q.PatientID = platform::Uuid::Parse(req.PatientID).value_or(platform::Uuid{});
  if (!req.PoliID.empty()) q.PoliID = platform::Uuid::Parse(req.PoliID).value_or(platform::Uuid{});
  // Dates that do not parse leave their filter unset, so the list still runs without that
  // restriction. ListQueue differs: it refuses a malformed date.
  if (auto t = ParseDateTime(req.VisitDate)) q.VisitDate = *t;
  q.Status = req.Status;
  if (auto t = ParseDateTime(req.DateFrom)) q.DateFrom = *t;
  if (auto t = ParseDateTime(req.DateTo)) q.DateTo = *t;
  q.Offset = params.Offset;
  q.Limit = params.PerPage;
  q.SortBy = req.SortBy;
  q.SortOrder = req.SortOrder;

  auto page = patientRepo_->ListVisits(ctx, q);
  if (!page) {
    log::Error().Err(page.error()).Msg("Failed to list visits");
    return Internal();
  }
  // The paging fields repeat the caller's parameters beside the total, so a client can move
  // through the pages without keeping them itself.
  dto::response::VisitListResponse out;
  out.visits.reserve(page->first.size());
  for (const auto& v : page->first) out.visits.push_back(dto::response::ToVisitResponse(v));
  out.page = params.Page;
  out.per_page = params.PerPage;
  out.total = page->second;
  out.total_pages = pagination::TotalPages(page->second, params.PerPage);
  return out;
}

platform::Expected<dto::response::VisitResponse> PatientService::GetVisitByID(const platform::Context& ctx,
                                                                              const platform::Uuid& puskesmas_id,
                                                                              const platform::Uuid& id) const {
  auto v = patientRepo_->FindVisitByID(ctx, id);
  if (!v) {
    log::Error().Err(v.error()).Str("visit_id", id.String()).Msg("Failed to get visit");
    return Internal();
  }
  // A visit carries its own centre, so it can be checked without loading the patient.
  if (!*v || (*v)->puskesmas_id != puskesmas_id) return Fail(response::NewNotFoundError("Visit"));
  return dto::response::ToVisitResponse(**v);
}

// Validates both ids, confirms patient and clinic, fixes the day, draws the two numbers, then
// stores. Each step relies on the earlier ones, and nothing is inserted until all of them have
// succeeded.
platform::Expected<dto::response::VisitResponse> PatientService::CreateVisit(
    const platform::Context& ctx, const platform::Uuid& puskesmas_id, const platform::Uuid& user_id,
    const dto::request::CreateVisitRequest& req) const {
  // Both ids are parsed before the first read, so malformed text is reported as a validation error
  // and not as a missing record.
  auto patient_id = platform::Uuid::Parse(req.patient_id);
  if (!patient_id) return Fail(response::NewValidationError("Invalid patient ID"));
  auto poli_id = platform::Uuid::Parse(req.poli_id);
  if (!poli_id) return Fail(response::NewValidationError("Invalid poli ID"));

  auto patient = patientRepo_->FindPatientByID(ctx, *patient_id);
  if (!patient || !*patient || (*patient)->puskesmas_id != puskesmas_id)
    return Fail(response::NewNotFoundError("Patient"));
  // The ids come from the request, so the clinic is tied to the caller's centre just like the
  // patient. Otherwise a visit could join records of two centres.
  auto poli = masterRepo_->GetPoliByID(ctx, *poli_id);
  if (!poli || poli->puskesmas_id != puskesmas_id) return Fail(response::NewNotFoundError("Poli"));

  // Computed once and used for both numbers, the visit and the queue row. Reading the clock again
  // later could cross midnight and number the visit for one day while storing it on another.
  const platform::Time visit_date = VisitDateFor(Now());

  auto visit_number = patientRepo_->GetNextVisitNumber(ctx, puskesmas_id, visit_date);
  if (!visit_number) {
    log::Error().Err(visit_number.error()).Msg("Failed to generate visit number");
    return Internal();
  }
  // Asked for by centre, clinic and day, while the visit number above depends on centre and day
  // only.
  auto queue_number = patientRepo_->GetNextQueueNumber(ctx, puskesmas_id, *poli_id, visit_date);
  if (!queue_number) {
    log::Error().Err(queue_number.error()).Msg("Failed to get queue number");
    return Internal();
  }

  model::Visit v;
  v.puskesmas_id = puskesmas_id;
  v.patient_id = *patient_id;
  v.poli_id = *poli_id;
  v.visit_number = *visit_number;
  v.visit_date = visit_date;
  // Absent and empty text both fall back to the outpatient type.
  v.visit_type = Present(req.visit_type) ? *req.visit_type : std::string(model::VisitTypeOutpatient);
  v.visit_status = model::VisitStatusRegistered;
  v.queue_number = *queue_number;
  v.bpjs_referral_number = Val(req.bpjs_referral_number);
  if (req.bpjs_referral_date) {
    // A referral date that does not parse is left out, and the registration goes on.
    if (auto t = ParseDateTime(*req.bpjs_referral_date)) v.bpjs_referral_date = *t;
  }
  v.bpjs_referral_fkrtl_code = Val(req.bpjs_referral_fkrtl_code);
  v.bpjs_referral_fkrtl_name = Val(req.bpjs_referral_fkrtl_name);
  v.chief_complaint = Val(req.chief_complaint);
  v.notes = Val(req.notes);
  v.doctor_id = ptrUUID(req.doctor_id);
  v.created_by = user_id;
  v.payment_status = model::PaymentStatusUnpaid;

  // The queue row repeats the centre, clinic, day, number and doctor of the visit. The two must
  // agree, so a change to one of these assignments belongs in both objects.
  model::VisitQueue q;
  q.puskesmas_id = puskesmas_id;
  q.poli_id = *poli_id;
  q.queue_date = visit_date;
  q.queue_number = *queue_number;
  q.queue_status = model::QueueStatusRegistered;
  q.doctor_id = ptrUUID(req.doctor_id);

  // The visit and its queue row are stored together or not at all.
  if (auto r = patientRepo_->CreateVisitWithQueue(ctx, v, q); !r) {
    // The start of the error text tells which of the two inserts failed. It affects the log
    // message only; the caller gets the same error either way. The prefix must match the wording
    // used by the repository.
    bool queue = r.error().Text().starts_with("failed to create visit queue");
    log::Error().Err(r.error()).Msg(queue ? "Failed to create visit queue" : "Failed to create visit");
    return Internal();
  }

  // Reads the visit back and answers from the stored row instead of from v, which holds only what
  // was set here. If this read fails, the visit is already stored although the caller gets an
  // error.
  auto stored = patientRepo_->FindVisitByID(ctx, v.id);
  if (!stored || !*stored) return Internal();
  log::Info()
      .Str("visit_id", v.id.String())
      .Str("visit_number", v.visit_number)
      .Int("queue_number", *queue_number)
      .Msg("Visit registered successfully");
  return dto::response::ToVisitResponse(**stored);
}

platform::Expected<dto::response::VisitResponse> PatientService::UpdateVisit(
    const platform::Context& ctx, const platform::Uuid& puskesmas_id, const platform::Uuid& id,
    const platform::Uuid& user_id, const dto::request::UpdateVisitRequest& req) const {
  auto found = patientRepo_->FindVisitByID(ctx, id);
  if (!found || !*found || (*found)->puskesmas_id != puskesmas_id) return Fail(response::NewNotFoundError("Visit"));
  // The loaded row is the base of the update, so columns the request does not name are written
  // back as they were read.
  model::Visit v = std::move(**found);

  if (req.poli_id) {
    // The new clinic must be one of the caller's health centre.
    auto poli_id = platform::Uuid::Parse(*req.poli_id);
    // A malformed clinic id is answered like an unknown one, unlike in CreateVisit, where it is a
    // validation error.
    if (!poli_id) return Fail(response::NewNotFoundError("Poli"));
    auto poli = masterRepo_->GetPoliByID(ctx, *poli_id);
    if (!poli || poli->puskesmas_id != puskesmas_id) return Fail(response::NewNotFoundError("Poli"));
    v.poli_id = *poli_id;
  }
  // Absent keeps the doctor, while empty or malformed text clears it, because ptrUUID then gives
  // none.
  if (req.doctor_id) v.doctor_id = ptrUUID(req.doctor_id);
  if (req.visit_type) v.visit_type = *req.visit_type;
  if (req.visit_status) v.visit_status = *req.visit_status;
  // Empty text overwrites the stored complaint, an absent value keeps it.
  Put(v.chief_complaint, req.chief_complaint);
  Put(v.notes, req.notes);
  v.updated_by = user_id;

  if (auto r = patientRepo_->UpdateVisit(ctx, v); !r) return Internal();
  // Read again so that the answer shows the row as stored after the update.
  auto stored = patientRepo_->FindVisitByID(ctx, id);
  if (!stored || !*stored) return Internal();
  return dto::response::ToVisitResponse(**stored);
}

platform::Expected<void> PatientService::UpdateVisitStatus(const platform::Context& ctx,
                                                           const platform::Uuid& puskesmas_id,
                                                           const platform::Uuid& id, const platform::Uuid& user_id,
                                                           const std::string& status) const {
  // Loaded only to prove that the visit exists in the caller's centre. The row is not written
  // back, as the call below takes just the id, the status and the user.
  auto found = patientRepo_->FindVisitByID(ctx, id);
  if (!found || !*found || (*found)->puskesmas_id != puskesmas_id) return Fail(response::NewNotFoundError("Visit"));
  if (auto r = patientRepo_->UpdateVisitStatus(ctx, id, status, user_id); !r) {
    log::Error().Err(r.error()).Msg("Failed to update visit status");
    return Internal();
  }
  log::Info().Str("visit_id", id.String()).Str("status", status).Msg("Visit status updated");
  return {};
}

platform::Expected<void> PatientService::CompleteVisit(const platform::Context& ctx,
                                                       const platform::Uuid& puskesmas_id, const platform::Uuid& id,
                                                       const platform::Uuid& user_id,
                                                       const dto::request::CompleteVisitRequest& req) const {
  auto found = patientRepo_->FindVisitByID(ctx, id);
  if (!found || !*found || (*found)->puskesmas_id != puskesmas_id) return Fail(response::NewNotFoundError("Visit"));
  model::Visit v = std::move(**found);

  // Read once, so outcome_at and completed_at are exactly equal. It is the real UTC time: a clock
  // set through SetClockForTesting does not affect it.
  const platform::Time now = platform::Time::NowUTC();
  v.visit_status = model::VisitStatusCompleted;
  v.outcome_status = req.outcome_status;
  // Val replaces the stored value even when the request has none, so completing without notes sets
  // them to NULL. The two diagnosis fields below behave the same way, unlike the Put calls in
  // UpdateVisit.
  v.outcome_notes = Val(req.outcome_notes);
  v.outcome_at = now;
  v.completed_at = now;
  // Only a valid id replaces the doctor. Absent, empty or malformed text keeps the one already on
  // the visit.
  if (auto doctor = ptrUUID(req.doctor_id)) v.doctor_id = *doctor;
  v.final_diagnosis_id = Val(req.final_diagnosis_id);
  v.final_diagnosis_notes = Val(req.final_diagnosis_notes);
  v.updated_by = user_id;

  if (auto r = patientRepo_->UpdateVisit(ctx, v); !r) return Internal();
  return {};
}

// ---------------------------------------------------------------- daily queue

platform::Expected<std::vector<dto::response::VisitQueueResponse>> PatientService::ListQueue(
    const platform::Context& ctx, const platform::Uuid& puskesmas_id, const platform::Uuid& poli_id,
    const std::string& queue_date, const std::string& status) const {
  platform::Date date;
  if (!queue_date.empty()) {
    auto d = platform::Date::Parse(queue_date);
    // A wrong date is refused instead of falling back to today, which would show the queue of a
    // day the caller did not ask for.
    if (!d) return Fail(response::NewValidationError("Invalid queue date format"));
    date = *d;
  } else {
    platform::Time now = Now();
    // Without a date the current day in local time is meant. The conversion matters near midnight:
    // at 18:00 UTC with an offset of 7 hours the local day is already the next one.
    date = DateOf(now.local ? now : now.Local());
  }
  auto rows = patientRepo_->ListQueue(ctx, puskesmas_id, poli_id, date, status);
  if (!rows) {
    log::Error().Err(rows.error()).Msg("Failed to list queue");
    return Internal();
  }
  // With no rows the result is an empty vector and still a success.
  std::vector<dto::response::VisitQueueResponse> out;
  out.reserve(rows->size());
  for (const auto& q : *rows) out.push_back(dto::response::ToVisitQueueResponse(q));
  return out;
}

}  // namespace service
