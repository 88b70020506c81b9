#pragma once
// What other areas may use of the patient register: the patient's record,
// its short answer (the form the visit and queue answers embed) and the
// patient's fields as a body sends them (the portal's bodies name them).
#include <optional>
#include <string>

#include "area/patient/model.hpp"
#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/view.hpp"

namespace area::patient {

struct PatientResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  PLATFORM_VIEW_MEMBERS(Patient, (id, puskesmas_id, medical_record_number, bpjs_number, nik, full_name, birth_place))
  Opt<platform::Time> birth_date;
  Opt<int> age;  // a present 0 is written
  PLATFORM_VIEW_MEMBERS(Patient, (gender, blood_type, phone, address, village_code, insurance_type, insurance_number,
                                  is_active, created_at, updated_at))
};
BOOST_DESCRIBE_STRUCT(PatientResponse, (),
                      (id, puskesmas_id, medical_record_number, bpjs_number, nik, full_name, birth_place, birth_date,
                       age, gender, blood_type, phone, address, village_code, insurance_type, insurance_number,
                       is_active, created_at, updated_at))

// The short form; age is computed on the server's local today.
PatientResponse ToPatientResponse(const Patient& p);

// The fields of the register that the registration and the update share, in
// the order their keys are checked. An absent or null key is left out; a key
// sent as empty text is kept as empty text.
template <class FullName>
struct PatientBody {
  std::optional<std::string> nik;
  FullName full_name;
  std::optional<std::string> birth_place;
  std::optional<kit::DateText> birth_date;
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
  BOOST_DESCRIBE_CLASS(PatientBody, (),
                       (nik, full_name, birth_place, birth_date, gender, blood_type, rhesus, bpjs_number,
                        bpjs_fktp_code, bpjs_fktp_name, phone, phone_alt, email, address, rt, rw, village_code,
                        district_code, regency_code, province_code, postal_code, emergency_contact_name,
                        emergency_contact_phone, emergency_contact_relation, marital_status, education_level,
                        employment_status, religion, ethnicity, insurance_type, insurance_number, insurance_name,
                        mother_name, father_name, spouse_name),
                       (), ())
};

}  // namespace area::patient
