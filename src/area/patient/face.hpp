#pragma once
// What other areas may use of the patient register: the patient's record
// and its short answer, the form the visit and queue answers embed.
#include <optional>
#include <string>

#include "area/patient/model.hpp"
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

}  // namespace area::patient
