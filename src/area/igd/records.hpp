/*
 * Declares what a client sends to save an emergency assessment and what it gets back, both
 * described for code that walks their members. The body carries its own table of checks, keyed by
 * field name. The answer draws its plain fields from IGDAssessment and adds the visit and the
 * accounts of creator and updater as nested answers.
 */
#pragma once
// Body and answer of the emergency (IGD) assessment; the answer embeds the
// visit's answer.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "area/igd/model.hpp"
#include "area/user/face.hpp"
#include "area/visit/face.hpp"
#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::igd {

// An optional field tells a value left out from an empty or zero one: is_trauma can be absent,
// false or true. The body takes the three gcs parts but no gcs_total, which appears in the answer,
// and it names no author.
struct CreateIGDAssessmentRequest {
  kit::UuidText visit_id;
  std::string triage_level;
  std::string arrival_method;
  std::optional<std::string> referral_source;
  std::optional<bool> is_trauma;
  std::optional<std::string> mechanism_of_injury;
  std::optional<int> gcs_eye;
  std::optional<int> gcs_verbal;
  std::optional<int> gcs_motor;
  std::optional<std::string> airway_status;
  std::optional<std::string> breathing_status;
  std::optional<std::string> circulation_status;
  std::optional<std::string> disability_status;
  std::optional<std::string> exposure_status;

  // The lengths are those of the columns.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"visit_id", "required,uuid"},
      {"triage_level", "required,max=20"},
      {"arrival_method", "required,max=50"},
      {"referral_source", "omitempty,max=100"},
      {"airway_status", "omitempty,max=50"},
      {"breathing_status", "omitempty,max=50"},
      {"circulation_status", "omitempty,max=50"},
      {"disability_status", "omitempty,max=50"},
      {"exposure_status", "omitempty,max=50"},
  };
};
// A field added above must be listed here too, or code that walks the description passes over it.
// The rules table is not body data and stays out.
BOOST_DESCRIBE_STRUCT(CreateIGDAssessmentRequest, (),
                      (visit_id, triage_level, arrival_method, referral_source, is_trauma, mechanism_of_injury, gcs_eye,
                       gcs_verbal, gcs_motor, airway_status, breathing_status, circulation_status, disability_status,
                       exposure_status))

struct IGDAssessmentResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  // The record's fields are drawn in three groups so that the nested answers and the author ids
  // can stand between them, in the order described below.
  PLATFORM_VIEW_MEMBERS(IGDAssessment, (id, visit_id))
  Opt<visit::VisitResponse> visit;
  PLATFORM_VIEW_MEMBERS(IGDAssessment, (triage_level, arrival_method, referral_source, is_trauma, mechanism_of_injury,
                                        gcs_eye, gcs_verbal, gcs_motor, gcs_total, airway_status, breathing_status,
                                        circulation_status, disability_status, exposure_status, created_at))
  Opt<platform::Uuid> created_by;
  Opt<area::user::UserResponse> creator;
  PLATFORM_VIEW_MEMBERS(IGDAssessment, (updated_at))
  Opt<platform::Uuid> updated_by;
  Opt<area::user::UserResponse> updater;
};
// Names the drawn members as well as the declared ones; a name without a member does not compile.
BOOST_DESCRIBE_STRUCT(IGDAssessmentResponse, (),
                      (id, visit_id, visit, triage_level, arrival_method, referral_source, is_trauma,
                       mechanism_of_injury, gcs_eye, gcs_verbal, gcs_motor, gcs_total, airway_status, breathing_status,
                       circulation_status, disability_status, exposure_status, created_at, created_by, creator,
                       updated_at, updated_by, updater))

}  // namespace area::igd
