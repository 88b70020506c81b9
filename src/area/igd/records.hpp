#pragma once
// Body and answer of the emergency (IGD) assessment. The answer embeds the
// visit's answer, which in turn embeds this one: the visit is held through
// Embedded so that the two records can name each other.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "area/igd/model.hpp"
#include "area/user/face.hpp"
#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/encode.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::visit {
struct VisitResponse;
}

namespace area::igd {

// A record held by pointer, written as the record itself; its type may be
// incomplete where the holder is declared.
template <class T>
struct Embedded {
  std::shared_ptr<const T> ptr;
  template <class W>
  void EncodeJSON(W& w) const {
    platform::json::Encode(w, *ptr);
  }
};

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
BOOST_DESCRIBE_STRUCT(CreateIGDAssessmentRequest, (),
                      (visit_id, triage_level, arrival_method, referral_source, is_trauma, mechanism_of_injury, gcs_eye,
                       gcs_verbal, gcs_motor, airway_status, breathing_status, circulation_status, disability_status,
                       exposure_status))

struct IGDAssessmentResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid visit_id;
  Opt<Embedded<visit::VisitResponse>> visit;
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
  Opt<platform::Uuid> created_by;
  Opt<area::user::UserResponse> creator;
  platform::Time updated_at;
  Opt<platform::Uuid> updated_by;
  Opt<area::user::UserResponse> updater;
};
BOOST_DESCRIBE_STRUCT(IGDAssessmentResponse, (),
                      (id, visit_id, visit, triage_level, arrival_method, referral_source, is_trauma,
                       mechanism_of_injury, gcs_eye, gcs_verbal, gcs_motor, gcs_total, airway_status, breathing_status,
                       circulation_status, disability_status, exposure_status, created_at, created_by, creator,
                       updated_at, updated_by, updater))

}  // namespace area::igd
