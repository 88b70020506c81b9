#pragma once
// Bodies, filters and answers of the patient register. The short answer
// form, PatientResponse, is in face.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/patient/face.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::patient {

// The rules shared by the registration and the update; a key that is absent
// or null skips them, a key sent as empty text is held to them.
// clang-format off
#define PATIENT_REQUEST_RULES                                                                               \
  {"nik", "omitempty,len=16,numeric"}, {"birth_place", "omitempty,max=100"}, {"birth_date", "omitempty,date"}, \
      {"gender", "omitempty,oneof=male female"}, {"blood_type", "omitempty,oneof=A B AB O"},                   \
      {"rhesus", "omitempty,oneof=positive negative unknown"}, {"bpjs_number", "omitempty,len=13,numeric"},    \
      {"phone", "omitempty,phone_id"}, {"phone_alt", "omitempty,phone_id"}, {"email", "omitempty,email"},      \
      {"rt", "omitempty,max=5"}, {"rw", "omitempty,max=5"}, {"postal_code", "omitempty,max=5"},                \
      {"emergency_contact_phone", "omitempty,phone_id"},                                                       \
      {"marital_status", "omitempty,oneof=single married divorced widowed"},                                   \
      {"education_level",                                                                                      \
       "omitempty,oneof=none elementary junior_high senior_high diploma bachelor master doctoral"},            \
      {"employment_status",                                                                                    \
       "omitempty,oneof=unemployed student employed self_employed civil_servant military retired other"},     \
      {"insurance_type", "omitempty,oneof=bpjs private corporate none"}
// clang-format on

struct CreatePatientRequest : PatientBody<std::string> {
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {{"full_name", "required,min=2,max=255"},
                                                                            PATIENT_REQUEST_RULES};
};
BOOST_DESCRIBE_STRUCT(CreatePatientRequest, (PatientBody<std::string>), ())

// Every key optional; an absent or null key leaves the stored value.
struct UpdatePatientRequest : PatientBody<std::optional<std::string>> {
  std::optional<bool> is_active;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {{"full_name", "omitempty,min=2,max=255"},
                                                                            PATIENT_REQUEST_RULES};
};
BOOST_DESCRIBE_STRUCT(UpdatePatientRequest, (PatientBody<std::optional<std::string>>), (is_active))

#undef PATIENT_REQUEST_RULES

// Filters of the patient list as read from the query (paging travels apart).
struct ListFilter {
  std::string search;      // ILIKE %search% on name, number, NIK, BPJS number, phone
  std::string gender;      // exact; empty: no filter
  std::string insurance;   // insurance_type, exact; empty: no filter
  std::string sort_by;     // full_name, medical_record_number, birth_date or created_at; else created_at
  std::string sort_order;  // ASC in any case sorts ascending; else descending
};

// The whole register entry: every key of PatientResponse, then the rest.
struct PatientDetailResponse : PatientResponse {
  PLATFORM_VIEW_MEMBERS(Patient, (phone_alt, email, rt, rw, district_code, regency_code, province_code, postal_code,
                                  emergency_contact_name, emergency_contact_phone, emergency_contact_relation,
                                  marital_status, education_level, employment_status, religion, ethnicity,
                                  insurance_name, mother_name, father_name, spouse_name))
};
BOOST_DESCRIBE_STRUCT(PatientDetailResponse, (PatientResponse),
                      (phone_alt, email, rt, rw, district_code, regency_code, province_code, postal_code,
                       emergency_contact_name, emergency_contact_phone, emergency_contact_relation, marital_status,
                       education_level, employment_status, religion, ethnicity, insurance_name, mother_name,
                       father_name, spouse_name))

// Age is computed on the server's local today.
PatientDetailResponse ToPatientDetailResponse(const Patient& p);

}  // namespace area::patient
