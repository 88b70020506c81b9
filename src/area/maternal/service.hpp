#pragma once
// The rules of the maternal cohort: a cycle registered for a patient of the
// caller's centre starts active, a correction overwrites what it may change,
// records are only added, and the full cohort is the patient's active cycle
// with all its records. Nothing here is audited beyond the request's own
// entry, and nothing is validated beyond decoding.
//
// Failures: a patient or visit the centre does not have is 404 ("Patient
// not found", "Visit not found"); a cycle or medical record the centre does
// not have fails like a database error (500), as it does when it does not
// exist at all; database failures are 500 with their cause in the log.
#include <memory>
#include <optional>

#include "area/maternal/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Querier;
}  // namespace platform::db

namespace area::maternal {

class KiaKohortRepository;

class KiaKohortService {
 public:
  // The checks and the insert of a create run in one transaction of the pool.
  KiaKohortService(std::shared_ptr<KiaKohortRepository> repo, std::shared_ptr<platform::db::Pool> pool);

  platform::Expected<MaternalCycleResponse> CreateMaternalCycle(const platform::Scope& s,
                                                                const MaternalCycleRequest& req) const;
  platform::Expected<void> UpdateMaternalCycle(const platform::Scope& s, const platform::Uuid& id,
                                               const MaternalCycleRequest& req) const;
  // The patient's active cycle with its records; none when the centre's
  // patient has no active cycle (or the centre has no such patient).
  platform::Expected<std::optional<MaternalCycleResponse>> GetFullKohort(const platform::Scope& s,
                                                                         const platform::Uuid& patient_id) const;
  platform::Expected<void> CreateANCRecord(const platform::Scope& s, const ANCRecordRequest& req) const;
  platform::Expected<void> CreateDeliveryRecord(const platform::Scope& s, const DeliveryRecordRequest& req) const;
  platform::Expected<void> CreatePNCRecord(const platform::Scope& s, const PNCRecordRequest& req) const;

 private:
  // The cycle and the visit a new record names: both the centre's, held in
  // the transaction tx. An unknown cycle fails with the line `failed`, for
  // the caller to log once the transaction is over.
  platform::Expected<void> CheckRecordTargets(const platform::db::Querier& tx, const platform::Scope& s,
                                              const platform::Uuid& cycle_id, const platform::Uuid& visit_id,
                                              const char* failed) const;
  // Adds a record of a cycle: its targets checked, the body's fields copied,
  // tanggal the body's or now, stored by the repository's method; failures
  // answered with `failed`.
  template <class Row, class Request>
  platform::Expected<void> CreateRecord(const platform::Scope& s, const Request& req, const char* failed,
                                        platform::Expected<void> (KiaKohortRepository::*store)(
                                            const platform::db::Querier&, const platform::Scope&, Row&) const) const;

  std::shared_ptr<KiaKohortRepository> repo_;
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::maternal
