#pragma once
// The emergency (IGD) assessment of a visit: one row of igd_assessments.
#include <optional>
#include <string>

#include "platform/describe.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::igd {

struct IGDAssessment {
  platform::Uuid id;
  platform::Uuid visit_id;
  std::string triage_level;
  std::string arrival_method;
  std::string referral_source;
  bool is_trauma = false;
  std::string mechanism_of_injury;
  int gcs_eye = 0;
  int gcs_verbal = 0;
  int gcs_motor = 0;
  int gcs_total = 0;
  std::string airway_status;
  std::string breathing_status;
  std::string circulation_status;
  std::string disability_status;
  std::string exposure_status;
  platform::Time created_at;
  std::optional<platform::Uuid> created_by;
  platform::Time updated_at;
  std::optional<platform::Uuid> updated_by;
};
BOOST_DESCRIBE_STRUCT(IGDAssessment, (),
                      (id, visit_id, triage_level, arrival_method, referral_source, is_trauma, mechanism_of_injury,
                       gcs_eye, gcs_verbal, gcs_motor, gcs_total, airway_status, breathing_status, circulation_status,
                       disability_status, exposure_status, created_at, created_by, updated_at, updated_by))

}  // namespace area::igd
