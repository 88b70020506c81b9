#pragma once
// The medical record of a visit (one row of medical_records) and the lists
// that hang off it: vital signs (per visit), diagnoses and procedures (per
// record).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "area/visit/face.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace model {

// Medical record statuses.
inline constexpr const char* MedicalRecordStatusDraft = "draft";
inline constexpr const char* MedicalRecordStatusCompleted = "completed";
inline constexpr const char* MedicalRecordStatusSigned = "signed";

// Diagnosis types.
inline constexpr const char* DiagnosisTypePrimary = "primary";

struct VitalSign {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid visit_id;
  Opt<double> temperature;
  Opt<int64_t> blood_pressure_systolic;
  Opt<int64_t> blood_pressure_diastolic;
  Opt<int64_t> pulse;
  Opt<int64_t> respiratory_rate;
  Opt<double> oxygen_saturation;
  Opt<double> height;
  Opt<double> weight;
  Opt<double> bmi;
  Opt<double> abdominal_circumference;
  Opt<int64_t> pain_scale;
  platform::Time recorded_at;
  Opt<platform::Uuid> recorded_by;
  Opt<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(VitalSign, (),
                      (id, visit_id, temperature, blood_pressure_systolic, blood_pressure_diastolic, pulse,
                       respiratory_rate, oxygen_saturation, height, weight, bmi, abdominal_circumference, pain_scale,
                       recorded_at, recorded_by, notes))

struct Diagnosis {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid medical_record_id;
  std::string icd10_code;
  std::string diagnosis_type;
  Opt<std::string> description;
  Opt<std::string> notes;
  platform::Time created_at;
  Opt<platform::Uuid> created_by;
};
BOOST_DESCRIBE_STRUCT(Diagnosis, (),
                      (id, medical_record_id, icd10_code, diagnosis_type, description, notes, created_at, created_by))

struct Procedure {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid medical_record_id;
  std::string icd9cm_code;
  Opt<std::string> description;
  Opt<std::string> notes;
  platform::Time created_at;
  Opt<platform::Uuid> created_by;
};
BOOST_DESCRIBE_STRUCT(Procedure, (), (id, medical_record_id, icd9cm_code, description, notes, created_at, created_by))

struct MedicalRecord {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid visit_id;
  Opt<platform::Uuid> doctor_id;
  Opt<std::string> subjective;
  Opt<std::string> objective;
  Opt<std::string> assessment;
  Opt<std::string> plan;
  Opt<std::string> physical_examination;
  Opt<std::string> lab_notes;
  Opt<std::string> radiology_notes;
  Opt<std::string> other_notes;
  std::string status;
  Opt<platform::Time> signed_at;
  Opt<platform::Uuid> signed_by;
  platform::Time created_at;
  platform::Time updated_at;
  Opt<platform::Uuid> created_by;
  Opt<platform::Uuid> updated_by;
};
BOOST_DESCRIBE_STRUCT(MedicalRecord, (),
                      (id, visit_id, doctor_id, subjective, objective, assessment, plan, physical_examination,
                       lab_notes, radiology_notes, other_notes, status, signed_at, signed_by, created_at, updated_at,
                       created_by, updated_by))

}  // namespace model

namespace model {

// Prescription statuses.
inline constexpr const char* PrescriptionStatusDraft = "draft";
inline constexpr const char* PrescriptionStatusIssued = "issued";
inline constexpr const char* PrescriptionStatusDispensed = "dispensed";

struct PrescriptionItem {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid prescription_id;
  Opt<platform::Uuid> medicine_reference_id;
  std::string medicine_name;
  Opt<std::string> medicine_strength;
  std::string dosage;
  Opt<platform::Uuid> frequency_id;
  Opt<std::string> frequency_text;
  Opt<platform::Uuid> route_id;
  Opt<std::string> route_text;
  double quantity = 0;
  Opt<platform::Uuid> unit_id;
  Opt<std::string> unit_text;
  Opt<int> duration_days;
  Opt<std::string> instruction;
  Opt<std::string> sig;
  int sort_order = 0;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(PrescriptionItem, (),
                      (id, prescription_id, medicine_reference_id, medicine_name, medicine_strength, dosage,
                       frequency_id, frequency_text, route_id, route_text, quantity, unit_id, unit_text, duration_days,
                       instruction, sig, sort_order, created_at))

struct Prescription {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid visit_id;
  Opt<platform::Uuid> medical_record_id;
  std::string prescription_number;
  std::string status;
  Opt<platform::DayTime> valid_until;
  Opt<std::string> notes;
  platform::Time created_at;
  platform::Time updated_at;
  Opt<platform::Uuid> created_by;
  Opt<platform::Uuid> updated_by;
};
BOOST_DESCRIBE_STRUCT(Prescription, (),
                      (id, visit_id, medical_record_id, prescription_number, status, valid_until, notes, created_at,
                       updated_at, created_by, updated_by))

// A prescription with its items in their order.
struct PrescriptionWithItems {
  Prescription prescription;
  std::vector<PrescriptionItem> items;
};

}  // namespace model

namespace model {

// A certificate of health ("sehat") or of illness ("sakit") of a visit.
struct MedicalCertificate {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid visit_id;
  platform::Uuid puskesmas_id;
  std::string certificate_type;
  std::string certificate_number;
  platform::Uuid doctor_id;
  Opt<platform::Uuid> assistant_id;
  Opt<double> weight;
  Opt<double> height;
  Opt<std::string> blood_pressure;
  Opt<bool> is_color_blind;
  Opt<bool> has_disability;
  Opt<std::string> necessity;
  Opt<std::string> health_status;
  Opt<platform::DayTime> start_date;
  Opt<platform::DayTime> end_date;
  Opt<int> duration_days;
  Opt<std::string> notes;
  platform::Time created_at;
  platform::Time updated_at;
  Opt<platform::Uuid> created_by;
  Opt<platform::Uuid> updated_by;
};
BOOST_DESCRIBE_STRUCT(MedicalCertificate, (),
                      (id, visit_id, puskesmas_id, certificate_type, certificate_number, doctor_id, assistant_id,
                       weight, height, blood_pressure, is_color_blind, has_disability, necessity, health_status,
                       start_date, end_date, duration_days, notes, created_at, updated_at, created_by, updated_by))

}  // namespace model
