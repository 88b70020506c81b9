/*
 * Turns a stored patient into the short or the detailed answer, adding an age the row lacks.
 */
#include "area/patient/records.hpp"

#include "platform/records.hpp"

namespace area::patient {

PatientResponse ToPatientResponse(const Patient& p) {
  PatientResponse r;
  platform::CopyMembers(r, p);
  // Born 2000-05-10, the patient is still 23 on 2024-05-09.
  if (p.birth_date.value) r.age = p.Age();
  return r;
}

PatientDetailResponse ToPatientDetailResponse(const Patient& p) {
  PatientDetailResponse r;
  platform::CopyMembers(r, p);
  if (p.birth_date.value) r.age = p.Age();
  return r;
}

}  // namespace area::patient
