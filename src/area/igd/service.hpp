#pragma once
// The rules of the emergency assessment: one per visit of the caller's
// centre, saved whole, answered with its visit and its authors.
#include <memory>

#include "area/igd/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}
namespace area::visit {
class Visits;
}

namespace area::igd {

class IGDRepository;

class IGDService {
 public:
  IGDService(std::shared_ptr<IGDRepository> repo, std::shared_ptr<visit::Visits> visits,
             std::shared_ptr<platform::db::Pool> pool);

  platform::Expected<IGDAssessmentResponse> CreateOrUpdateAssessment(const platform::Actor& a,
                                                                     const CreateIGDAssessmentRequest& req) const;
  platform::Expected<IGDAssessmentResponse> GetAssessmentByVisitID(const platform::Scope& s,
                                                                   const platform::Uuid& visit_id) const;

 private:
  std::shared_ptr<IGDRepository> repo_;
  std::shared_ptr<visit::Visits> visits_;
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::igd
