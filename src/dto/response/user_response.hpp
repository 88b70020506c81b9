#pragma once
// The JSON form of a staff account in every answer of the system.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/response/role_response.hpp"
#include "model/user.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace dto::response {

// Never carries the password hash, the login bookkeeping, the deletion mark
// or the creator and updater.
struct UserResponse {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string username;
  std::string email;
  std::string full_name;
  platform::OmitEmpty<std::optional<std::string>> nip;
  platform::OmitEmpty<std::optional<std::string>> nik;
  platform::OmitEmpty<std::optional<std::string>> phone;
  platform::OmitEmpty<std::optional<std::string>> avatar_url;
  platform::OmitEmpty<std::optional<std::string>> sip_number;
  platform::OmitEmpty<std::optional<std::string>> str_number;
  platform::OmitEmpty<std::optional<std::string>> specialization;
  std::string status;
  platform::OmitEmpty<std::optional<platform::Time>> last_login_at;
  platform::Time created_at;
  platform::Time updated_at;
  platform::OmitEmpty<std::vector<RoleResponse>> roles;
};
BOOST_DESCRIBE_STRUCT(UserResponse, (),
                      (id, puskesmas_id, username, email, full_name, nip, nik, phone, avatar_url, sip_number,
                       str_number, specialization, status, last_login_at, created_at, updated_at, roles))

// The result of the user list: the page's users and the paging figures.
struct UserListResponse {
  std::vector<UserResponse> users;
  int64_t page = 0;
  int64_t per_page = 0;
  int64_t total = 0;
  int64_t total_pages = 0;
};
BOOST_DESCRIBE_STRUCT(UserListResponse, (), (users, page, per_page, total, total_pages))

// What the record carries is what is answered; each role through
// ToRoleResponse, in the record's order. Never fails, reads nothing.
UserResponse ToUserResponse(const model::User& user);

}  // namespace dto::response
