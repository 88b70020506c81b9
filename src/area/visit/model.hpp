#pragma once
// A visit of a patient to a clinic (one row of visits) and its row in the
// daily queue (one row of visit_queues).
#include <optional>
#include <string>

#include "area/clinic/face.hpp"
#include "area/master/face.hpp"
#include "area/patient/face.hpp"
#include "area/user/face.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::visit {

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

// The rows of a visit's emergency assessment (igd_assessments) and of its
// inpatient stay (inpatient_assessments, one per visit). The igd and
// inpatient areas keep those tables; as they stand on the visit, and the
// visit list embeds these rows, the records are written here and those areas
// name them through the visit's face.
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

struct InpatientAssessment {
  platform::Uuid id;
  platform::Uuid visit_id;
  platform::Time admission_at;
  std::string ward_name;
  std::string bed_number;
  std::string contact_person_name;
  std::string contact_person_phone;
  std::string contact_person_relation;
  std::string initial_diagnosis;
  std::string dietary_instructions;
  std::string patient_condition;
  std::optional<platform::Time> discharge_at;
  std::string discharge_type;
  std::string discharge_condition;
  platform::Time created_at;
  std::optional<platform::Uuid> created_by;
  platform::Time updated_at;
  std::optional<platform::Uuid> updated_by;
};
BOOST_DESCRIBE_STRUCT(InpatientAssessment, (),
                      (id, visit_id, admission_at, ward_name, bed_number, contact_person_name, contact_person_phone,
                       contact_person_relation, initial_diagnosis, dietary_instructions, patient_condition,
                       discharge_at, discharge_type, discharge_condition, created_at, created_by, updated_at,
                       updated_by))

// What the visit list shows of them (the triage level; the ward and bed),
// read from those rows: the keys of those areas' answers but the authors,
// the others left empty.
PLATFORM_VIEW(ListedTriage, IGDAssessment,
              (id, visit_id, triage_level, arrival_method, referral_source, is_trauma, mechanism_of_injury, gcs_eye,
               gcs_verbal, gcs_motor, gcs_total, airway_status, breathing_status, circulation_status, disability_status,
               exposure_status, created_at, updated_at))
PLATFORM_VIEW(ListedStay, InpatientAssessment,
              (id, visit_id, admission_at, ward_name, bed_number, contact_person_name, contact_person_phone,
               contact_person_relation, initial_diagnosis, dietary_instructions, patient_condition, discharge_at,
               discharge_type, discharge_condition, created_at, updated_at))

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
  Opt<patient::Patient> patient;
  Opt<clinic::Poli> poli;
  Opt<user::User> doctor;
  Opt<master::ICD10Code> final_diagnosis;
  // Filled by the visit list alone.
  Opt<ListedTriage> igd_assessment;
  Opt<ListedStay> inpatient_assessment;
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
  Opt<patient::Patient> patient;
  Opt<clinic::Poli> poli;
};
BOOST_DESCRIBE_STRUCT(VisitQueue, (),
                      (id, puskesmas_id, visit_id, poli_id, queue_date, queue_number, queue_status, registered_at,
                       called_at, served_at, completed_at, doctor_id, created_at, visit, patient, poli))

}  // namespace area::visit
