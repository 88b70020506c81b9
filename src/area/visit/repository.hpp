#pragma once
// The visits and the daily queue in PostgreSQL. Every method keeps to the
// scope's centre. A visit is seen with its patient and clinic: one whose
// patient is soft-deleted or whose clinic is gone is not found.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "area/visit/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Querier;
class Tx;
}  // namespace platform::db

namespace area::visit {

class VisitRepository : public Visits {
 public:
  explicit VisitRepository(std::shared_ptr<platform::db::Pool> pool);

  // The reads of Visits (face.hpp).
  platform::Expected<std::pair<std::vector<Visit>, int64_t>> ListVisits(const platform::Scope& s,
                                                                        const ListFilter& filter, int64_t limit,
                                                                        int64_t offset) const override;
  platform::Expected<std::optional<Visit>> FindVisit(const platform::Scope& s, const platform::Uuid& id) const override;
  // FindVisit on a transaction (or the pool).
  static platform::Expected<std::optional<Visit>> FindVisit(const platform::db::Querier& q, const platform::Scope& s,
                                                            const platform::Uuid& id);
  // FindVisit under the visit's row lock and a share lock of its patient,
  // held until the transaction ends.
  static platform::Expected<std::optional<Visit>> LockVisit(platform::db::Tx& tx, const platform::Scope& s,
                                                            const platform::Uuid& id);
  // Whether the centre has the living patient (no lock: RegisterVisit holds it).
  platform::Expected<bool> HasPatient(const platform::Scope& s, const platform::Uuid& id) const;
  // Whether the centre has the clinic (active or not).
  platform::Expected<bool> HasPoli(const platform::Scope& s, const platform::Uuid& id) const;
  static platform::Expected<bool> HasPoli(const platform::db::Querier& q, const platform::Scope& s,
                                          const platform::Uuid& id);
  // The centre's next visit number of the date (its YYYY-MM-DD in its own
  // zone) and the clinic's next queue number, drawn in that order in one
  // statement that is its own transaction: the counter rows are held for
  // that statement alone. A number drawn stays used.
  platform::Expected<std::pair<std::string, int>> DrawNumbers(const platform::Scope& s, const platform::Uuid& poli_id,
                                                              const platform::DayTime& date) const;
  // Registers the visit, created by the actor, with its numbers and its row
  // in its clinic's queue of its date, in one statement that is its own
  // transaction: the visit's patient held (a share lock) and found the
  // centre's living one, then the visit and its queue row stored. Gives the
  // visit as stored, with its patient, clinic and final diagnosis as
  // FindVisit reads them; none (nothing stored) when the patient is not the
  // centre's living one. The queue row's clinic, date and number are the
  // visit's.
  platform::Expected<std::optional<Visit>> RegisterVisit(const platform::Actor& a, Visit v, VisitQueue q) const;
  // Reads the centre's visit as LockVisit does, lets change() alter it (its
  // failure is given back unchanged, nothing written) and writes the
  // editable columns (clinic, doctor, type, status, complaint, notes, the
  // outcome, the final diagnosis, completed_at), updated by the actor;
  // updated_at becomes now. None when the centre has no such visit.
  static platform::Expected<std::optional<Visit>> UpdateVisit(
      platform::db::Tx& tx, const platform::Actor& a, const platform::Uuid& id,
      const std::function<platform::Expected<void>(Visit&)>& change);
  // Sets the status; "in_progress" also stamps served_at and "completed"
  // completed_at. False when the centre has no such visit.
  static platform::Expected<bool> UpdateVisitStatus(platform::db::Tx& tx, const platform::Actor& a,
                                                    const platform::Uuid& id, const std::string& status);
  // The queue rows of a clinic of the centre on the date, by queue number,
  // with visit, patient and clinic; an empty status lists every row.
  platform::Expected<std::vector<VisitQueue>> ListQueue(const platform::Scope& s, const platform::Uuid& poli_id,
                                                        const platform::Date& date, const std::string& status) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::visit
