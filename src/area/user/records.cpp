/*
 * Copies the members an account shares with its answer form, then converts its roles one by one.
 */
#include "area/user/records.hpp"

#include "platform/records.hpp"

namespace area::user {

UserResponse ToUserResponse(const User& u) {
  UserResponse out;
  platform::CopyMembers(static_cast<UserFields&>(out), u);
  out.roles->reserve(u.roles.size());
  for (const auto& r : u.roles) out.roles->push_back(role::ToRoleResponse(r));
  return out;
}

}  // namespace area::user
