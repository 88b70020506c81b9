/*
 * Turns one puskesmas record into either a detailed or a short reply. The two functions are
 * independent copies, so a field wanted in both has to be assigned twice.
 */
#include "dto/response/puskesmas_response.hpp"

namespace dto::response {

PuskesmasDetailResponse ToPuskesmasDetailResponse(const model::Puskesmas& p) {
  PuskesmasDetailResponse r;
  r.id = p.id;
  r.code = p.code;
  r.name = p.name;
  r.type = p.type;
  r.accreditation = p.accreditation;
  r.address = p.address;
  r.village_code = p.village_code;
  r.district_code = p.district_code;
  r.regency_code = p.regency_code;
  r.province_code = p.province_code;
  r.postal_code = p.postal_code;
  r.latitude = p.latitude;
  r.longitude = p.longitude;
  r.phone = p.phone;
  r.email = p.email;
  r.website = p.website;
  r.head_name = p.head_name;
  r.head_nip = p.head_nip;
  r.is_active = p.is_active;
  r.created_at = p.created_at;
  r.updated_at = p.updated_at;
  return r;
}

// Fills the form that MeResponse embeds: identity, type, accreditation, address and contacts,
// without the region codes, coordinates, head, active flag or timestamps.
PuskesmasResponse ToPuskesmasResponse(const model::Puskesmas& p) {
  PuskesmasResponse r;
  r.id = p.id;
  r.code = p.code;
  r.name = p.name;
  r.type = p.type;
  r.accreditation = p.accreditation;
  r.address = p.address;
  r.phone = p.phone;
  r.email = p.email;
  return r;
}

}  // namespace dto::response
