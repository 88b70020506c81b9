#pragma once
// The medical records, vital signs, diagnoses and procedures in PostgreSQL.
// Every method keeps to the scope's centre: a record belongs to the centre
// of its visit, a diagnosis or procedure to that of its record.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/emr/face.hpp"
#include "area/emr/model.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Querier;
class Tx;
}  // namespace platform::db

namespace area::emr {

// The reads of MedicalRecords (face.hpp) are told there.
class EMRRepository : public MedicalRecords {
 public:
  explicit EMRRepository(std::shared_ptr<platform::db::Pool> pool);

  platform::Expected<std::optional<MedicalRecord>> FindMedicalRecordByID(const platform::Scope& s,
                                                                         const platform::Uuid& id) const override;
  platform::Expected<std::optional<MedicalRecord>> FindMedicalRecordByVisitID(
      const platform::Scope& s, const platform::Uuid& visit_id) const override;
  // FindMedicalRecordByID on a transaction (or the pool).
  static platform::Expected<std::optional<MedicalRecord>> FindMedicalRecord(const platform::db::Querier& q,
                                                                            const platform::Scope& s,
                                                                            const platform::Uuid& id);
  // Creates the visit's record, or, when the visit has one (also one that a
  // simultaneous save has just made), replaces its doctor and texts, sets
  // updated_by to the actor and the status when rec.status is not empty.
  // The caller has checked that the visit is of the actor's centre. rec is
  // filled with the stored row.
  static platform::Expected<void> SaveMedicalRecordForVisit(const platform::db::Querier& q, const platform::Actor& a,
                                                            MedicalRecord& rec);
  // Loads the centre's record under its row lock, lets change() edit it (or
  // refuse) and writes its doctor, texts and status, updated by the actor,
  // on the transaction; gives the stored record, or none when the centre has
  // no such record.
  static platform::Expected<std::optional<MedicalRecord>> UpdateMedicalRecord(
      platform::db::Tx& tx, const platform::Actor& a, const platform::Uuid& id,
      const std::function<platform::Expected<void>(platform::db::Tx&, MedicalRecord&)>& change);
  // Signs the centre's record unless it is signed already: one statement, so
  // of two simultaneous signs one wins. False when no row changed.
  static platform::Expected<bool> SignMedicalRecord(const platform::db::Querier& q, const platform::Actor& a,
                                                    const platform::Uuid& id);

  platform::Expected<std::vector<VitalSign>> GetVitalSignsByVisitID(const platform::Scope& s,
                                                                    const platform::Uuid& visit_id) const override;
  static platform::Expected<std::vector<VitalSign>> GetVitalSignsByVisitID(const platform::db::Querier& q,
                                                                           const platform::Scope& s,
                                                                           const platform::Uuid& visit_id);
  // Stores the measurement with its body-mass index.
  static platform::Expected<void> CreateVitalSign(const platform::db::Querier& q, const platform::Actor& a,
                                                  VitalSign& v);

  platform::Expected<std::vector<Diagnosis>> GetDiagnosesByMedicalRecordID(const platform::Scope& s,
                                                                           const platform::Uuid& id) const override;
  static platform::Expected<std::vector<Diagnosis>> GetDiagnosesByMedicalRecordID(const platform::db::Querier& q,
                                                                                  const platform::Scope& s,
                                                                                  const platform::Uuid& id);
  static platform::Expected<void> CreateDiagnosis(const platform::db::Querier& q, const platform::Actor& a,
                                                  Diagnosis& d);
  // False when the centre has no such diagnosis.
  platform::Expected<bool> DeleteDiagnosis(const platform::Scope& s, const platform::Uuid& id) const;

  // The record's procedures, oldest first.
  platform::Expected<std::vector<Procedure>> GetProceduresByMedicalRecordID(const platform::Scope& s,
                                                                            const platform::Uuid& id) const;
  static platform::Expected<void> CreateProcedure(const platform::db::Querier& q, const platform::Actor& a,
                                                  Procedure& p);
  platform::Expected<bool> DeleteProcedure(const platform::Scope& s, const platform::Uuid& id) const;

  // The next prescription number of the centre for the date.
  platform::Expected<std::string> NextPrescriptionNumber(const platform::Scope& s, const platform::Date& date) const;
  // Inserts the prescription, created by the actor, and its items in their
  // order (sort_order 1..n) on the transaction: all or nothing.
  static platform::Expected<void> CreatePrescription(platform::db::Tx& tx, const platform::Actor& a,
                                                     PrescriptionWithItems& p);
  platform::Expected<std::optional<PrescriptionWithItems>> GetPrescriptionByID(const platform::Scope& s,
                                                                               const platform::Uuid& id) const override;
  platform::Expected<bool> UpdatePrescriptionStatus(const platform::Scope& s, const platform::Uuid& id,
                                                    const std::string& status) const override;
  platform::Expected<std::vector<PrescriptionWithItems>> GetPrescriptionsByVisitID(
      const platform::Scope& s, const platform::Uuid& visit_id) const override;
  static platform::Expected<std::vector<PrescriptionWithItems>> GetPrescriptionsByVisitID(
      const platform::db::Querier& q, const platform::Scope& s, const platform::Uuid& visit_id);
  // The centre's prescriptions, newest first, with their items; an empty
  // status or no date adds no condition.
  platform::Expected<std::vector<PrescriptionWithItems>> ListPrescriptions(
      const platform::Scope& s, const std::string& status, const std::optional<platform::Date>& date) const;

  // Stores the certificate of the actor's centre, created by the actor.
  static platform::Expected<void> CreateMedicalCertificate(const platform::db::Querier& q, const platform::Actor& a,
                                                           MedicalCertificate& c);
  // The centre's certificates of the visit, newest first.
  platform::Expected<std::vector<MedicalCertificate>> GetMedicalCertificatesByVisitID(
      const platform::Scope& s, const platform::Uuid& visit_id) const;
  // False when the centre has no such certificate.
  platform::Expected<bool> DeleteMedicalCertificate(const platform::Scope& s, const platform::Uuid& id) const;

 private:
  static platform::Expected<std::vector<PrescriptionWithItems>> WithItems(const platform::db::Querier& q,
                                                                          const platform::Context& ctx,
                                                                          std::vector<Prescription> rows);

  std::shared_ptr<platform::db::Pool> pool_;
};

// The body-mass index of a measurement: weight / (h * h) with h the height
// in metres, when both are given and the height is above 0.
std::optional<double> BodyMassIndex(const std::optional<double>& height_cm, const std::optional<double>& weight_kg);

}  // namespace area::emr
