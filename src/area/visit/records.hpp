/*
 * Declares the JSON bodies that register, update and complete a visit, and the row the daily queue
 * answers with. Each body keeps its fields beside a static rules table keyed by field name, and
 * Boost.Describe lists the members so that generic code can find them by name. A renamed field
 * must therefore change in the member, the rules and the description together. The queue row goes
 * the other way: ToVisitQueueResponse builds it from a VisitQueue and its loaded relations.
 */
#pragma once
// Bodies and answers of the visits and the daily queue; the filters, the
// visit's answer and the clinic's short form are in face.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/patient/face.hpp"
#include "area/visit/face.hpp"
#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::visit {

// Registration of a visit.
struct CreateVisitRequest {
  kit::UuidText patient_id;
  kit::UuidText poli_id;
  std::optional<kit::UuidText> doctor_id;
  std::optional<std::string> visit_type;  // "outpatient" when absent or empty
  std::optional<std::string> chief_complaint;
  std::optional<std::string> bpjs_referral_number;
  std::optional<kit::DateText> bpjs_referral_date;
  std::optional<std::string> bpjs_referral_fkrtl_code;
  std::optional<std::string> bpjs_referral_fkrtl_name;
  std::optional<std::string> notes;

  // These rules look at form only: a well-formed doctor_id passes here, while CheckDoctor in
  // face.hpp decides whether the centre has that doctor. Fields without an entry, such as notes,
  // carry no rule. The visit_type words repeat the VisitType constants of model.hpp, so a new type
  // must be added there, here and in UpdateVisitRequest.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"patient_id", "required,uuid"},
      {"poli_id", "required,uuid"},
      {"doctor_id", "omitempty,uuid"},
      {"visit_type", "omitempty,oneof=outpatient inpatient emergency home_visit"},
      {"bpjs_referral_date", "omitempty,date"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateVisitRequest, (),
                      (patient_id, poli_id, doctor_id, visit_type, chief_complaint, bpjs_referral_number,
                       bpjs_referral_date, bpjs_referral_fkrtl_code, bpjs_referral_fkrtl_name, notes))

// The visit update; an absent or null key leaves the field as it is.
struct UpdateVisitRequest {
  // Since null counts as absent, sending null can replace neither a doctor nor a note with
  // nothing.
  std::optional<kit::UuidText> poli_id;
  std::optional<kit::UuidText> doctor_id;
  std::optional<std::string> visit_type;
  std::optional<std::string> chief_complaint;
  std::optional<std::string> notes;
  std::optional<std::string> visit_status;

  // The rule sees the new status alone, not the stored one: "registered" passes even for a visit
  // that is already "completed".
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"poli_id", "omitempty,uuid"},
      {"doctor_id", "omitempty,uuid"},
      {"visit_type", "omitempty,oneof=outpatient inpatient emergency home_visit"},
      {"visit_status", "omitempty,oneof=registered waiting in_progress completed cancelled"},
  };
};
BOOST_DESCRIBE_STRUCT(UpdateVisitRequest, (), (poli_id, doctor_id, visit_type, chief_complaint, notes, visit_status))

struct UpdateVisitStatusRequest {
  std::string status;

  // Unlike the update above, the status is mandatory here, so an empty text is refused.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"status", "required,oneof=registered waiting in_progress completed cancelled"},
  };
};
BOOST_DESCRIBE_STRUCT(UpdateVisitStatusRequest, (), (status))

struct CompleteVisitRequest {
  std::string outcome_status;
  std::optional<std::string> outcome_notes;
  std::optional<kit::UuidText> doctor_id;
  // An ICD-10 code, not a UUID, hence no uuid rule for it below.
  std::optional<std::string> final_diagnosis_id;
  std::optional<std::string> final_diagnosis_notes;

  // outcome_status takes any non-empty text; no fixed list of words binds it, unlike visit_status.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"outcome_status", "required"},
      {"doctor_id", "omitempty,uuid"},
  };
};
BOOST_DESCRIBE_STRUCT(CompleteVisitRequest, (),
                      (outcome_status, outcome_notes, doctor_id, final_diagnosis_id, final_diagnosis_notes))

// One row of the daily queue.
struct VisitQueueResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  // Taken by name from VisitQueue, so these names must exist there; the centre, queue date,
  // completion time and doctor of the row are left out of the answer.
  PLATFORM_VIEW_MEMBERS(VisitQueue,
                        (id, visit_id, poli_id, queue_number, queue_status, registered_at, called_at, served_at))
  Opt<patient::PatientResponse> patient;
  // This answer has its own optional patient and poli, separate from the two beside it.
  Opt<VisitResponse> visit;
  Opt<PoliResponse> poli;
};
BOOST_DESCRIBE_STRUCT(VisitQueueResponse, (),
                      (id, visit_id, poli_id, queue_number, queue_status, registered_at, called_at, served_at, patient,
                       visit, poli))

VisitQueueResponse ToVisitQueueResponse(const VisitQueue& q);

}  // namespace area::visit
