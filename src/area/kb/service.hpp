#pragma once
// The family-planning register's own rules beside the register frame's: the
// assessment of a visit read with its observations, and the observations
// added and deleted within the caller's centre.
#include <memory>
#include <optional>

#include "area/kb/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace area::kb {

class KbObservationRepository;

using Assessments = register_frame::Register<KbAssessmentRegister>;

class KbService {
 public:
  KbService(std::shared_ptr<const Assessments> assessments, std::shared_ptr<KbObservationRepository> observations);

  // The visit's newest assessment with its observations; none for a visit
  // without one (or one of another centre).
  platform::Expected<std::optional<KbAssessmentResponse>> GetByVisit(const platform::Scope& s,
                                                                     const platform::Uuid& visit_id) const;
  // 404 "KB Assessment not found" when the centre has no such assessment.
  platform::Expected<KbObservationResponse> CreateObservation(const platform::Actor& a,
                                                              const CreateKbObservationRequest& req) const;
  // 404 "KB Observation not found" when the centre has no such observation.
  platform::Expected<void> DeleteObservation(const platform::Scope& s, const platform::Uuid& id) const;

 private:
  std::shared_ptr<const Assessments> assessments_;
  std::shared_ptr<KbObservationRepository> observations_;
};

}  // namespace area::kb
