#pragma once
// The maternal cohort in PostgreSQL. Its rows name no health centre: a cycle
// is the centre's when its (living) patient is, a record when its cycle is.
// Every method keeps to the scope's centre that way, so another centre's
// cycle or record is not found.
#include <memory>
#include <optional>
#include <vector>

#include "area/maternal/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Querier;
}  // namespace platform::db

namespace area::maternal {

class KiaKohortRepository {
 public:
  explicit KiaKohortRepository(std::shared_ptr<platform::db::Pool> pool);

  // Whether the centre has the living patient, a visit (of a living
  // patient), a medical record (of such a visit), a cycle (of a living
  // patient). Asked in a transaction (tx),
  // the row found is held (FOR SHARE) until it ends.
  platform::Expected<bool> HasPatient(const platform::Scope& s, const platform::Uuid& id,
                                      const platform::db::Querier* tx = nullptr) const;
  platform::Expected<bool> HasVisit(const platform::Scope& s, const platform::Uuid& id,
                                    const platform::db::Querier* tx = nullptr) const;
  platform::Expected<bool> HasMedicalRecord(const platform::Scope& s, const platform::Uuid& id,
                                            const platform::db::Querier* tx = nullptr) const;
  platform::Expected<bool> HasCycle(const platform::Scope& s, const platform::Uuid& id,
                                    const platform::db::Querier* tx = nullptr) const;

  // Inserts the cycle (in the caller's transaction q); the caller has
  // checked what it names. Fills the record with the stored row (id and
  // stamps from the column defaults).
  platform::Expected<void> CreateMaternalCycle(const platform::db::Querier& q, const platform::Scope& s,
                                               MaternalCycle& c) const;
  // Writes the 23 columns from asisten to is_active of the centre's cycle
  // c.id; updated_at becomes now. False when the centre has no such cycle.
  platform::Expected<bool> UpdateMaternalCycle(const platform::Scope& s, const MaternalCycle& c) const;
  // The patient's active cycle; the newest when several are active.
  platform::Expected<std::optional<MaternalCycle>> GetActiveMaternalCycle(const platform::Scope& s,
                                                                          const platform::Uuid& patient_id) const;
  platform::Expected<std::optional<MaternalCycle>> GetMaternalCycleByID(const platform::Scope& s,
                                                                        const platform::Uuid& id) const;

  // Inserts a record (in the caller's transaction q); the caller has
  // checked its cycle and visit. Fills id,
  // created_at and updated_at.
  platform::Expected<void> CreateANCRecord(const platform::db::Querier& q, const platform::Scope& s,
                                           ANCRecord& r) const;
  platform::Expected<void> CreateDeliveryRecord(const platform::db::Querier& q, const platform::Scope& s,
                                                DeliveryRecord& r) const;
  platform::Expected<void> CreatePNCRecord(const platform::db::Querier& q, const platform::Scope& s,
                                           PNCRecord& r) const;

  // A cycle's check-ups, earliest tanggal first (then in the order stored).
  platform::Expected<std::vector<ANCRecord>> GetANCRecordsByCycleID(const platform::Scope& s,
                                                                    const platform::Uuid& cycle_id) const;
  platform::Expected<std::vector<PNCRecord>> GetPNCRecordsByCycleID(const platform::Scope& s,
                                                                    const platform::Uuid& cycle_id) const;
  // A cycle's delivery record; the newest when it has several.
  platform::Expected<std::optional<DeliveryRecord>> GetDeliveryRecordByCycleID(const platform::Scope& s,
                                                                               const platform::Uuid& cycle_id) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::maternal
