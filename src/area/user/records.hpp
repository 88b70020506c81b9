#pragma once
// Bodies, filters and the answer form of the staff accounts. UserResponse is
// the JSON form of an account in every answer of the system.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/role/face.hpp"
#include "area/user/model.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::user {

struct CreateUserRequest {
  PLATFORM_VIEW_MEMBERS(User, (username, email))
  std::string password;
  PLATFORM_VIEW_MEMBERS(User, (full_name, nip, nik, phone, sip_number, str_number, specialization))
  platform::List<platform::Uuid> role_ids;  // [] is present: the min rule answers it

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"username", "required,min=3,max=50,alphanum"},
      {"email", "required,email"},
      {"password", "required,min=8,password_strength"},
      {"full_name", "required,min=2,max=255"},
      {"nip", "omitempty,nip"},
      {"nik", "omitempty,nik"},
      {"phone", "omitempty,phone_id"},
      {"role_ids", "required,min=1,dive,uuid"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateUserRequest, (),
                      (username, email, password, full_name, nip, nik, phone, sip_number, str_number, specialization,
                       role_ids))

// Every key is optional; an absent or null key leaves the field unchanged.
// A present but empty email, full_name or status is refused as missing
// (see MissingUpdateFields).
struct UpdateUserRequest {
  std::optional<std::string> email;
  std::optional<std::string> full_name;
  PLATFORM_VIEW_MEMBERS(User, (nip, nik, phone, sip_number, str_number, specialization))
  std::optional<std::string> status;
  std::vector<platform::Uuid> role_ids;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"email", "omitempty,email"},
      {"full_name", "omitempty,min=2,max=255"},
      {"nip", "omitempty,nip"},
      {"nik", "omitempty,nik"},
      {"phone", "omitempty,phone_id"},
      {"status", "omitempty,oneof=active inactive suspended"},
      {"role_ids", "omitempty,dive,uuid"},
  };
};
BOOST_DESCRIBE_STRUCT(UpdateUserRequest, (),
                      (email, full_name, nip, nik, phone, sip_number, str_number, specialization, status, role_ids))

// The names of the fields that an update sends present but empty and that
// cannot be emptied (email, full_name, status), in member order.
inline std::vector<std::string_view> MissingUpdateFields(const UpdateUserRequest& r) {
  std::vector<std::string_view> out;
  if (r.email && r.email->empty()) out.emplace_back("email");
  if (r.full_name && r.full_name->empty()) out.emplace_back("full_name");
  if (r.status && r.status->empty()) out.emplace_back("status");
  return out;
}

// The user list's filters as read from the query (paging travels apart).
struct ListFilter {
  std::string search;      // ILIKE %search% on full name, username, e-mail, NIP
  std::string status;      // exact; empty: no filter
  std::string role_id;     // a role the account holds; not a UUID: no filter
  std::string sort_by;     // username, full_name, email, status or created_at; else created_at
  std::string sort_order;  // ASC in any case sorts ascending; else descending
};

// Never carries the password hash, the login bookkeeping, the deletion mark
// or the creator and updater.
PLATFORM_VIEW_OMIT(UserFields, User,
                   (id, puskesmas_id, username, email, full_name, nip, nik, phone, avatar_url, sip_number, str_number,
                    specialization, status, last_login_at, created_at, updated_at))

struct UserResponse : UserFields {
  platform::OmitEmpty<std::vector<role::RoleResponse>> roles;
};
BOOST_DESCRIBE_STRUCT(UserResponse, (UserFields), (roles))

// What the record carries is what is answered; each role through
// ToRoleResponse, in the record's order.
UserResponse ToUserResponse(const User& user);

}  // namespace area::user
