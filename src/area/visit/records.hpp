#pragma once
// Bodies, filters and answers of the visits and the daily queue.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/clinic/poli.hpp"
#include "area/igd/records.hpp"
#include "area/inpatient/records.hpp"
#include "area/patient/records.hpp"
#include "area/visit/model.hpp"
#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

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
  std::optional<kit::UuidText> poli_id;
  std::optional<kit::UuidText> doctor_id;
  std::optional<std::string> visit_type;
  std::optional<std::string> chief_complaint;
  std::optional<std::string> notes;
  std::optional<std::string> visit_status;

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

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"status", "required,oneof=registered waiting in_progress completed cancelled"},
  };
};
BOOST_DESCRIBE_STRUCT(UpdateVisitStatusRequest, (), (status))

struct CompleteVisitRequest {
  std::string outcome_status;
  std::optional<std::string> outcome_notes;
  std::optional<kit::UuidText> doctor_id;
  std::optional<std::string> final_diagnosis_id;
  std::optional<std::string> final_diagnosis_notes;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"outcome_status", "required"},
      {"doctor_id", "omitempty,uuid"},
  };
};
BOOST_DESCRIBE_STRUCT(CompleteVisitRequest, (),
                      (outcome_status, outcome_notes, doctor_id, final_diagnosis_id, final_diagnosis_notes))

// Filters of the visit list, read from the query; a nil UUID, an absent
// date or an empty text adds no condition.
struct ListFilter {
  platform::Uuid patient_id;
  platform::Uuid poli_id;
  std::optional<platform::Date> visit_date;
  std::string status;
  std::optional<platform::Date> date_from;
  std::optional<platform::Date> date_to;
  std::string sort_by;     // visit_date, visit_number, visit_status or created_at; else created_at
  std::string sort_order;  // ASC in any case sorts ascending; else descending
};

// The clinic as the visit and queue replies show it.
struct PoliResponse {
  platform::Uuid id;
  std::string code;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> room_number;
};
BOOST_DESCRIBE_STRUCT(PoliResponse, (), (id, code, name, room_number))

struct VisitResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid puskesmas_id;
  platform::Uuid patient_id;
  platform::Uuid poli_id;
  std::string visit_number;
  platform::Time visit_date;
  std::string visit_type;
  std::string visit_status;
  Opt<int> queue_number;
  Opt<std::string> chief_complaint;
  std::string payment_status;
  double total_amount = 0;
  double paid_amount = 0;
  platform::Time created_at;
  Opt<platform::Time> completed_at;
  Opt<patient::PatientResponse> patient;
  Opt<PoliResponse> poli;
  Opt<igd::IGDAssessmentResponse> igd_assessment;
  Opt<inpatient::InpatientAssessmentResponse> inpatient_assessment;
};
BOOST_DESCRIBE_STRUCT(VisitResponse, (),
                      (id, puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_type, visit_status,
                       queue_number, chief_complaint, payment_status, total_amount, paid_amount, created_at,
                       completed_at, patient, poli, igd_assessment, inpatient_assessment))

// One row of the daily queue.
struct VisitQueueResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid visit_id;
  platform::Uuid poli_id;
  int queue_number = 0;
  std::string queue_status;
  platform::Time registered_at;
  Opt<platform::Time> called_at;
  Opt<platform::Time> served_at;
  Opt<patient::PatientResponse> patient;
  Opt<VisitResponse> visit;
  Opt<PoliResponse> poli;
};
BOOST_DESCRIBE_STRUCT(VisitQueueResponse, (),
                      (id, visit_id, poli_id, queue_number, queue_status, registered_at, called_at, served_at, patient,
                       visit, poli))

VisitResponse ToVisitResponse(const model::Visit& v);
VisitQueueResponse ToVisitQueueResponse(const model::VisitQueue& q);

}  // namespace area::visit
