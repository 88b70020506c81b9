/*
 * Turns what the repository reads and writes into the register's answers and errors. A read maps
 * rows to responses; a row that is not there becomes the not-found error, and a database failure
 * goes through Internal with a message of its own. A single registration or an update lets the
 * unique keys of the table find duplicates and translates the refusal afterwards. The batch
 * instead asks for the held numbers first, decides each request in memory and then inserts the
 * accepted ones together. Success is logged after the repository call has succeeded, with
 * identifiers only.
 */
#include "area/patient/service.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "area/patient/repository.hpp"
#include "platform/db/db.hpp"
#include "platform/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/records.hpp"

namespace area::patient {

namespace log = platform::log;
using platform::Expected;
using platform::Fail;
using platform::Internal;

namespace {

std::shared_ptr<const platform::AppError> NotFound() { return platform::NewNotFoundError("Patient"); }
// Shared by the single and the batch registration: the batch copies the message out of this error,
// so both give the same text for the same refusal.
std::shared_ptr<const platform::AppError> NikTaken() { return platform::NewConflictError("NIK already registered"); }
std::shared_ptr<const platform::AppError> BpjsTaken() {
  return platform::NewConflictError("BPJS number already registered");
}

// An empty text counts as no number. Without the second test, two batch requests with an empty NIK
// would be taken for duplicates of each other.
bool Present(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }

// A failed insert or update that a unique key of the register refused: a
// living patient of the centre holds the number. The NIK's key is checked
// first, so a request that repeats both numbers is told of the NIK.
std::optional<std::shared_ptr<const platform::AppError>> DuplicateOf(const platform::Error& err) {
  // Other failures give no duplicate, and the callers then report them through Internal.
  if (!platform::db::IsUniqueViolation(err)) return std::nullopt;
  const std::string& key = platform::db::Constraint(err);
  if (key == "uq_patients_puskesmas_nik") return NikTaken();
  if (key == "uq_patients_puskesmas_bpjs") return BpjsTaken();
  // A unique key that is not named above is no duplicate the caller can be told about, so it too
  // ends as an internal failure.
  return std::nullopt;
}

}  // namespace

PatientService::PatientService(std::shared_ptr<PatientRepository> repo) : repo_(std::move(repo)) {}

Expected<pagination::Page<std::vector<PatientResponse>>> PatientService::ListPatients(const platform::Scope& s,
                                                                                      const pagination::Params& params,
                                                                                      const ListFilter& filter) const {
  auto page = repo_->ListPatients(s, filter, params.PerPage, params.Offset);
  if (!page) return Internal(page.error(), "Failed to list patients");
  std::vector<PatientResponse> items;
  items.reserve(page->first.size());
  for (const auto& p : page->first) items.push_back(ToPatientResponse(p));
  return pagination::NewPage(params, page->second, std::move(items));
}

Expected<std::vector<PatientResponse>> PatientService::SearchPatients(const platform::Scope& s,
                                                                      const std::string& query, int64_t limit) const {
  std::vector<PatientResponse> out;
  // size() counts bytes: "a" ends here without a query, while a single "é" passes because UTF-8
  // stores it in two.
  if (query.size() < 2) return out;
  ListFilter filter;
  filter.search = query;
  auto rows = repo_->FindPatients(s, filter, limit, 0);
  if (!rows) return Internal(rows.error(), "Failed to search patients");
  out.reserve(rows->size());
  for (const auto& p : *rows) out.push_back(ToPatientResponse(p));
  return out;
}

Expected<PatientDetailResponse> PatientService::GetPatient(const platform::Scope& s, const platform::Uuid& id) const {
  auto p = repo_->FindPatient(s, id);
  if (!p) return Internal(p.error(), "Failed to get patient", {{"patient_id", id.String()}});
  // Two layers: the outer one says whether the query worked, the inner one whether there was a
  // row. The outer must be tested first, since reading the inner one needs a successful result.
  if (!*p) return Fail(NotFound());
  return ToPatientDetailResponse(**p);
}

namespace {

// The row of a registration but its number (and what the insert sets).
Patient NewPatient(const CreatePatientRequest& req) {
  Patient p;
  // Absent keys are NULL, empty text stays; a birth date that does not read
  // as a date (the import may bring one) leaves none.
  platform::CopyMembers(p, req);
  // This must follow CopyMembers, which could otherwise overwrite the default. An absent and an
  // empty insurance type both end as InsuranceNone.
  if (!Present(req.insurance_type)) p.insurance_type = InsuranceNone;
  p.is_active = true;
  return p;
}

// The line of a registration: its identifiers, never the patient's name.
void LogRegistered(const Patient& p) {
  log::Info().Str("patient_id", p.id.String()).Str("mrn", p.medical_record_number).Msg("Patient created successfully");
}

}  // namespace

Expected<PatientDetailResponse> PatientService::CreatePatient(const platform::Actor& a,
                                                              const CreatePatientRequest& req) const {
  Patient p = NewPatient(req);
  // p goes in without its medical record number. The log line and the answer below read p again,
  // so they rely on the repository having completed it.
  if (auto r = repo_->CreatePatient(a, p); !r) {
    if (auto dup = DuplicateOf(r.error())) return Fail(*dup);
    return Internal(r.error(), "Failed to create patient");
  }
  LogRegistered(p);
  return ToPatientDetailResponse(p);
}

Expected<std::vector<std::optional<std::string>>> PatientService::CreatePatients(
    const platform::Actor& a, const std::vector<const CreatePatientRequest*>& reqs) const {
  std::vector<std::string> niks, bpjs_numbers;
  for (const CreatePatientRequest* req : reqs) {
    // Empty numbers are left out here as in the checks below, so they are neither looked up nor
    // taken.
    if (Present(req->nik)) niks.push_back(*req->nik);
    if (Present(req->bpjs_number)) bpjs_numbers.push_back(*req->bpjs_number);
  }
  auto held = repo_->HeldNumbersOf(a, niks, bpjs_numbers);
  if (!held) return Fail(held.error());
  // The checks of CreatePatient in order: a request registered before takes
  // its numbers for the requests after it.
  std::unordered_set<std::string> nik_taken(held->niks.begin(), held->niks.end());
  std::unordered_set<std::string> bpjs_taken(held->bpjs_numbers.begin(), held->bpjs_numbers.end());
  // Every outcome starts empty, which means registered; only a refusal writes to it. Outcomes keep
  // the positions of the requests, while rows holds just the accepted ones. With NIKs 1, 1 and 2,
  // none held before, the outcomes are empty, message, empty and rows has two entries.
  std::vector<std::optional<std::string>> outcomes(reqs.size());
  std::vector<Patient> rows;
  for (size_t i = 0; i < reqs.size(); ++i) {
    const CreatePatientRequest& req = *reqs[i];
    if (Present(req.nik) && nik_taken.contains(*req.nik)) {
      outcomes[i] = NikTaken()->message;
      continue;
    }
    if (Present(req.bpjs_number) && bpjs_taken.contains(*req.bpjs_number)) {
      outcomes[i] = BpjsTaken()->message;
      continue;
    }
    // The numbers are taken only after both checks have passed, so a request refused for its BPJS
    // number does not block its NIK for a later request.
    if (Present(req.nik)) nik_taken.insert(*req.nik);
    if (Present(req.bpjs_number)) bpjs_taken.insert(*req.bpjs_number);
    rows.push_back(NewPatient(req));
  }
  if (auto r = repo_->CreatePatients(a, rows); !r) return Fail(r.error());
  for (const auto& p : rows) LogRegistered(p);
  return outcomes;
}

Expected<PatientDetailResponse> PatientService::UpdatePatient(const platform::Actor& a, const platform::Uuid& id,
                                                              const UpdatePatientRequest& req) const {
  // The patch runs inside the repository's update, on the patient it hands over. The lambda
  // borrows req, so it must not outlive this call.
  auto r = repo_->UpdatePatient(a, id, [&req](Patient& p) { platform::PatchMembers(p, req); });
  if (!r) {
    if (auto dup = DuplicateOf(r.error())) return Fail(*dup);
    return Internal(r.error(), "Failed to update patient");
  }
  if (!*r) return Fail(NotFound());
  const Patient& p = **r;
  log::Info().Str("patient_id", p.id.String()).Msg("Patient updated successfully");
  return ToPatientDetailResponse(p);
}

Expected<void> PatientService::DeletePatient(const platform::Actor& a, const platform::Uuid& id) const {
  auto deleted = repo_->DeletePatient(a, id);
  if (!deleted) return Internal(deleted.error(), "Failed to delete patient");
  if (!*deleted) return Fail(NotFound());
  log::Info().Str("patient_id", id.String()).Str("deleted_by", a.user_id.String()).Msg("Patient deleted successfully");
  return {};
}

}  // namespace area::patient
