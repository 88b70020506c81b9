#pragma once
// The emergency assessments in PostgreSQL, kept to the scope's centre
// through their visit.
#include <memory>
#include <optional>
#include <vector>

#include "area/igd/model.hpp"
#include "area/user/face.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::igd {

class IGDRepository {
 public:
  explicit IGDRepository(std::shared_ptr<platform::db::Pool> pool);

  // The assessment of a visit of the centre.
  platform::Expected<std::optional<model::IGDAssessment>> FindByVisitID(const platform::Scope& s,
                                                                        const platform::Uuid& visit_id) const;
  // Creates the visit's assessment (created by the actor) or replaces its
  // content (updated by the actor) in one statement, so that two first saves
  // at once end with one row. The caller has checked that the visit is of
  // the actor's centre. Gives the stored row.
  platform::Expected<model::IGDAssessment> Save(const platform::Actor& a, const model::IGDAssessment& rec) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

// The staff accounts with these ids (deleted ones too: they remain the
// authors of what they wrote), without their roles; ids not found are left out.
platform::Expected<std::vector<user::User>> FindUsers(const platform::db::Pool& pool, const platform::Context& ctx,
                                                      const std::vector<platform::Uuid>& ids);

}  // namespace area::igd
