#pragma once
// The HIV counselling records in PostgreSQL, one per visit. The service
// checks that the visit is the caller's centre's before it reads or saves.
#include <memory>
#include <optional>

#include "area/hiv/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::hiv {

class HivRepository {
 public:
  explicit HivRepository(std::shared_ptr<platform::db::Pool> pool);

  // Inserts the visit's record or, when the visit has one, replaces its form
  // fields (visit, participant and creation time stay), in one statement on
  // the unique visit; the stored row is read back into rec.
  platform::Expected<void> Upsert(const platform::Context& ctx, HivCounseling& rec) const;
  platform::Expected<std::optional<HivCounseling>> GetByVisitID(const platform::Context& ctx,
                                                                const platform::Uuid& visit_id) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::hiv
