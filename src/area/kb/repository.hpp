#pragma once
// The family-planning observations in PostgreSQL (table kb_observations). An
// observation belongs to a centre through its assessment's visit; every
// method keeps to the caller's centre.
#include <cstdint>
#include <memory>
#include <vector>

#include "area/kb/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::kb {

class KbObservationRepository {
 public:
  explicit KbObservationRepository(std::shared_ptr<platform::db::Pool> pool);

  // The assessment's observations, the latest return visit first.
  platform::Expected<std::vector<KbObservation>> ListByAssessment(const platform::Context& ctx,
                                                                  const platform::Uuid& assessment_id) const;
  // Inserts the observation (its id and times as stored) when its assessment
  // is one of the actor's centre, which stays locked against its visit's
  // change until the row is in, all in one transaction; false (nothing
  // written) when the centre has no such assessment.
  platform::Expected<bool> Create(const platform::Actor& a, KbObservation& obs) const;
  // Deletes an observation of an assessment of the centre; the rows deleted.
  platform::Expected<int64_t> Delete(const platform::Scope& s, const platform::Uuid& id) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::kb
