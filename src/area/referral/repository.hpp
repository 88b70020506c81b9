#pragma once
// The referrals of a health centre in PostgreSQL; every method keeps to the
// caller's centre.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "area/referral/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"

namespace platform::db {
class Pool;
}

namespace area::referral {

// Why a create was not stored although the database worked.
enum class CreateOutcome {
  kCreated,
  kPatientNotFound,  // patient_id names no patient of the centre
  kVisitNotFound,    // visit_id names no visit of the centre
};

class ReferralRepository {
 public:
  explicit ReferralRepository(std::shared_ptr<platform::db::Pool> pool);

  // A page of the centre's referrals, newest referral date first (then
  // newest created), and the number matching.
  platform::Expected<std::pair<std::vector<Referral>, int64_t>> List(const platform::Scope& s, const ListFilter& f,
                                                                     int64_t limit, int64_t offset) const;
  // In one transaction: checks that the patient and the visit named (when
  // named) are the centre's, then inserts the row; fills id, created_at and
  // updated_at from the database.
  platform::Expected<CreateOutcome> Create(const platform::Scope& s, Referral& r) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::referral
