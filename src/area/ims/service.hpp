#pragma once
// The IMS assessments: saved by visit (created, or replaced whole) and read
// by visit, both for visits of the caller's centre only.
#include <memory>
#include <optional>

#include "area/ims/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"

namespace area::programme {
class ProgramKhususRepository;
}

namespace area::ims {

class ImsRepository;

class ImsService {
 public:
  ImsService(std::shared_ptr<ImsRepository> repo, std::shared_ptr<programme::ProgramKhususRepository> centre);

  // 404 "Visit not found" / "Participant not found" when the centre has no
  // such visit or participant; nothing is stored then.
  platform::Expected<ImsAssessment> Upsert(const platform::Scope& s, const CreateImsAssessmentRequest& req) const;
  // 404 "Visit not found" for a visit the centre does not have; none for
  // one of its visits without an assessment.
  platform::Expected<std::optional<ImsAssessment>> GetByVisitID(const platform::Scope& s,
                                                                const platform::Uuid& visit_id) const;

 private:
  std::shared_ptr<ImsRepository> repo_;
  std::shared_ptr<programme::ProgramKhususRepository> centre_;
};

}  // namespace area::ims
