#pragma once
// The inpatient stay of a visit: its assessment (one row of
// inpatient_assessments per visit), the progress notes added to it and the
// beds of a health centre's register.
#include <optional>
#include <string>

#include "area/visit/face.hpp"
#include "platform/describe.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::inpatient {

// Bed statuses the system writes; a register row may carry another one.
inline constexpr const char* BedStatusAvailable = "available";
inline constexpr const char* BedStatusOccupied = "occupied";

// The assessment's record is written with the visit (the visit list embeds it).
using InpatientAssessment = visit::InpatientAssessment;

struct InpatientProgressNote {
  platform::Uuid id;
  platform::Uuid inpatient_assessment_id;
  platform::Time recorded_at;
  std::optional<platform::Uuid> recorded_by;
  std::string profession;
  std::string subjective;
  std::string objective;
  std::string assessment;
  std::string plan;
  std::string instructions;
  bool is_verified = false;
  std::optional<platform::Uuid> verified_by;
  std::optional<platform::Time> verified_at;
  platform::Time created_at;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(InpatientProgressNote, (),
                      (id, inpatient_assessment_id, recorded_at, recorded_by, profession, subjective, objective,
                       assessment, plan, instructions, is_verified, verified_by, verified_at, created_at, updated_at))

// A bed of the register, answered as it is (current_visit_id null when free).
struct Bed {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string ward_name;
  std::string bed_number;
  std::string status;
  std::optional<platform::Uuid> current_visit_id;
  std::string notes;
  platform::Time created_at;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Bed, (),
                      (id, puskesmas_id, ward_name, bed_number, status, current_visit_id, notes, created_at,
                       updated_at))

}  // namespace area::inpatient
