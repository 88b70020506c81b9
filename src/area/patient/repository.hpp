#pragma once
// The patient register in PostgreSQL. Every method keeps to the scope's
// centre: a patient of another centre is not found and not changed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "area/patient/model.hpp"
#include "area/patient/records.hpp"
#include "area/patient/repository_search.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::patient {

class PatientRepository {
 public:
  explicit PatientRepository(std::shared_ptr<platform::db::Pool> pool);

  // A page of the living patients (portal columns not read) and the count of
  // all that match.
  platform::Expected<std::pair<std::vector<Patient>, int64_t>> ListPatients(const platform::Scope& s,
                                                                            const ListFilter& filter, int64_t limit,
                                                                            int64_t offset) const;
  // One page of the same list without its total (the quick search).
  platform::Expected<std::vector<Patient>> FindPatients(const platform::Scope& s, const ListFilter& filter,
                                                        int64_t limit, int64_t offset) const;
  // The living patient with every column, the portal's included; empty when
  // absent, soft-deleted or of another centre.
  platform::Expected<std::optional<Patient>> FindPatient(const platform::Scope& s, const platform::Uuid& id) const;
  // Inserts the patient for the centre, created by the actor (a random id
  // when it has none) with the centre's next medical record number; fills
  // the number, created_at and updated_at. A NIK or BPJS number a living
  // patient of the centre holds fails on the keys uq_patients_puskesmas_nik /
  // uq_patients_puskesmas_bpjs (the NIK's first) and draws no number; a row
  // refused otherwise keeps its number drawn.
  platform::Expected<void> CreatePatient(const platform::Actor& a, Patient& p) const;
  // Loads the living patient under its row lock, lets change() edit it and
  // rewrites the register fields and is_active, updated by the actor, in one
  // transaction; gives the stored patient (updated_at filled), or none when
  // there is no such patient. A number another living patient holds fails on
  // the same keys.
  platform::Expected<std::optional<Patient>> UpdatePatient(const platform::Actor& a, const platform::Uuid& id,
                                                           const std::function<void(Patient&)>& change) const;
  // Marks the living patient deleted by the actor; false when there is none.
  platform::Expected<bool> DeletePatient(const platform::Actor& a, const platform::Uuid& id) const;

  // Of the given NIKs and BPJS numbers, those living patients of the centre
  // hold (the import's check of many numbers at once).
  struct HeldNumbers {
    std::vector<std::string> niks, bpjs_numbers;
  };
  platform::Expected<HeldNumbers> HeldNumbersOf(const platform::Scope& s, const std::vector<std::string>& niks,
                                                const std::vector<std::string>& bpjs_numbers) const;
  // Inserts the patients for the centre, created by the actor, in one
  // transaction: each gets the centre's next medical record number and a
  // random id, in their order, and a creation time after the one before it
  // (created_at, updated_at and the number are filled). Nothing is stored
  // (and no number drawn) when it fails.
  platform::Expected<void> CreatePatients(const platform::Actor& a, std::vector<Patient>& rows) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
  PatientSearch search_;
};

}  // namespace area::patient
