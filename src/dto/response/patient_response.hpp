#pragma once
// Replies of the patient register.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/patient.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace dto::response {

// The short form of a patient, embedded by the visit, queue and dental
// replies.
struct PatientResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string medical_record_number;
  Opt<std::string> bpjs_number;
  Opt<std::string> nik;
  std::string full_name;
  Opt<std::string> birth_place;
  Opt<platform::Time> birth_date;
  Opt<int> age;  // a present 0 is written
  Opt<std::string> gender;
  Opt<std::string> blood_type;
  Opt<std::string> phone;
  Opt<std::string> address;
  Opt<std::string> village_code;
  std::string insurance_type;
  Opt<std::string> insurance_number;
  bool is_active = false;
  platform::Time created_at;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(PatientResponse, (),
                      (id, puskesmas_id, medical_record_number, bpjs_number, nik, full_name, birth_place, birth_date,
                       age, gender, blood_type, phone, address, village_code, insurance_type, insurance_number,
                       is_active, created_at, updated_at))

// The whole register entry: every key of PatientResponse, then the rest.
struct PatientDetailResponse : PatientResponse {
  Opt<std::string> phone_alt;
  Opt<std::string> email;
  Opt<std::string> rt;
  Opt<std::string> rw;
  Opt<std::string> district_code;
  Opt<std::string> regency_code;
  Opt<std::string> province_code;
  Opt<std::string> postal_code;
  Opt<std::string> emergency_contact_name;
  Opt<std::string> emergency_contact_phone;
  Opt<std::string> emergency_contact_relation;
  Opt<std::string> marital_status;
  Opt<std::string> education_level;
  Opt<std::string> employment_status;
  Opt<std::string> religion;
  Opt<std::string> ethnicity;
  Opt<std::string> insurance_name;
  Opt<std::string> mother_name;
  Opt<std::string> father_name;
  Opt<std::string> spouse_name;
};
BOOST_DESCRIBE_STRUCT(PatientDetailResponse, (PatientResponse),
                      (phone_alt, email, rt, rw, district_code, regency_code, province_code, postal_code,
                       emergency_contact_name, emergency_contact_phone, emergency_contact_relation, marital_status,
                       education_level, employment_status, religion, ethnicity, insurance_name, mother_name,
                       father_name, spouse_name))

// A page of the patient list; the handler writes Patients as data and the
// four numbers as meta.
struct PatientListResponse {
  std::vector<PatientResponse> Patients;
  int64_t Page = 0;
  int64_t PerPage = 0;
  int64_t Total = 0;
  int64_t TotalPages = 0;
};

// The short form; age is computed on the server's local today.
PatientResponse ToPatientResponse(const model::Patient& p);
PatientDetailResponse ToPatientDetailResponse(const model::Patient& p);

}  // namespace dto::response
