#pragma once
// Bodies and query filters of the visit routes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/describe.hpp"

namespace dto::request {

// Registration of a visit.
struct CreateVisitRequest {
  std::string patient_id;
  std::string poli_id;
  std::optional<std::string> doctor_id;
  std::optional<std::string> visit_type;  // "outpatient" when absent or empty
  std::optional<std::string> chief_complaint;
  std::optional<std::string> bpjs_referral_number;
  std::optional<std::string> bpjs_referral_date;  // YYYY-MM-DD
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
  std::optional<std::string> poli_id;
  std::optional<std::string> doctor_id;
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
  std::optional<std::string> doctor_id;
  std::optional<std::string> final_diagnosis_id;
  std::optional<std::string> final_diagnosis_notes;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"outcome_status", "required"},
      {"doctor_id", "omitempty,uuid"},
  };
};
BOOST_DESCRIBE_STRUCT(CompleteVisitRequest, (),
                      (outcome_status, outcome_notes, doctor_id, final_diagnosis_id, final_diagnosis_notes))

// Filters of the visit list as read from the query, each as text (paging
// travels apart).
struct VisitListParams {
  int64_t Page = 0;
  int64_t PerPage = 0;
  std::string PatientID;
  std::string PoliID;
  std::string VisitDate;
  std::string Status;
  std::string DateFrom;
  std::string DateTo;
  std::string SortBy;
  std::string SortOrder;
};

}  // namespace dto::request
