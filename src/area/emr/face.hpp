#pragma once
// What other areas may use of the medical record: its rows (model.hpp) and
// the reads they make of them, each keeping to the scope's centre (another
// centre's row reads as none), with the one change they make: the status of
// a prescription as it is dispensed.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/emr/model.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::emr {

class MedicalRecords {
 public:
  virtual ~MedicalRecords() = default;

  // The centre's record by its id, or that of the centre's visit.
  virtual platform::Expected<std::optional<MedicalRecord>> FindMedicalRecordByID(const platform::Scope& s,
                                                                                 const platform::Uuid& id) const = 0;
  virtual platform::Expected<std::optional<MedicalRecord>> FindMedicalRecordByVisitID(
      const platform::Scope& s, const platform::Uuid& visit_id) const = 0;
  // The visit's vital signs, newest first.
  virtual platform::Expected<std::vector<VitalSign>> GetVitalSignsByVisitID(const platform::Scope& s,
                                                                            const platform::Uuid& visit_id) const = 0;
  // The record's diagnoses by type, then creation time.
  virtual platform::Expected<std::vector<Diagnosis>> GetDiagnosesByMedicalRecordID(const platform::Scope& s,
                                                                                   const platform::Uuid& id) const = 0;
  // The centre's prescription with its items.
  virtual platform::Expected<std::optional<PrescriptionWithItems>> GetPrescriptionByID(
      const platform::Scope& s, const platform::Uuid& id) const = 0;
  // The prescriptions of the centre's visit (of a living patient), oldest
  // first, with their items.
  virtual platform::Expected<std::vector<PrescriptionWithItems>> GetPrescriptionsByVisitID(
      const platform::Scope& s, const platform::Uuid& visit_id) const = 0;
  // Sets the status of the centre's prescription. False when there is none.
  virtual platform::Expected<bool> UpdatePrescriptionStatus(const platform::Scope& s, const platform::Uuid& id,
                                                            const std::string& status) const = 0;
};

// The medical records in the database of the pool.
std::shared_ptr<const MedicalRecords> NewMedicalRecords(std::shared_ptr<platform::db::Pool> pool);

}  // namespace area::emr
