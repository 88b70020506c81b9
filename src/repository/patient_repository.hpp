#pragma once
// The patient register, the visits and the daily queue in PostgreSQL.
// No method here limits itself to the caller's health centre unless it takes
// one: scoping is the services'.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/patient.hpp"
#include "model/visit.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace repository {

// What the patient list query takes.
struct PatientListParams {
  platform::Uuid PuskesmasID;
  std::string Search;     // ILIKE %Search% on name, number, NIK, BPJS number, phone
  std::string Gender;     // exact; empty: no filter
  std::string Insurance;  // insurance_type, exact; empty: no filter
  int64_t Offset = 0;
  int64_t Limit = 20;
  std::string SortBy;     // full_name, medical_record_number, birth_date or created_at; else created_at
  std::string SortOrder;  // ASC in any case sorts ascending; else descending
};

// What the visit list query takes. A nil UUID, a zero time or an empty text
// adds no condition; the health centre always applies.
struct VisitListParams {
  platform::Uuid PuskesmasID;
  platform::Uuid PatientID;
  platform::Uuid PoliID;
  platform::Time VisitDate;  // compared as its calendar date in its own zone
  std::string Status;
  platform::Time DateFrom;
  platform::Time DateTo;
  int64_t Offset = 0;
  int64_t Limit = 20;
  std::string SortBy;     // visit_date, visit_number, visit_status or created_at; else created_at
  std::string SortOrder;  // ASC in any case sorts ascending; else descending
};

class PatientRepository {
 public:
  explicit PatientRepository(std::shared_ptr<platform::db::Pool> db);

  // ---- patients

  // A page of living patients (portal columns not read) and the count of all
  // that match.
  platform::Expected<std::pair<std::vector<model::Patient>, int64_t>> ListPatients(
      const platform::Context& ctx, const PatientListParams& params) const;
  // The living patient with every column, the portal's included; empty when
  // absent or soft-deleted.
  platform::Expected<std::optional<model::Patient>> FindPatientByID(const platform::Context& ctx,
                                                                    const platform::Uuid& id) const;
  // Inserts the patient (a random id when it has none); fills created_at and
  // updated_at.
  platform::Expected<void> CreatePatient(const platform::Context& ctx, model::Patient& p) const;
  // Rewrites the register fields, is_active and updated_by of the living row;
  // fills updated_at. No such row is a failure.
  platform::Expected<void> UpdatePatient(const platform::Context& ctx, model::Patient& p) const;
  // Marks the living row deleted; "patient not found" when there is none.
  platform::Expected<void> DeletePatient(const platform::Context& ctx, const platform::Uuid& id,
                                         const platform::Uuid& deleted_by) const;
  // The next medical record number of the health centre.
  platform::Expected<std::string> GetNextMRN(const platform::Context& ctx, const platform::Uuid& puskesmas_id) const;
  // Whether a living patient of the health centre holds the NIK / BPJS number.
  platform::Expected<bool> ExistsPatientByNIK(const platform::Context& ctx, const std::string& nik,
                                              const platform::Uuid& puskesmas_id) const;
  platform::Expected<bool> ExistsPatientByBPJS(const platform::Context& ctx, const std::string& bpjs_number,
                                               const platform::Uuid& puskesmas_id) const;

  // ---- visits

  // A page of visits with patient and clinic, and the count of all that
  // match (the count joins nothing, so it also counts visits of deleted
  // patients, which the page leaves out).
  platform::Expected<std::pair<std::vector<model::Visit>, int64_t>> ListVisits(const platform::Context& ctx,
                                                                              const VisitListParams& params) const;
  // The visit with every column, its patient, clinic and final diagnosis;
  // empty when absent, when its patient is soft-deleted or its clinic gone.
  platform::Expected<std::optional<model::Visit>> FindVisitByID(const platform::Context& ctx,
                                                                const platform::Uuid& id) const;
  // Insert the visit / the queue row alone (a random id when it has none),
  // filling the times the database sets.
  platform::Expected<void> CreateVisit(const platform::Context& ctx, model::Visit& v) const;
  platform::Expected<void> CreateVisitQueue(const platform::Context& ctx, model::VisitQueue& q) const;
  // Inserts the visit and its queue row in one transaction: both or neither.
  // The queue row takes the visit's id. Failures read "failed to create
  // visit: ..." or "failed to create visit queue: ...".
  platform::Expected<void> CreateVisitWithQueue(const platform::Context& ctx, model::Visit& v,
                                                model::VisitQueue& q) const;
  // Numbers for a date, sent to the database as the date's YYYY-MM-DD in its
  // own zone.
  platform::Expected<std::string> GetNextVisitNumber(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                                     const platform::Time& date) const;
  platform::Expected<int> GetNextQueueNumber(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                             const platform::Uuid& poli_id, const platform::Time& date) const;
  // Writes the editable columns of the visit with that id (poli_id,
  // doctor_id, visit_type, visit_status, chief_complaint, notes, the outcome,
  // the final diagnosis, completed_at, updated_by); updated_at becomes now.
  platform::Expected<void> UpdateVisit(const platform::Context& ctx, model::Visit& v) const;
  // Sets the status and updated_by; "in_progress" also stamps served_at and
  // "completed" completed_at. "visit not found" when no row changed.
  platform::Expected<void> UpdateVisitStatus(const platform::Context& ctx, const platform::Uuid& id,
                                             const std::string& status,
                                             const std::optional<platform::Uuid>& user_id) const;

  // ---- daily queue

  // The queue rows of a clinic of the health centre on the date, by queue
  // number, with visit, patient and clinic; an empty status lists every row.
  platform::Expected<std::vector<model::VisitQueue>> ListQueue(const platform::Context& ctx,
                                                               const platform::Uuid& puskesmas_id,
                                                               const platform::Uuid& poli_id,
                                                               const platform::Date& date,
                                                               const std::string& status) const;

 private:
  std::shared_ptr<platform::db::Pool> db_;
};

std::shared_ptr<PatientRepository> NewPatientRepository(std::shared_ptr<platform::db::Pool> db);

}  // namespace repository
