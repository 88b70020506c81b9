#pragma once
// The IMS assessments in PostgreSQL, one per visit. The service checks that
// the visit is the caller's centre's before it reads or saves by it.
#include <memory>
#include <optional>

#include "area/ims/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::ims {

class ImsRepository {
 public:
  explicit ImsRepository(std::shared_ptr<platform::db::Pool> pool);

  // Inserts the visit's assessment or, when the visit has one, replaces its
  // form fields (participant, visit and creation time stay), in one
  // statement on the unique visit; the stored row is read back into rec.
  platform::Expected<void> Upsert(const platform::Context& ctx, ImsAssessment& rec) const;
  platform::Expected<std::optional<ImsAssessment>> GetByVisitID(const platform::Context& ctx,
                                                                const platform::Uuid& visit_id) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::ims
