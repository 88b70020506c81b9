/*
 * Plain structs that Boost.Describe makes readable member by member, so that generic code can work
 * on them without a hand-written conversion for each. Request types that need checking also carry
 * a rules table, which pairs a member's name with its conditions as text. A new member therefore
 * has to be added to the struct, to its describe list and, if it is to be checked, to its rules.
 */
#pragma once
// Bodies and answers of the account endpoints: login, token refresh, logout,
// password change, the forgotten-password request and the password reset;
// the token pair (with the signed-in user at login) and the signed-in
// user's own record.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/puskesmas/face.hpp"
#include "area/user/face.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"

namespace area::auth {

struct LoginRequest {
  std::string username;  // a username or an e-mail address
  std::string password;

  // The names are plain strings that the compiler does not compare with the members, so renaming a
  // member means changing its entry here too.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"username", "required,min=3,max=50"},
      {"password", "required,min=8"},
  };
};
BOOST_DESCRIBE_STRUCT(LoginRequest, (), (username, password))

struct RefreshTokenRequest {
  std::string refresh_token;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"refresh_token", "required"},
  };
};
BOOST_DESCRIBE_STRUCT(RefreshTokenRequest, (), (refresh_token))

// The optional body of the logout; nothing is checked.
struct LogoutRequest {
  std::string refresh_token;
};
BOOST_DESCRIBE_STRUCT(LogoutRequest, (), (refresh_token))

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
  std::string confirm_password;

  // The strength rule applies to the new password only; the current one just has to be present.
  // The eqfield rule refers to new_password by name.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"current_password", "required"},
      {"new_password", "required,min=8,password_strength"},
      {"confirm_password", "required,eqfield=new_password"},
  };
};
BOOST_DESCRIBE_STRUCT(ChangePasswordRequest, (), (current_password, new_password, confirm_password))

struct ForgotPasswordRequest {
  std::string email;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"email", "required,email"},
  };
};
BOOST_DESCRIBE_STRUCT(ForgotPasswordRequest, (), (email))

struct ResetPasswordRequest {
  std::string token;
  std::string password;
  std::string confirm_password;

  // Here eqfield points to password, the name this body uses for the new one.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"token", "required"},
      {"password", "required,min=8,password_strength"},
      {"confirm_password", "required,eqfield=password"},
  };
};
BOOST_DESCRIBE_STRUCT(ResetPasswordRequest, (), (token, password, confirm_password))

struct RefreshTokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;  // "Bearer"
  platform::Time access_token_expires_at;
  platform::Time refresh_token_expires_at;
};
BOOST_DESCRIBE_STRUCT(RefreshTokenResponse, (),
                      (access_token, refresh_token, token_type, access_token_expires_at, refresh_token_expires_at))

struct LoginResponse : RefreshTokenResponse {
  user::UserResponse user;
};
// The second list names the base; without it the token members would not be described as part of
// LoginResponse.
BOOST_DESCRIBE_STRUCT(LoginResponse, (RefreshTokenResponse), (user))

struct MeResponse {
  user::UserResponse user;
  // Permission codes as plain strings, not whole permission records.
  std::vector<std::string> permissions;  // [] when none
  platform::OmitEmpty<std::optional<puskesmas::PuskesmasResponse>> puskesmas;
};
BOOST_DESCRIBE_STRUCT(MeResponse, (), (user, permissions, puskesmas))

}  // namespace area::auth
