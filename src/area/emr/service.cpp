/*
 * Carries out the requests on a visit's medical record and what hangs on it, between the HTTP
 * handlers and the SQL of the repository. Creating, changing and signing run in a transaction that
 * first holds the visit, so the visit cannot drop out between the check and the write. Lists and
 * deletes go straight to the repository, which keeps them to the centre, and a delete that finds
 * nothing becomes a 404. A missing row, a refused request and a database failure stay apart on the
 * way out: the first two reach the client as they are, the last is reported as internal.
 */
#include "area/emr/service.hpp"

#include <utility>

#include "area/emr/repository.hpp"
#include "area/visit/face.hpp"
#include "platform/db/db.hpp"
#include "platform/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/records.hpp"

namespace area::emr {

namespace log = platform::log;
using platform::Expected;
using platform::Fail;
using platform::Internal;

namespace {

// The same answer serves a record that does not exist and one the centre cannot see, so the two
// cannot be told apart from outside.
std::shared_ptr<const platform::AppError> RecordNotFound() { return platform::NewNotFoundError("Medical record"); }
std::shared_ptr<const platform::AppError> VisitNotFound() { return platform::NewNotFoundError("Visit"); }

// The visit a write is made under, held on its transaction
// (visit::HoldVisit); 404 "Visit not found" when the centre has no such
// visit or its patient is deleted.
Expected<visit::Visit> HeldVisit(const platform::db::Tx& tx, const platform::Scope& s, const platform::Uuid& id) {
  // The result has two layers: an error when the lookup failed, and an empty optional when it
  // worked but found no visit. They must be tested in this order, since the optional may be read
  // only after the error is ruled out.
  auto v = visit::HoldVisit(tx, s, id);
  if (!v) return Fail(v.error());
  if (!*v) return Fail(VisitNotFound());
  return std::move(**v);
}

// The same for a write under the centre's medical record: 404 "Medical
// record not found" when there is none, or its visit's patient is deleted
// (whose records the centre no longer shows).
Expected<visit::Visit> HeldVisitOfRecord(const platform::db::Tx& tx, const platform::Scope& s,
                                         const platform::Uuid& record_id) {
  // The request names just the record, so the record is read first to learn which visit to hold.
  // Both steps use the caller's transaction, and the hold therefore lasts for the write that
  // follows.
  auto rec = EMRRepository::FindMedicalRecord(tx, s, record_id);
  if (!rec) return Fail(rec.error());
  if (!*rec) return Fail(RecordNotFound());
  auto v = visit::HoldVisit(tx, s, (*rec)->visit_id);
  if (!v) return Fail(v.error());
  // The caller asked for a record and never named a visit, so the answer speaks of the record here
  // too.
  if (!*v) return Fail(RecordNotFound());
  return std::move(**v);
}

}  // namespace

// One shared object for the whole program: the prescription route compares its address with that
// of the error it receives. Failing with a newly made error of the same text would not match
// there.
const std::shared_ptr<const platform::AppError> ErrRecordOfAnotherVisit =
    platform::NewValidationError("The medical record is not the record of the visit");

// Copies the prescription's own fields, then its items in their stored order. The loop pushes
// through r.items without a test, so the copied response must already hold a list; a prescription
// without items then shows an empty one.
PrescriptionResponse ToPrescriptionResponse(const PrescriptionWithItems& p) {
  auto r = platform::Copied<PrescriptionResponse>(p.prescription);
  for (const auto& item : p.items) r.items->push_back(platform::Copied<PrescriptionItemResponse>(item));
  return r;
}

// The repository and visits_ serve the reads made outside a transaction; pool_ opens the
// transactions, in which the repository's static methods are called with the tx.
EMRService::EMRService(std::shared_ptr<EMRRepository> repo, std::shared_ptr<visit::Visits> visits,
                       std::shared_ptr<platform::db::Pool> pool)
    : repo_(std::move(repo)), visits_(std::move(visits)), pool_(std::move(pool)) {}

// The variant for plain reads: it finds the visit itself and then runs the other overload on the
// pool. The write methods call that overload directly, with their tx and the visit they already
// hold.
Expected<MedicalRecordResponse> EMRService::WithRelations(const platform::Scope& s, const MedicalRecord& rec) const {
  auto v = visits_->FindVisit(s, rec.visit_id);
  if (!v) return Internal(v.error(), "Failed to load the visit of the medical record");
  // A record whose visit the centre cannot see is no record of the centre.
  if (!*v) return Fail(RecordNotFound());
  auto r = WithRelations(*pool_, s, rec, **v);
  if (!r) return platform::PassOrInternal(r.error(), "Failed to load the medical record");
  return r;
}

// Reads all through q. Given a transaction, it therefore sees the rows that transaction has just
// written, before they are committed. The first list that fails to load ends the whole answer, so
// a record is not shown with a part missing.
Expected<MedicalRecordResponse> EMRService::WithRelations(const platform::db::Querier& q, const platform::Scope& s,
                                                          const MedicalRecord& rec, const visit::Visit& v) {
  auto r = platform::Copied<MedicalRecordResponse>(rec);
  r.visit = visit::ToVisitResponse(v);
  auto diagnoses = EMRRepository::GetDiagnosesByMedicalRecordID(q, s, rec.id);
  if (!diagnoses)
    return platform::InternalLater(diagnoses.error(), "Failed to load the diagnoses of the medical record");
  for (const auto& d : *diagnoses) r.diagnoses->push_back(platform::Copied<DiagnosisResponse>(d));
  // The diagnoses hang on the record, but vital signs and prescriptions hang on the visit. A
  // prescription made for the visit without naming a record is thus listed here as well.
  auto vitals = EMRRepository::GetVitalSignsByVisitID(q, s, rec.visit_id);
  if (!vitals) return platform::InternalLater(vitals.error(), "Failed to load the vital signs of the medical record");
  for (const auto& vs : *vitals) r.vital_signs->push_back(platform::Copied<VitalSignResponse>(vs));
  auto prescriptions = EMRRepository::GetPrescriptionsByVisitID(q, s, rec.visit_id);
  if (!prescriptions)
    return platform::InternalLater(prescriptions.error(), "Failed to load the prescriptions of the medical record");
  for (const auto& p : *prescriptions) r.prescriptions->push_back(ToPrescriptionResponse(p));
  return r;
}

Expected<MedicalRecordResponse> EMRService::GetMedicalRecordByVisitID(const platform::Scope& s,
                                                                      const platform::Uuid& visit_id) const {
  auto rec = repo_->FindMedicalRecordByVisitID(s, visit_id);
  if (!rec) return Internal(rec.error(), "Failed to get medical record", {{"visit_id", visit_id.String()}});
  // A visit that has no record yet ends here, with the record reported as missing and not the
  // visit.
  if (!*rec) return Fail(RecordNotFound());
  return WithRelations(s, **rec);
}

Expected<MedicalRecordResponse> EMRService::GetMedicalRecordByID(const platform::Scope& s,
                                                                 const platform::Uuid& id) const {
  auto rec = repo_->FindMedicalRecordByID(s, id);
  if (!rec) return Internal(rec.error(), "Failed to get medical record", {{"id", id.String()}});
  if (!*rec) return Fail(RecordNotFound());
  return WithRelations(s, **rec);
}

Expected<MedicalRecordResponse> EMRService::CreateOrUpdateMedicalRecord(const platform::Actor& a,
                                                                        const CreateMedicalRecordRequest& req) const {
  // Refused before a transaction is opened; below, the visit ID is taken as present.
  if (!req.visit_id.value) return Fail(platform::NewValidationError("Invalid visit ID"));

  // The doctor and the texts as sent (absent ones empty a stored record's);
  // an absent status keeps the stored one, or makes a draft. The answer is
  // read in the save's transaction, while the visit's patient is held.
  MedicalRecordResponse out;
  auto saved = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    // Built afresh in each run: a run again starts from what was sent.
    MedicalRecord rec;
    platform::CopyMembers(rec, req);
    // Must come before the save, because SaveMedicalRecordForVisit relies on its caller to have
    // checked that the visit belongs to the centre.
    auto v = HeldVisit(tx, a, rec.visit_id);
    if (!v) return Fail(v.error());
    if (auto ok = visit::CheckDoctor(tx, a, rec.doctor_id.value); !ok) return ok;
    // The save fills rec with the stored row. The answer below needs this: the ID of an existing
    // record and a status that was kept are not in the request.
    if (auto r = EMRRepository::SaveMedicalRecordForVisit(tx, a, rec); !r) return r;
    auto answer = WithRelations(tx, a, rec, *v);
    if (!answer) return Fail(answer.error());
    // Set as the last step, so a run that fails earlier leaves out untouched and a repeated run
    // overwrites it whole.
    out = std::move(*answer);
    return {};
  });
  // The failure may be a 404 or a refused doctor from inside the transaction, or a database error.
  // The first kind has to reach the client unchanged, so Internal would be wrong here.
  if (!saved) return platform::PassOrInternal(saved.error(), "Failed to save medical record");
  return out;
}

Expected<MedicalRecordResponse> EMRService::UpdateMedicalRecord(const platform::Actor& a, const platform::Uuid& id,
                                                                const UpdateMedicalRecordRequest& req) const {
  MedicalRecordResponse out;
  auto updated = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    auto v = HeldVisitOfRecord(tx, a, id);
    if (!v) return Fail(v.error());
    // The patch is applied to the row as read under its lock, not to an earlier copy. If one
    // request changes the doctor and another a text at the same time, the second waits and then
    // edits the row with the first change in it, so both survive.
    auto stored =
        EMRRepository::UpdateMedicalRecord(tx, a, id, [&](platform::db::Tx& q, MedicalRecord& rec) -> Expected<void> {
          // A request without the doctor key leaves the stored doctor alone and unchecked; a
          // doctor that is sent is checked on the same transaction before it is patched in.
          if (req.doctor_id) {
            if (auto ok = visit::CheckDoctor(q, a, req.doctor_id->value); !ok) return ok;
          }
          // Only the keys sent change; an empty text is stored as empty.
          platform::PatchMembers(rec, req);
          return {};
        });
    if (!stored) return Fail(stored.error());
    // The record was found a moment ago, so this covers one that has gone before its row could be
    // locked.
    if (!*stored) return Fail(RecordNotFound());
    auto answer = WithRelations(tx, a, **stored, *v);
    if (!answer) return Fail(answer.error());
    out = std::move(*answer);
    return {};
  });
  if (!updated) return platform::PassOrInternal(updated.error(), "Failed to update medical record");
  return out;
}

Expected<void> EMRService::SignMedicalRecord(const platform::Actor& a, const platform::Uuid& id) const {
  auto done = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    // Settles the 404 first. The sign statement answers false both for an unknown record and for a
    // signed one, and after this step false can be read as signed.
    if (auto v = HeldVisitOfRecord(tx, a, id); !v) return Fail(v.error());
    auto signed_now = EMRRepository::SignMedicalRecord(tx, a, id);
    if (!signed_now) return Fail(signed_now.error());
    // Nothing changed: the record is signed already.
    if (!*signed_now) return Fail(platform::NewValidationError("Medical record already signed"));
    return {};
  });
  if (!done) return platform::PassOrInternal(done.error(), "Failed to sign medical record");
  // Logged after the transaction has succeeded, so a refused or failed sign leaves no such line.
  log::Info().Str("medical_record_id", id.String()).Msg("Medical record signed");
  return {};
}

Expected<VitalSignResponse> EMRService::CreateVitalSign(const platform::Actor& a,
                                                        const CreateVitalSignRequest& req) const {
  if (!req.visit_id.value) return Fail(platform::NewValidationError("Invalid visit ID"));
  VitalSign vs;
  platform::CopyMembers(vs, req);
  auto created = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    if (auto v = HeldVisit(tx, a, vs.visit_id); !v) return Fail(v.error());
    // The row is passed by reference and answered from below, after the store. Its body-mass index
    // is worked out on the way: 180 cm and 81 kg give 81 / (1.8 * 1.8) = 25.
    if (auto r = EMRRepository::CreateVitalSign(tx, a, vs); !r) return r;
    return {};
  });
  if (!created) return platform::PassOrInternal(created.error(), "Failed to create vital sign");
  return platform::Copied<VitalSignResponse>(vs);
}

Expected<std::vector<VitalSignResponse>> EMRService::GetVitalSignsByVisitID(const platform::Scope& s,
                                                                            const platform::Uuid& visit_id) const {
  // The list keeps to the centre in its query: another centre's visit lists nothing.
  auto rows = repo_->GetVitalSignsByVisitID(s, visit_id);
  if (!rows) return Internal(rows.error(), "Failed to get vital signs");
  std::vector<VitalSignResponse> out;
  out.reserve(rows->size());
  for (const auto& v : *rows) out.push_back(platform::Copied<VitalSignResponse>(v));
  return out;
}

Expected<DiagnosisResponse> EMRService::CreateDiagnosis(const platform::Actor& a,
                                                        const CreateDiagnosisRequest& req) const {
  if (!req.medical_record_id.value) return Fail(platform::NewValidationError("Invalid medical record ID"));
  Diagnosis d;
  platform::CopyMembers(d, req);  // an absent or empty type is stored as primary
  auto created = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    // The request carries no visit, so the visit to hold is found through the record.
    if (auto v = HeldVisitOfRecord(tx, a, d.medical_record_id); !v) return Fail(v.error());
    if (auto r = EMRRepository::CreateDiagnosis(tx, a, d); !r) return r;
    return {};
  });
  if (!created) return platform::PassOrInternal(created.error(), "Failed to create diagnosis");
  return platform::Copied<DiagnosisResponse>(d);
}

Expected<void> EMRService::DeleteDiagnosis(const platform::Scope& s, const platform::Uuid& id) const {
  auto deleted = repo_->DeleteDiagnosis(s, id);
  if (!deleted) return Internal(deleted.error(), "Failed to delete diagnosis");
  // False means that no diagnosis of this centre has the ID; a failed statement has already left
  // through the line above.
  if (!*deleted) return Fail(platform::NewNotFoundError("Diagnosis"));
  return {};
}

Expected<ProcedureResponse> EMRService::CreateProcedure(const platform::Actor& a,
                                                        const CreateProcedureRequest& req) const {
  if (!req.medical_record_id.value) return Fail(platform::NewValidationError("Invalid medical record ID"));
  Procedure p;
  platform::CopyMembers(p, req);
  auto created = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    // As with a diagnosis, an unknown record is answered with 404 before the insert is tried.
    if (auto v = HeldVisitOfRecord(tx, a, p.medical_record_id); !v) return Fail(v.error());
    if (auto r = EMRRepository::CreateProcedure(tx, a, p); !r) return r;
    return {};
  });
  if (!created) return platform::PassOrInternal(created.error(), "Failed to create procedure");
  return platform::Copied<ProcedureResponse>(p);
}

Expected<std::vector<ProcedureResponse>> EMRService::GetProceduresByMedicalRecordID(const platform::Scope& s,
                                                                                    const platform::Uuid& id) const {
  // The record itself is not looked up, so an ID the centre does not have lists nothing.
  auto rows = repo_->GetProceduresByMedicalRecordID(s, id);
  if (!rows) return Internal(rows.error(), "Failed to get procedures");
  std::vector<ProcedureResponse> out;
  out.reserve(rows->size());
  for (const auto& p : *rows) out.push_back(platform::Copied<ProcedureResponse>(p));
  return out;
}

Expected<void> EMRService::DeleteProcedure(const platform::Scope& s, const platform::Uuid& id) const {
  auto deleted = repo_->DeleteProcedure(s, id);
  if (!deleted) return Internal(deleted.error(), "Failed to delete procedure");
  if (!*deleted) return Fail(platform::NewNotFoundError("Procedure"));
  return {};
}

Expected<PrescriptionResponse> EMRService::CreatePrescription(const platform::Actor& a,
                                                              const CreatePrescriptionRequest& req) const {
  if (!req.visit_id.value) return Fail(platform::NewValidationError("Invalid visit ID"));
  const platform::Uuid visit_id = *req.visit_id.value;
  // Read outside the transaction and without a hold, so this result serves the early answer alone
  // and must not be relied on for the insert.
  auto v = visits_->FindVisit(a, visit_id);
  if (!v) return Internal(v.error(), "Failed to get visit");
  if (!*v) return Fail(VisitNotFound());

  PrescriptionWithItems p;
  platform::CopyMembers(p.prescription, req);  // visit, record, valid_until (midnight UTC), notes
  // The record is optional: with the key absent or its value empty, the prescription belongs to
  // the visit alone.
  if (req.medical_record_id && req.medical_record_id->value) {
    auto rec = repo_->FindMedicalRecordByID(a, *req.medical_record_id->value);
    if (!rec) return Internal(rec.error(), "Failed to get medical record");
    // An unknown record and one of another visit get the same error. If the request names visit A
    // and a record made for visit B, it stops here, and no prescription ties the two together.
    if (!*rec || (*rec)->visit_id != visit_id) return Fail(ErrRecordOfAnotherVisit);
  }

  // The checks above answer early, before a number is drawn; the visit is
  // checked again, and its patient held, in the transaction that stores.
  auto number = repo_->NextPrescriptionNumber(a, platform::Date::Today());
  if (!number) return Internal(number.error(), "Failed to get prescription number");
  p.prescription.prescription_number = *number;
  // Set after the members are copied from the request, so each new prescription starts as a draft
  // whatever was sent.
  p.prescription.status = PrescriptionStatusDraft;
  p.items.reserve(req.items.size());
  // The order of the request is kept, as the repository numbers the items by position: three items
  // are stored with sort_order 1, 2 and 3.
  for (const auto& in : req.items) {
    PrescriptionItem item;
    platform::CopyMembers(item, in);
    p.items.push_back(std::move(item));
  }
  auto created = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    // The visit may have changed since the first look, so this second check is the one that counts
    // for the insert.
    if (auto held = HeldVisit(tx, a, visit_id); !held) return Fail(held.error());
    if (auto r = EMRRepository::CreatePrescription(tx, a, p); !r) return r;
    return {};
  });
  if (!created) return platform::PassOrInternal(created.error(), "Failed to create prescription");
  log::Info()
      .Str("prescription_id", p.prescription.id.String())
      .Str("prescription_number", p.prescription.prescription_number)
      .Msg("Prescription created");
  return ToPrescriptionResponse(p);
}

Expected<std::vector<PrescriptionResponse>> EMRService::GetPrescriptionsByVisitID(
    const platform::Scope& s, const platform::Uuid& visit_id) const {
  auto rows = repo_->GetPrescriptionsByVisitID(s, visit_id);
  if (!rows) return Internal(rows.error(), "Failed to get prescriptions");
  std::vector<PrescriptionResponse> out;
  out.reserve(rows->size());
  for (const auto& p : *rows) out.push_back(ToPrescriptionResponse(p));
  return out;
}

Expected<std::vector<PrescriptionResponse>> EMRService::ListPrescriptions(const platform::Scope& s,
                                                                          const std::string& status,
                                                                          const std::string& date) const {
  // The date goes on as an optional, and without one the repository adds no condition on it. The
  // same holds for an empty status, so with neither the centre's whole list comes back.
  auto rows = repo_->ListPrescriptions(s, status, platform::Date::Parse(date));
  if (!rows) return Internal(rows.error(), "Failed to list prescriptions");
  std::vector<PrescriptionResponse> out;
  out.reserve(rows->size());
  for (const auto& p : *rows) out.push_back(ToPrescriptionResponse(p));
  return out;
}

Expected<MedicalCertificateResponse> EMRService::CreateMedicalCertificate(
    const platform::Actor& a, const CreateMedicalCertificateRequest& req) const {
  if (!req.visit_id.value) return Fail(platform::NewValidationError("Invalid visit ID"));
  MedicalCertificate c;
  platform::CopyMembers(c, req);  // dates that do not read as dates are left out
  auto created = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    // The visit is checked before the doctor and the assistant, so a request with both a wrong
    // visit and a missing doctor is told about the visit.
    if (auto v = HeldVisit(tx, a, *req.visit_id.value); !v) return Fail(v.error());
    if (!req.doctor_id.value) return Fail(platform::NewValidationError("Invalid doctor ID"));
    if (auto ok = visit::CheckDoctor(tx, a, *req.doctor_id.value); !ok) return ok;
    // A certificate needs a doctor but not an assistant: an absent or empty one skips the check,
    // while one that is sent must pass it or nothing is stored.
    if (req.assistant_id && req.assistant_id->value) {
      if (auto ok = visit::CheckStaff(tx, a, *req.assistant_id->value, "Assistant"); !ok) return ok;
    }
    if (auto r = EMRRepository::CreateMedicalCertificate(tx, a, c); !r) return r;
    return {};
  });
  if (!created) return platform::PassOrInternal(created.error(), "Failed to create medical certificate");
  return platform::Copied<MedicalCertificateResponse>(c);
}

Expected<std::vector<MedicalCertificateResponse>> EMRService::GetMedicalCertificatesByVisitID(
    const platform::Scope& s, const platform::Uuid& visit_id) const {
  // Goes by visit and centre in one query, so a visit of another centre gives an empty list.
  auto rows = repo_->GetMedicalCertificatesByVisitID(s, visit_id);
  if (!rows) return Internal(rows.error(), "Failed to get medical certificates");
  std::vector<MedicalCertificateResponse> out;
  out.reserve(rows->size());
  for (const auto& c : *rows) out.push_back(platform::Copied<MedicalCertificateResponse>(c));
  return out;
}

Expected<void> EMRService::DeleteMedicalCertificate(const platform::Scope& s, const platform::Uuid& id) const {
  auto deleted = repo_->DeleteMedicalCertificate(s, id);
  if (!deleted) return Internal(deleted.error(), "Failed to delete medical certificate");
  // Told apart from a failed delete above: the statement ran, but the centre has no certificate
  // with this ID.
  if (!*deleted) return Fail(platform::NewNotFoundError("Medical certificate"));
  return {};
}

}  // namespace area::emr
