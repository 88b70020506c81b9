#pragma once
// Bodies and answers of the medical record, its vital signs, diagnoses,
// procedures, prescriptions and certificates. The answers are views of the
// rows in model.hpp; the bodies keep their own types where they must tell an
// absent key or an unreadable text.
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
#include "platform/view.hpp"

namespace area::emr {

// The patch of a record by its id: an absent key keeps the stored value.
struct UpdateMedicalRecordRequest {
  std::optional<kit::UuidText> doctor_id;
  PLATFORM_VIEW_MEMBERS(MedicalRecord, (subjective, objective, assessment, plan, physical_examination, lab_notes,
                                        radiology_notes, other_notes))
  std::optional<std::string> status;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"doctor_id", "omitempty,uuid"},
      {"status", "omitempty,oneof=draft completed signed"},
  };
};
BOOST_DESCRIBE_STRUCT(UpdateMedicalRecordRequest, (),
                      (doctor_id, subjective, objective, assessment, plan, physical_examination, lab_notes,
                       radiology_notes, other_notes, status))

struct RecordVisitKey {
  kit::UuidText visit_id;
};
BOOST_DESCRIBE_STRUCT(RecordVisitKey, (), (visit_id))

// The save of a visit's record (create or replace): the visit, then the keys
// of a patch. Every key but visit_id tells absent from present; a present
// key is checked even when empty.
struct CreateMedicalRecordRequest : RecordVisitKey, UpdateMedicalRecordRequest {
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"visit_id", "required,uuid"},
      {"doctor_id", "omitempty,uuid"},
      {"status", "omitempty,oneof=draft completed signed"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateMedicalRecordRequest, (RecordVisitKey, UpdateMedicalRecordRequest), ())

// A measurement; a present value is checked against both bounds, also 0.
struct CreateVitalSignRequest {
  kit::UuidText visit_id;
  PLATFORM_VIEW_MEMBERS(VitalSign,
                        (temperature, blood_pressure_systolic, blood_pressure_diastolic, pulse, respiratory_rate,
                         oxygen_saturation, height, weight, abdominal_circumference, pain_scale, notes))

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
  PLATFORM_VIEW_MEMBERS(Diagnosis, (icd10_code))
  std::optional<std::string> diagnosis_type;  // absent or empty: primary
  PLATFORM_VIEW_MEMBERS(Diagnosis, (description, notes))

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"medical_record_id", "required,uuid"},
      {"icd10_code", "required,max=10"},
      {"diagnosis_type", "omitempty,oneof=primary secondary differential"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateDiagnosisRequest, (), (medical_record_id, icd10_code, diagnosis_type, description, notes))

struct CreateProcedureRequest {
  kit::UuidText medical_record_id;
  PLATFORM_VIEW_MEMBERS(Procedure, (icd9cm_code, description, notes))

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"medical_record_id", "required,uuid"},
      {"icd9cm_code", "required,max=10"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateProcedureRequest, (), (medical_record_id, icd9cm_code, description, notes))

struct PrescriptionItemRequest {
  PLATFORM_VIEW_MEMBERS(PrescriptionItem,
                        (medicine_reference_id, medicine_name, medicine_strength, dosage, frequency_id, frequency_text,
                         route_id, route_text, quantity, unit_id, unit_text, duration_days, instruction, sig))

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

// The answers name the rows' members; the actors of a change are stored,
// not answered.
PLATFORM_VIEW(PrescriptionItemResponse, PrescriptionItem,
              (id, prescription_id, medicine_reference_id, medicine_name, medicine_strength, dosage, frequency_text,
               route_text, quantity, unit_text, duration_days, instruction, sig))

PLATFORM_VIEW(PrescriptionSummary, Prescription,
              (id, visit_id, medical_record_id, prescription_number, status, valid_until, notes, created_at))

struct PrescriptionResponse : PrescriptionSummary {
  platform::OmitEmpty<std::vector<PrescriptionItemResponse>> items;
};
BOOST_DESCRIBE_STRUCT(PrescriptionResponse, (PrescriptionSummary), (items))

PLATFORM_VIEW(VitalSignResponse, VitalSign,
              (id, visit_id, temperature, blood_pressure_systolic, blood_pressure_diastolic, pulse, respiratory_rate,
               oxygen_saturation, height, weight, bmi, abdominal_circumference, pain_scale, recorded_at, notes))

PLATFORM_VIEW(DiagnosisResponse, Diagnosis,
              (id, medical_record_id, icd10_code, diagnosis_type, description, notes, created_at))

PLATFORM_VIEW(ProcedureResponse, Procedure, (id, medical_record_id, icd9cm_code, description, notes, created_at))

PLATFORM_VIEW(MedicalRecordSummary, MedicalRecord,
              (id, visit_id, doctor_id, subjective, objective, assessment, plan, physical_examination, lab_notes,
               radiology_notes, other_notes, status, signed_at, created_at, updated_at))

// The record with its visit and lists; empty lists are left out.
struct MedicalRecordResponse : MedicalRecordSummary {
  Opt<visit::VisitResponse> visit;
  platform::OmitEmpty<std::vector<DiagnosisResponse>> diagnoses;
  platform::OmitEmpty<std::vector<VitalSignResponse>> vital_signs;
  platform::OmitEmpty<std::vector<PrescriptionResponse>> prescriptions;
};
BOOST_DESCRIBE_STRUCT(MedicalRecordResponse, (MedicalRecordSummary), (visit, diagnoses, vital_signs, prescriptions))

struct CreateMedicalCertificateRequest {
  kit::UuidText visit_id;
  PLATFORM_VIEW_MEMBERS(MedicalCertificate, (certificate_type, certificate_number))
  kit::UuidText doctor_id;
  std::optional<kit::UuidText> assistant_id;
  PLATFORM_VIEW_MEMBERS(MedicalCertificate,
                        (weight, height, blood_pressure, is_color_blind, has_disability, necessity, health_status))
  std::optional<kit::DateText> start_date;  // a text that is no date is dropped
  std::optional<kit::DateText> end_date;
  PLATFORM_VIEW_MEMBERS(MedicalCertificate, (duration_days, notes))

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

PLATFORM_VIEW(MedicalCertificateResponse, MedicalCertificate,
              (id, visit_id, puskesmas_id, certificate_type, certificate_number, doctor_id, assistant_id, weight,
               height, blood_pressure, is_color_blind, has_disability, necessity, health_status, start_date, end_date,
               duration_days, notes, created_at, updated_at))

}  // namespace area::emr
