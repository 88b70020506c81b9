#pragma once
// Bodies and query filters of the patient register.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/describe.hpp"

namespace dto::request {

// The rules shared by the registration and the update; a key that is absent
// or null skips them, a key sent as empty text is held to them.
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

struct CreatePatientRequest {
  std::optional<std::string> nik;
  std::string full_name;
  std::optional<std::string> birth_place;
  std::optional<std::string> birth_date;  // YYYY-MM-DD
  std::optional<std::string> gender;
  std::optional<std::string> blood_type;
  std::optional<std::string> rhesus;
  std::optional<std::string> bpjs_number;
  std::optional<std::string> bpjs_fktp_code;
  std::optional<std::string> bpjs_fktp_name;
  std::optional<std::string> phone;
  std::optional<std::string> phone_alt;
  std::optional<std::string> email;
  std::optional<std::string> address;
  std::optional<std::string> rt;
  std::optional<std::string> rw;
  std::optional<std::string> village_code;
  std::optional<std::string> district_code;
  std::optional<std::string> regency_code;
  std::optional<std::string> province_code;
  std::optional<std::string> postal_code;
  std::optional<std::string> emergency_contact_name;
  std::optional<std::string> emergency_contact_phone;
  std::optional<std::string> emergency_contact_relation;
  std::optional<std::string> marital_status;
  std::optional<std::string> education_level;
  std::optional<std::string> employment_status;
  std::optional<std::string> religion;
  std::optional<std::string> ethnicity;
  std::optional<std::string> insurance_type;
  std::optional<std::string> insurance_number;
  std::optional<std::string> insurance_name;
  std::optional<std::string> mother_name;
  std::optional<std::string> father_name;
  std::optional<std::string> spouse_name;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"full_name", "required,min=2,max=255"}, PATIENT_REQUEST_RULES};
};
BOOST_DESCRIBE_STRUCT(CreatePatientRequest, (),
                      (nik, full_name, birth_place, birth_date, gender, blood_type, rhesus, bpjs_number,
                       bpjs_fktp_code, bpjs_fktp_name, phone, phone_alt, email, address, rt, rw, village_code,
                       district_code, regency_code, province_code, postal_code, emergency_contact_name,
                       emergency_contact_phone, emergency_contact_relation, marital_status, education_level,
                       employment_status, religion, ethnicity, insurance_type, insurance_number, insurance_name,
                       mother_name, father_name, spouse_name))

// Every key optional; an absent or null key leaves the stored value.
struct UpdatePatientRequest {
  std::optional<std::string> nik;
  std::optional<std::string> full_name;
  std::optional<std::string> birth_place;
  std::optional<std::string> birth_date;  // YYYY-MM-DD
  std::optional<std::string> gender;
  std::optional<std::string> blood_type;
  std::optional<std::string> rhesus;
  std::optional<std::string> bpjs_number;
  std::optional<std::string> bpjs_fktp_code;
  std::optional<std::string> bpjs_fktp_name;
  std::optional<std::string> phone;
  std::optional<std::string> phone_alt;
  std::optional<std::string> email;
  std::optional<std::string> address;
  std::optional<std::string> rt;
  std::optional<std::string> rw;
  std::optional<std::string> village_code;
  std::optional<std::string> district_code;
  std::optional<std::string> regency_code;
  std::optional<std::string> province_code;
  std::optional<std::string> postal_code;
  std::optional<std::string> emergency_contact_name;
  std::optional<std::string> emergency_contact_phone;
  std::optional<std::string> emergency_contact_relation;
  std::optional<std::string> marital_status;
  std::optional<std::string> education_level;
  std::optional<std::string> employment_status;
  std::optional<std::string> religion;
  std::optional<std::string> ethnicity;
  std::optional<std::string> insurance_type;
  std::optional<std::string> insurance_number;
  std::optional<std::string> insurance_name;
  std::optional<std::string> mother_name;
  std::optional<std::string> father_name;
  std::optional<std::string> spouse_name;
  std::optional<bool> is_active;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"full_name", "omitempty,min=2,max=255"}, PATIENT_REQUEST_RULES};
};
BOOST_DESCRIBE_STRUCT(UpdatePatientRequest, (),
                      (nik, full_name, birth_place, birth_date, gender, blood_type, rhesus, bpjs_number,
                       bpjs_fktp_code, bpjs_fktp_name, phone, phone_alt, email, address, rt, rw, village_code,
                       district_code, regency_code, province_code, postal_code, emergency_contact_name,
                       emergency_contact_phone, emergency_contact_relation, marital_status, education_level,
                       employment_status, religion, ethnicity, insurance_type, insurance_number, insurance_name,
                       mother_name, father_name, spouse_name, is_active))

#undef PATIENT_REQUEST_RULES

// Filters of the patient list as read from the query (paging travels apart).
struct PatientListParams {
  int64_t Page = 0;
  int64_t PerPage = 0;
  std::string Search;
  std::string Gender;
  std::string Insurance;
  std::string SortBy;
  std::string SortOrder;
};

}  // namespace dto::request
