#include "area/maternal/service.hpp"

#include <string>
#include <utility>

#include "area/maternal/repository.hpp"
#include "area/user/face.hpp"
#include "platform/db/db.hpp"
#include "platform/internal.hpp"
#include "platform/records.hpp"

namespace area::maternal {

using platform::Expected;
using platform::Fail;
using platform::Internal;

namespace {

// tanggal as the body gave it, else the time of the request.
platform::Time DateOrNow(const std::optional<platform::Time>& t) { return t ? *t : platform::Time::NowUTC(); }

// The cause of a failure for a record the request names that the centre
// does not have: answered like the database's refusal of an unknown one (a
// 500 whose cause is logged).
platform::Error Unknown(const char* what) {
  return platform::Error(std::string(what) + " not found: no rows in result set");
}

}  // namespace

KiaKohortService::KiaKohortService(std::shared_ptr<KiaKohortRepository> repo, std::shared_ptr<platform::db::Pool> pool)
    : repo_(std::move(repo)), pool_(std::move(pool)) {}

Expected<MaternalCycleResponse> KiaKohortService::CreateMaternalCycle(const platform::Scope& s,
                                                                      const MaternalCycleRequest& req) const {
  const char* failed = "Failed to create maternal cycle";
  MaternalCycle c;
  platform::CopyMembers(c, req);
  c.tanggal = DateOrNow(req.tanggal);
  c.is_active = true;  // a new cycle is the patient's current one, whatever the body says

  // What the body names is checked and held in the insert's transaction.
  auto done = pool_->InTx(s.ctx, [&](const platform::db::Querier& tx) -> Expected<void> {
    auto patient = repo_->HasPatient(s, req.patient_id, &tx);
    if (!patient) return Fail(patient.error());
    if (!*patient) return Fail(platform::NewNotFoundError("Patient"));
    if (req.visit_id) {
      auto visit = repo_->HasVisit(s, *req.visit_id, &tx);
      if (!visit) return Fail(visit.error());
      if (!*visit) return Fail(platform::NewNotFoundError("Visit"));
    }
    if (req.medical_record_id) {
      auto record = repo_->HasMedicalRecord(s, *req.medical_record_id, &tx);
      if (!record) return Fail(record.error());
      if (!*record) return platform::InternalLater(Unknown("medical record"), failed);
    }
    if (req.tenaga_medis_id) {
      auto worker = area::user::IsStaffOf(tx, s, *req.tenaga_medis_id);
      if (!worker) return Fail(worker.error());
      if (!*worker) return Fail(platform::NewNotFoundError("Health worker"));
    }
    return repo_->CreateMaternalCycle(tx, s, c);
  });
  if (!done) return platform::PassOrInternal(done.error(), failed);
  return platform::Copied<MaternalCycleResponse>(c);
}

Expected<void> KiaKohortService::UpdateMaternalCycle(const platform::Scope& s, const platform::Uuid& id,
                                                     const MaternalCycleRequest& req) const {
  const char* failed = "Failed to update maternal cycle";
  // Every editable field takes the body's value, an absent one included
  // (null, 0 or false: a body without is_active closes the cycle); the
  // patient, visit, medical record, date and health worker never change.
  MaternalCycle c;
  platform::CopyMembers(c, req);
  c.id = id;
  auto found = repo_->UpdateMaternalCycle(s, c);
  if (!found) return Internal(found.error(), failed);
  if (!*found) return Internal(Unknown("maternal cycle"), failed);
  return {};
}

Expected<std::optional<MaternalCycleResponse>> KiaKohortService::GetFullKohort(const platform::Scope& s,
                                                                               const platform::Uuid& patient_id) const {
  const char* failed = "Failed to get maternal cohort";
  auto cycle = repo_->GetActiveMaternalCycle(s, patient_id);
  if (!cycle) return Internal(cycle.error(), failed);
  if (!*cycle) return std::optional<MaternalCycleResponse>();

  // A part that cannot be read fails the whole read: never a cohort with a
  // part missing.
  auto anc = repo_->GetANCRecordsByCycleID(s, (*cycle)->id);
  if (!anc) return Internal(anc.error(), failed);
  auto delivery = repo_->GetDeliveryRecordByCycleID(s, (*cycle)->id);
  if (!delivery) return Internal(delivery.error(), failed);
  auto pnc = repo_->GetPNCRecordsByCycleID(s, (*cycle)->id);
  if (!pnc) return Internal(pnc.error(), failed);

  MaternalCycleResponse r = platform::Copied<MaternalCycleResponse>(**cycle);
  r.anc_records = std::move(*anc);
  r.delivery_record = std::move(*delivery);
  r.pnc_records = std::move(*pnc);
  return std::optional<MaternalCycleResponse>(std::move(r));
}

Expected<void> KiaKohortService::CheckRecordTargets(const platform::db::Querier& tx, const platform::Scope& s,
                                                    const platform::Uuid& cycle_id, const platform::Uuid& visit_id,
                                                    const char* failed) const {
  auto cycle = repo_->HasCycle(s, cycle_id, &tx);
  if (!cycle) return Fail(cycle.error());
  if (!*cycle) return platform::InternalLater(Unknown("maternal cycle"), failed);
  auto visit = repo_->HasVisit(s, visit_id, &tx);
  if (!visit) return Fail(visit.error());
  if (!*visit) return Fail(platform::NewNotFoundError("Visit"));
  return {};
}

template <class Row, class Request>
Expected<void> KiaKohortService::CreateRecord(const platform::Scope& s, const Request& req, const char* failed,
                                              Expected<void> (KiaKohortRepository::*store)(const platform::db::Querier&,
                                                                                           const platform::Scope&, Row&)
                                                  const) const {
  Row r;
  platform::CopyMembers(r, req);
  r.tanggal = DateOrNow(req.tanggal);
  // The cycle and the visit are checked and held in the insert's transaction.
  auto done = pool_->InTx(s.ctx, [&](const platform::db::Querier& tx) -> Expected<void> {
    if (auto ok = CheckRecordTargets(tx, s, req.maternal_cycle_id, req.visit_id, failed); !ok) return ok;
    return ((*repo_).*store)(tx, s, r);
  });
  if (!done) return platform::PassOrInternal(done.error(), failed);
  return {};
}

Expected<void> KiaKohortService::CreateANCRecord(const platform::Scope& s, const ANCRecordRequest& req) const {
  return CreateRecord(s, req, "Failed to create ANC record", &KiaKohortRepository::CreateANCRecord);
}

Expected<void> KiaKohortService::CreateDeliveryRecord(const platform::Scope& s,
                                                      const DeliveryRecordRequest& req) const {
  return CreateRecord(s, req, "Failed to create delivery record", &KiaKohortRepository::CreateDeliveryRecord);
}

Expected<void> KiaKohortService::CreatePNCRecord(const platform::Scope& s, const PNCRecordRequest& req) const {
  return CreateRecord(s, req, "Failed to create PNC record", &KiaKohortRepository::CreatePNCRecord);
}

}  // namespace area::maternal
