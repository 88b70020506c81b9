#include "area/user/records.hpp"

namespace area::user {

UserResponse ToUserResponse(const model::User& u) {
  UserResponse out;
  out.id = u.id;
  out.puskesmas_id = u.puskesmas_id;
  out.username = u.username;
  out.email = u.email;
  out.full_name = u.full_name;
  out.nip = u.nip;
  out.nik = u.nik;
  out.phone = u.phone;
  out.avatar_url = u.avatar_url;
  out.sip_number = u.sip_number;
  out.str_number = u.str_number;
  out.specialization = u.specialization;
  out.status = u.status;
  out.last_login_at = u.last_login_at;
  out.created_at = u.created_at;
  out.updated_at = u.updated_at;
  out.roles->reserve(u.roles.size());
  for (const auto& r : u.roles) out.roles->push_back(role::ToRoleResponse(r));
  return out;
}

}  // namespace area::user
