#pragma once
// The emergency assessments in PostgreSQL, kept to the scope's centre
// through their visit.
#include <memory>
#include <optional>

#include "area/igd/face.hpp"
#include "area/igd/model.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Querier;
}  // namespace platform::db

namespace area::igd {

class IGDRepository {
 public:
  explicit IGDRepository(std::shared_ptr<platform::db::Pool> pool);

  // The assessment of a visit of the centre.
  platform::Expected<std::optional<IGDAssessment>> FindByVisitID(const platform::Scope& s,
                                                                 const platform::Uuid& visit_id) const;
  // Creates the visit's assessment (created by the actor) or replaces its
  // content (updated by the actor) in one statement, so that two first saves
  // at once end with one row. The caller has checked that the visit is of
  // the actor's centre, on q (the save's transaction). Gives the stored row.
  static platform::Expected<IGDAssessment> Save(const platform::db::Querier& q, const platform::Actor& a,
                                                const IGDAssessment& rec);

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::igd
