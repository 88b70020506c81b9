/*
 * Shapes what the inpatient endpoints take in and give out. The request types carry the fields a
 * caller may set, each with a table of validation rules; state such as the patient's condition,
 * verification and authors is absent from them and is filled in when the row is stored. The
 * response types combine the columns of a stored row with related records, such as the visit and
 * the users behind the author ids. Each type is described for Boost.Describe, which knows only the
 * members listed.
 */
#pragma once
// Bodies and answers of the inpatient assessment and its progress notes.
// The bed lists answer Bed as it is.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/inpatient/model.hpp"
#include "area/user/face.hpp"
#include "area/visit/face.hpp"
#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::inpatient {

// One body serves the first save and later replacements. The diagnosis and the dietary
// instructions have no entry in the rules, so no length limit is set for them here.
struct CreateInpatientAssessmentRequest {
  kit::UuidText visit_id;
  std::string ward_name;
  std::string bed_number;
  std::optional<std::string> contact_person_name;
  std::optional<std::string> contact_person_phone;
  std::optional<std::string> contact_person_relation;
  std::optional<std::string> initial_diagnosis;
  std::optional<std::string> dietary_instructions;

  // The lengths are those of the columns.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"visit_id", "required,uuid"},
      {"ward_name", "required,max=100"},
      {"bed_number", "required,max=20"},
      {"contact_person_name", "omitempty,max=100"},
      {"contact_person_phone", "omitempty,max=50"},
      {"contact_person_relation", "omitempty,max=50"},
  };
};
// The rules table is static and stays out of this list; a new body field has to be added here as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(CreateInpatientAssessmentRequest, (),
                      (visit_id, ward_name, bed_number, contact_person_name, contact_person_phone,
                       contact_person_relation, initial_diagnosis, dietary_instructions))

struct CreateInpatientProgressNoteRequest {
  // Names the assessment, not the visit; the repository looks up the visit from it.
  kit::UuidText inpatient_assessment_id;
  std::string profession;
  std::optional<std::string> subjective;
  std::optional<std::string> objective;
  std::optional<std::string> assessment;
  std::optional<std::string> plan;
  std::optional<std::string> instructions;

  // Only the link and the profession are required, so a note may come with none of its five texts.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"inpatient_assessment_id", "required,uuid"},
      {"profession", "required,max=50"},
  };
};
// The time and the author of the note are not accepted from the body: the insert takes them from
// the database clock and the acting user.
BOOST_DESCRIBE_STRUCT(CreateInpatientProgressNoteRequest, (),
                      (inpatient_assessment_id, profession, subjective, objective, assessment, plan, instructions))

struct InpatientProgressNoteResponse {
  // Wraps the fields that may have no value, such as the verifier of a note not yet verified.
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  // The members come from the record in groups, so that the wrapped fields can be declared between
  // them in the order of the answer.
  PLATFORM_VIEW_MEMBERS(InpatientProgressNote, (id, inpatient_assessment_id, recorded_at))
  Opt<platform::Uuid> recorded_by;
  // The user behind recorded_by, kept next to the bare id; the stored note has the id only.
  Opt<area::user::UserResponse> recorder;
  PLATFORM_VIEW_MEMBERS(InpatientProgressNote,
                        (profession, subjective, objective, assessment, plan, instructions, is_verified))
  Opt<platform::Uuid> verified_by;
  Opt<area::user::UserResponse> verifier;
  PLATFORM_VIEW_MEMBERS(InpatientProgressNote, (verified_at, created_at, updated_at))
};
// Members from the view groups must be named here one by one too, in the order in which they are
// declared.
BOOST_DESCRIBE_STRUCT(InpatientProgressNoteResponse, (),
                      (id, inpatient_assessment_id, recorded_at, recorded_by, recorder, profession, subjective,
                       objective, assessment, plan, instructions, is_verified, verified_by, verifier, verified_at,
                       created_at, updated_at))

struct InpatientAssessmentResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  // Split after visit_id so that the full visit can stand beside its id.
  PLATFORM_VIEW_MEMBERS(InpatientAssessment, (id, visit_id))
  Opt<visit::VisitResponse> visit;
  PLATFORM_VIEW_MEMBERS(InpatientAssessment,
                        (admission_at, ward_name, bed_number, contact_person_name, contact_person_phone,
                         contact_person_relation, initial_diagnosis, dietary_instructions, patient_condition,
                         discharge_at, discharge_type, discharge_condition))
  platform::OmitEmpty<std::vector<InpatientProgressNoteResponse>> progress_notes;  // newest first
  // The creator is answered but updated_by is not, although the row records it.
  PLATFORM_VIEW_MEMBERS(InpatientAssessment, (created_at))
  Opt<platform::Uuid> created_by;
  Opt<area::user::UserResponse> creator;
  PLATFORM_VIEW_MEMBERS(InpatientAssessment, (updated_at))
};
BOOST_DESCRIBE_STRUCT(InpatientAssessmentResponse, (),
                      (id, visit_id, visit, admission_at, ward_name, bed_number, contact_person_name,
                       contact_person_phone, contact_person_relation, initial_diagnosis, dietary_instructions,
                       patient_condition, discharge_at, discharge_type, discharge_condition, progress_notes, created_at,
                       created_by, creator, updated_at))

}  // namespace area::inpatient
