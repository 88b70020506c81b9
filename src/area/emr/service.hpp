#pragma once
// The rules of the medical record of a visit: save by visit (create or
// replace), patch by id, sign once, and the vital signs, diagnoses and
// procedures. Everything keeps to the caller's centre; a record of another
// centre answers as a missing one.
#include <memory>
#include <string>
#include <vector>

#include "area/emr/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace area::visit {
class Visits;
struct Visit;
}  // namespace area::visit

namespace platform::db {
class Pool;
class Querier;
}  // namespace platform::db

namespace area::emr {

class EMRRepository;

class EMRService {
 public:
  // The writes run in transactions of the pool.
  EMRService(std::shared_ptr<EMRRepository> repo, std::shared_ptr<visit::Visits> visits,
             std::shared_ptr<platform::db::Pool> pool);

  platform::Expected<MedicalRecordResponse> GetMedicalRecordByVisitID(const platform::Scope& s,
                                                                      const platform::Uuid& visit_id) const;
  platform::Expected<MedicalRecordResponse> GetMedicalRecordByID(const platform::Scope& s,
                                                                 const platform::Uuid& id) const;
  platform::Expected<MedicalRecordResponse> CreateOrUpdateMedicalRecord(const platform::Actor& a,
                                                                        const CreateMedicalRecordRequest& req) const;
  platform::Expected<MedicalRecordResponse> UpdateMedicalRecord(const platform::Actor& a, const platform::Uuid& id,
                                                                const UpdateMedicalRecordRequest& req) const;
  platform::Expected<void> SignMedicalRecord(const platform::Actor& a, const platform::Uuid& id) const;

  platform::Expected<VitalSignResponse> CreateVitalSign(const platform::Actor& a,
                                                        const CreateVitalSignRequest& req) const;
  platform::Expected<std::vector<VitalSignResponse>> GetVitalSignsByVisitID(const platform::Scope& s,
                                                                            const platform::Uuid& visit_id) const;
  platform::Expected<DiagnosisResponse> CreateDiagnosis(const platform::Actor& a,
                                                        const CreateDiagnosisRequest& req) const;
  platform::Expected<void> DeleteDiagnosis(const platform::Scope& s, const platform::Uuid& id) const;
  platform::Expected<ProcedureResponse> CreateProcedure(const platform::Actor& a,
                                                        const CreateProcedureRequest& req) const;
  platform::Expected<std::vector<ProcedureResponse>> GetProceduresByMedicalRecordID(const platform::Scope& s,
                                                                                    const platform::Uuid& id) const;
  platform::Expected<void> DeleteProcedure(const platform::Scope& s, const platform::Uuid& id) const;

  // A draft prescription with its number and items; a named medical record
  // must be the visit's (else ErrRecordOfAnotherVisit, nothing stored).
  platform::Expected<PrescriptionResponse> CreatePrescription(const platform::Actor& a,
                                                              const CreatePrescriptionRequest& req) const;
  platform::Expected<std::vector<PrescriptionResponse>> GetPrescriptionsByVisitID(const platform::Scope& s,
                                                                                  const platform::Uuid& visit_id) const;
  // status and date ("YYYY-MM-DD") as the query gives them; an empty status
  // or a text that is no date adds no condition.
  platform::Expected<std::vector<PrescriptionResponse>> ListPrescriptions(const platform::Scope& s,
                                                                          const std::string& status,
                                                                          const std::string& date) const;

  platform::Expected<MedicalCertificateResponse> CreateMedicalCertificate(
      const platform::Actor& a, const CreateMedicalCertificateRequest& req) const;
  platform::Expected<std::vector<MedicalCertificateResponse>> GetMedicalCertificatesByVisitID(
      const platform::Scope& s, const platform::Uuid& visit_id) const;
  platform::Expected<void> DeleteMedicalCertificate(const platform::Scope& s, const platform::Uuid& id) const;

 private:
  // The answer of a record with its visit, diagnoses and vital signs. A
  // failed read of one of them is a failure, never an answer without it.
  platform::Expected<MedicalRecordResponse> WithRelations(const platform::Scope& s, const MedicalRecord& rec) const;
  // The same read by q (a write's transaction) around the visit it holds; a
  // failed read goes back with its line (platform::InternalLater), for the
  // caller to log once.
  static platform::Expected<MedicalRecordResponse> WithRelations(const platform::db::Querier& q,
                                                                 const platform::Scope& s, const MedicalRecord& rec,
                                                                 const visit::Visit& v);

  std::shared_ptr<EMRRepository> repo_;
  std::shared_ptr<visit::Visits> visits_;
  std::shared_ptr<platform::db::Pool> pool_;
};

// The refusal of a prescription whose medical_record_id is not the record
// of its visit (422 on that field).
extern const std::shared_ptr<const platform::AppError> ErrRecordOfAnotherVisit;

// The prescription's answer with its items in their order.
PrescriptionResponse ToPrescriptionResponse(const PrescriptionWithItems& p);

}  // namespace area::emr
