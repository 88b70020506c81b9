#pragma once
// What other areas may use of the patient register: the patient's record,
// its short answer (the form the visit and queue answers embed), the
// patient's fields as a body sends them (the portal's bodies name them) and
// who counts as a patient in another area's statements.
#include <optional>
#include <string>
#include <string_view>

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

// Who is a patient, as SQL conditions on a row of patients: `p` names the
// row (an alias, or empty for the table's own columns), `centre` the
// centre's value in the statement (a parameter such as "$2").
//
// A deletion only marks the row (deleted_at), so a statement reads a patient
// in one of two ways:
//  - living (LivingPatient): the register still holds the patient. Only a
//    living patient is named by a new record or changed, and an area answers
//    what it keeps of the patient (its visits, maternal cycles, files,
//    participations, portal account, the rows of the visit and billing
//    reports) only while the patient lives; after the deletion they answer as
//    absent ones, as the register does.
//  - any patient of the centre, deleted or not: the one a record made earlier
//    goes on naming (a referral, a dental chart) and the visits the day
//    counts of the summary hold. Such statements join the patient by key with
//    no condition on it; those that take the deleted patients' visits back
//    out of the day counts name them by DeletedPatient.
// Out of line: inlined where they are used, g++ 12 optimising saw copies
// past the end of their temporaries (-Warray-bounds) that are not there.
std::string LivingPatient(std::string_view p = {});
std::string DeletedPatient(std::string_view p = {});
std::string LivingPatientOfCentre(std::string_view p, std::string_view centre);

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
