#pragma once
// Bodies and answers of the medical record, its vital signs, diagnoses and
// procedures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/emr/model.hpp"
#include "area/visit/face.hpp"
#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::emr {

// The save of a visit's record (create or replace). Every key but visit_id
// tells absent from present; a present key is checked even when empty.
struct CreateMedicalRecordRequest {
  kit::UuidText visit_id;
  std::optional<kit::UuidText> doctor_id;
  std::optional<std::string> subjective;
  std::optional<std::string> objective;
  std::optional<std::string> assessment;
  std::optional<std::string> plan;
  std::optional<std::string> physical_examination;
  std::optional<std::string> lab_notes;
  std::optional<std::string> radiology_notes;
  std::optional<std::string> other_notes;
  std::optional<std::string> status;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"visit_id", "required,uuid"},
      {"doctor_id", "omitempty,uuid"},
      {"status", "omitempty,oneof=draft completed signed"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateMedicalRecordRequest, (),
                      (visit_id, doctor_id, subjective, objective, assessment, plan, physical_examination, lab_notes,
                       radiology_notes, other_notes, status))

// The patch of a record by its id: an absent key keeps the stored value.
struct UpdateMedicalRecordRequest {
  std::optional<kit::UuidText> doctor_id;
  std::optional<std::string> subjective;
  std::optional<std::string> objective;
  std::optional<std::string> assessment;
  std::optional<std::string> plan;
  std::optional<std::string> physical_examination;
  std::optional<std::string> lab_notes;
  std::optional<std::string> radiology_notes;
  std::optional<std::string> other_notes;
  std::optional<std::string> status;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"doctor_id", "omitempty,uuid"},
      {"status", "omitempty,oneof=draft completed signed"},
  };
};
BOOST_DESCRIBE_STRUCT(UpdateMedicalRecordRequest, (),
                      (doctor_id, subjective, objective, assessment, plan, physical_examination, lab_notes,
                       radiology_notes, other_notes, status))

// A measurement; a present value is checked against both bounds, also 0.
struct CreateVitalSignRequest {
  kit::UuidText visit_id;
  std::optional<double> temperature;
  std::optional<int64_t> blood_pressure_systolic;
  std::optional<int64_t> blood_pressure_diastolic;
  std::optional<int64_t> pulse;
  std::optional<int64_t> respiratory_rate;
  std::optional<double> oxygen_saturation;
  std::optional<double> height;
  std::optional<double> weight;
  std::optional<double> abdominal_circumference;
  std::optional<int64_t> pain_scale;
  std::optional<std::string> notes;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"visit_id", "required,uuid"},
      {"temperature", "omitempty,gte=30,lte=45"},
      {"blood_pressure_systolic", "omitempty,gte=60,lte=250"},
      {"blood_pressure_diastolic", "omitempty,gte=40,lte=150"},
      {"pulse", "omitempty,gte=30,lte=250"},
      {"respiratory_rate", "omitempty,gte=8,lte=60"},
      {"oxygen_saturation", "omitempty,gte=0,lte=100"},
      {"height", "omitempty,gte=30,lte=250"},
      {"weight", "omitempty,gte=1,lte=300"},
      {"abdominal_circumference", "omitempty,gte=1,lte=300"},
      {"pain_scale", "omitempty,gte=0,lte=10"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateVitalSignRequest, (),
                      (visit_id, temperature, blood_pressure_systolic, blood_pressure_diastolic, pulse,
                       respiratory_rate, oxygen_saturation, height, weight, abdominal_circumference, pain_scale, notes))

struct CreateDiagnosisRequest {
  kit::UuidText medical_record_id;
  std::string icd10_code;
  std::optional<std::string> diagnosis_type;
  std::optional<std::string> description;
  std::optional<std::string> notes;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"medical_record_id", "required,uuid"},
      {"icd10_code", "required,max=10"},
      {"diagnosis_type", "omitempty,oneof=primary secondary differential"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateDiagnosisRequest, (), (medical_record_id, icd10_code, diagnosis_type, description, notes))

struct CreateProcedureRequest {
  kit::UuidText medical_record_id;
  std::string icd9cm_code;
  std::optional<std::string> description;
  std::optional<std::string> notes;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"medical_record_id", "required,uuid"},
      {"icd9cm_code", "required,max=10"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateProcedureRequest, (), (medical_record_id, icd9cm_code, description, notes))

struct PrescriptionItemRequest {
  std::optional<platform::Uuid> medicine_reference_id;
  std::string medicine_name;
  std::optional<std::string> medicine_strength;
  std::string dosage;
  std::optional<platform::Uuid> frequency_id;
  std::optional<std::string> frequency_text;
  std::optional<platform::Uuid> route_id;
  std::optional<std::string> route_text;
  double quantity = 0;
  std::optional<platform::Uuid> unit_id;
  std::optional<std::string> unit_text;
  std::optional<int> duration_days;
  std::optional<std::string> instruction;
  std::optional<std::string> sig;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"medicine_name", "required,max=255"},
      {"dosage", "required,max=100"},
      {"quantity", "required,gt=0"},
      {"duration_days", "omitempty,gt=0"},
  };
};
BOOST_DESCRIBE_STRUCT(PrescriptionItemRequest, (),
                      (medicine_reference_id, medicine_name, medicine_strength, dosage, frequency_id, frequency_text,
                       route_id, route_text, quantity, unit_id, unit_text, duration_days, instruction, sig))

// A prescription of a visit; a named medical record must be the visit's.
struct CreatePrescriptionRequest {
  kit::UuidText visit_id;
  std::optional<kit::UuidText> medical_record_id;
  std::optional<kit::DateText> valid_until;
  std::optional<std::string> notes;
  platform::List<PrescriptionItemRequest> items;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"visit_id", "required,uuid"},
      {"medical_record_id", "omitempty,uuid"},
      {"valid_until", "omitempty,date"},
      {"items", "required,min=1,dive"},
  };
};
BOOST_DESCRIBE_STRUCT(CreatePrescriptionRequest, (), (visit_id, medical_record_id, valid_until, notes, items))

struct PrescriptionItemResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid prescription_id;
  Opt<platform::Uuid> medicine_reference_id;
  std::string medicine_name;
  Opt<std::string> medicine_strength;
  std::string dosage;
  Opt<std::string> frequency_text;
  Opt<std::string> route_text;
  double quantity = 0;
  Opt<std::string> unit_text;
  Opt<int> duration_days;
  Opt<std::string> instruction;
  Opt<std::string> sig;
};
BOOST_DESCRIBE_STRUCT(PrescriptionItemResponse, (),
                      (id, prescription_id, medicine_reference_id, medicine_name, medicine_strength, dosage,
                       frequency_text, route_text, quantity, unit_text, duration_days, instruction, sig))

struct PrescriptionResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid visit_id;
  Opt<platform::Uuid> medical_record_id;
  std::string prescription_number;
  std::string status;
  Opt<platform::Time> valid_until;
  Opt<std::string> notes;
  platform::Time created_at;
  platform::OmitEmpty<std::vector<PrescriptionItemResponse>> items;
};
BOOST_DESCRIBE_STRUCT(PrescriptionResponse, (),
                      (id, visit_id, medical_record_id, prescription_number, status, valid_until, notes, created_at,
                       items))

struct VitalSignResponse {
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
  Opt<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(VitalSignResponse, (),
                      (id, visit_id, temperature, blood_pressure_systolic, blood_pressure_diastolic, pulse,
                       respiratory_rate, oxygen_saturation, height, weight, bmi, abdominal_circumference, pain_scale,
                       recorded_at, notes))

struct DiagnosisResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid medical_record_id;
  std::string icd10_code;
  std::string diagnosis_type;
  Opt<std::string> description;
  Opt<std::string> notes;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(DiagnosisResponse, (),
                      (id, medical_record_id, icd10_code, diagnosis_type, description, notes, created_at))

struct ProcedureResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid medical_record_id;
  std::string icd9cm_code;
  Opt<std::string> description;
  Opt<std::string> notes;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(ProcedureResponse, (), (id, medical_record_id, icd9cm_code, description, notes, created_at))

// The record with its visit and lists; empty lists are left out.
struct MedicalRecordResponse {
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
  platform::Time created_at;
  platform::Time updated_at;
  Opt<visit::VisitResponse> visit;
  platform::OmitEmpty<std::vector<DiagnosisResponse>> diagnoses;
  platform::OmitEmpty<std::vector<VitalSignResponse>> vital_signs;
  platform::OmitEmpty<std::vector<PrescriptionResponse>> prescriptions;
};
BOOST_DESCRIBE_STRUCT(MedicalRecordResponse, (),
                      (id, visit_id, doctor_id, subjective, objective, assessment, plan, physical_examination,
                       lab_notes, radiology_notes, other_notes, status, signed_at, created_at, updated_at, visit,
                       diagnoses, vital_signs, prescriptions))

struct CreateMedicalCertificateRequest {
  kit::UuidText visit_id;
  std::string certificate_type;
  std::string certificate_number;
  kit::UuidText doctor_id;
  std::optional<kit::UuidText> assistant_id;
  std::optional<double> weight;
  std::optional<double> height;
  std::optional<std::string> blood_pressure;
  std::optional<bool> is_color_blind;
  std::optional<bool> has_disability;
  std::optional<std::string> necessity;
  std::optional<std::string> health_status;
  std::optional<kit::DateText> start_date;  // a text that is no date is dropped
  std::optional<kit::DateText> end_date;
  std::optional<int> duration_days;
  std::optional<std::string> notes;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"visit_id", "required,uuid"},      {"certificate_type", "required,oneof=sehat sakit"},
      {"certificate_number", "required"}, {"doctor_id", "required,uuid"},
      {"assistant_id", "omitempty,uuid"}, {"health_status", "omitempty,oneof=sehat tidak_sehat"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateMedicalCertificateRequest, (),
                      (visit_id, certificate_type, certificate_number, doctor_id, assistant_id, weight, height,
                       blood_pressure, is_color_blind, has_disability, necessity, health_status, start_date, end_date,
                       duration_days, notes))

struct MedicalCertificateResponse {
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
  Opt<platform::Time> start_date;
  Opt<platform::Time> end_date;
  Opt<int> duration_days;
  Opt<std::string> notes;
  platform::Time created_at;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(MedicalCertificateResponse, (),
                      (id, visit_id, puskesmas_id, certificate_type, certificate_number, doctor_id, assistant_id,
                       weight, height, blood_pressure, is_color_blind, has_disability, necessity, health_status,
                       start_date, end_date, duration_days, notes, created_at, updated_at))

}  // namespace area::emr
