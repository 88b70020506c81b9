#pragma once
// The tuberculosis register: records of the caller's centre's participants,
// created and updated with their lists whole, read by visit.
#include <memory>
#include <optional>

#include "area/tb/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"

namespace platform::db {
class Pool;
}

namespace area::tb {

class TbRepository;

class TbService {
 public:
  // pool: where the programme's visits and participants are checked.
  TbService(std::shared_ptr<TbRepository> repo, std::shared_ptr<platform::db::Pool> pool);

  // 404 "Participant not found" (or "Visit not found" for a visit named
  // that the centre does not have); nothing is stored then.
  platform::Expected<TbAssessmentResponse> Create(const platform::Scope& s, const CreateTbAssessmentRequest& req) const;
  // 404 "TB assessment not found" when the centre has no such record.
  platform::Expected<TbAssessmentResponse> Update(const platform::Scope& s, const platform::Uuid& id,
                                                  const UpdateTbAssessmentRequest& req) const;
  // 404 "Visit not found" for a visit the centre does not have; none for one
  // of its visits without a record.
  platform::Expected<std::optional<TbAssessmentResponse>> GetByVisitID(const platform::Scope& s,
                                                                       const platform::Uuid& visit_id) const;

 private:
  std::shared_ptr<TbRepository> repo_;
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::tb
