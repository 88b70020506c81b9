#pragma once
// A visit of a patient to a clinic (one row of visits) and its row in the
// daily queue (one row of visit_queues).
#include <optional>
#include <string>

#include "area/clinic/poli.hpp"
#include "area/igd/model.hpp"
#include "area/inpatient/model.hpp"
#include "area/master/face.hpp"
#include "area/patient/model.hpp"
#include "area/user/face.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace model {

// Visit types.
inline constexpr const char* VisitTypeOutpatient = "outpatient";
inline constexpr const char* VisitTypeInpatient = "inpatient";
inline constexpr const char* VisitTypeEmergency = "emergency";
inline constexpr const char* VisitTypeHomeVisit = "home_visit";

// Visit statuses.
inline constexpr const char* VisitStatusRegistered = "registered";
inline constexpr const char* VisitStatusWaiting = "waiting";
inline constexpr const char* VisitStatusInProgress = "in_progress";
inline constexpr const char* VisitStatusCompleted = "completed";
inline constexpr const char* VisitStatusCancelled = "cancelled";

// Payment statuses.
inline constexpr const char* PaymentStatusUnpaid = "unpaid";
inline constexpr const char* PaymentStatusPartial = "partial";
inline constexpr const char* PaymentStatusPaid = "paid";

// The one status of a queue row.
inline constexpr const char* QueueStatusRegistered = "registered";

struct Visit {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid puskesmas_id;
  platform::Uuid patient_id;
  platform::Uuid poli_id;
  std::string visit_number;
  platform::DayTime visit_date;
  std::string visit_type;
  std::string visit_status;
  Opt<int> queue_number;
  Opt<platform::Time> estimated_time;
  Opt<platform::Time> called_at;
  Opt<platform::Time> served_at;
  Opt<platform::Time> completed_at;
  Opt<std::string> bpjs_referral_number;
  Opt<platform::DayTime> bpjs_referral_date;
  Opt<std::string> bpjs_referral_fkrtl_code;
  Opt<std::string> bpjs_referral_fkrtl_name;
  Opt<platform::Uuid> doctor_id;
  Opt<std::string> chief_complaint;
  std::string payment_status;
  double total_amount = 0;
  double paid_amount = 0;
  Opt<std::string> notes;
  Opt<std::string> outcome_status;
  Opt<std::string> outcome_notes;
  Opt<platform::Time> outcome_at;
  Opt<std::string> final_diagnosis_id;  // an ICD-10 code
  Opt<std::string> final_diagnosis_notes;
  platform::Time created_at;
  platform::Time updated_at;
  Opt<platform::Uuid> created_by;
  Opt<platform::Uuid> updated_by;

  // Relations, filled by the readers with the columns they load.
  Opt<Patient> patient;
  Opt<Poli> poli;
  Opt<area::user::User> doctor;
  Opt<area::master::ICD10Code> final_diagnosis;
  // Filled by the visit list with the triage level / the ward and bed alone.
  Opt<IGDAssessment> igd_assessment;
  Opt<InpatientAssessment> inpatient_assessment;
};
BOOST_DESCRIBE_STRUCT(Visit, (),
                      (id, puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_type, visit_status,
                       queue_number, estimated_time, called_at, served_at, completed_at, bpjs_referral_number,
                       bpjs_referral_date, bpjs_referral_fkrtl_code, bpjs_referral_fkrtl_name, doctor_id,
                       chief_complaint, payment_status, total_amount, paid_amount, notes, outcome_status, outcome_notes,
                       outcome_at, final_diagnosis_id, final_diagnosis_notes, created_at, updated_at, created_by,
                       updated_by, patient, poli, doctor, final_diagnosis, igd_assessment, inpatient_assessment))

struct VisitQueue {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid puskesmas_id;
  platform::Uuid visit_id;
  platform::Uuid poli_id;
  platform::DayTime queue_date;
  int queue_number = 0;
  std::string queue_status;
  platform::Time registered_at;
  Opt<platform::Time> called_at;
  Opt<platform::Time> served_at;
  Opt<platform::Time> completed_at;
  Opt<platform::Uuid> doctor_id;
  platform::Time created_at;

  // Relations, filled by the daily queue.
  Opt<Visit> visit;
  Opt<Patient> patient;
  Opt<Poli> poli;
};
BOOST_DESCRIBE_STRUCT(VisitQueue, (),
                      (id, puskesmas_id, visit_id, poli_id, queue_date, queue_number, queue_status, registered_at,
                       called_at, served_at, completed_at, doctor_id, created_at, visit, patient, poli))

}  // namespace model
