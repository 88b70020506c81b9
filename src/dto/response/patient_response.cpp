/*
 * Builds the two patient replies from one record. The detailed form starts from the short one and
 * adds the remaining contact, region, family and insurance fields, so a field of the short form is
 * filled in a single place. Age is the one value computed here rather than copied.
 */
#include "dto/response/patient_response.hpp"

namespace dto::response {

PatientResponse ToPatientResponse(const model::Patient& p) {
  PatientResponse r;
  r.id = p.id;
  r.puskesmas_id = p.puskesmas_id;
  r.medical_record_number = p.medical_record_number;
  r.bpjs_number = p.bpjs_number;
  r.nik = p.nik;
  r.full_name = p.full_name;
  r.birth_place = p.birth_place;
  r.birth_date = p.birth_date;
  // Without a birth date the age stays unset and its key is left out. A patient under one year
  // gets a present 0.
  if (p.birth_date.value) r.age = p.Age();
  r.gender = p.gender;
  r.blood_type = p.blood_type;
  r.phone = p.phone;
  r.address = p.address;
  r.village_code = p.village_code;
  r.insurance_type = p.insurance_type;
  r.insurance_number = p.insurance_number;
  r.is_active = p.is_active;
  r.created_at = p.created_at;
  r.updated_at = p.updated_at;
  return r;
}

PatientDetailResponse ToPatientDetailResponse(const model::Patient& p) {
  PatientDetailResponse r;
  // The cast assigns just the base part of r; a plain assignment would not compile, since a
  // PatientResponse does not convert to the derived type.
  static_cast<PatientResponse&>(r) = ToPatientResponse(p);
  r.phone_alt = p.phone_alt;
  r.email = p.email;
  r.rt = p.rt;
  r.rw = p.rw;
  r.district_code = p.district_code;
  r.regency_code = p.regency_code;
  r.province_code = p.province_code;
  r.postal_code = p.postal_code;
  r.emergency_contact_name = p.emergency_contact_name;
  r.emergency_contact_phone = p.emergency_contact_phone;
  r.emergency_contact_relation = p.emergency_contact_relation;
  r.marital_status = p.marital_status;
  r.education_level = p.education_level;
  r.employment_status = p.employment_status;
  r.religion = p.religion;
  r.ethnicity = p.ethnicity;
  r.insurance_name = p.insurance_name;
  r.mother_name = p.mother_name;
  r.father_name = p.father_name;
  r.spouse_name = p.spouse_name;
  return r;
}

}  // namespace dto::response
