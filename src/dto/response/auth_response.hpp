#pragma once
// Answers of the account endpoints: the token pair (with the signed-in user
// at login) and the signed-in user's own record.
#include <optional>
#include <string>
#include <vector>

#include "dto/response/puskesmas_response.hpp"
#include "dto/response/user_response.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"

namespace auth {
struct TokenPair;
}

namespace dto::response {

struct LoginResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;  // "Bearer"
  platform::Time access_token_expires_at;
  platform::Time refresh_token_expires_at;
  UserResponse user;
};
BOOST_DESCRIBE_STRUCT(LoginResponse, (),
                      (access_token, refresh_token, token_type, access_token_expires_at, refresh_token_expires_at,
                       user))

struct RefreshTokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  platform::Time access_token_expires_at;
  platform::Time refresh_token_expires_at;
};
BOOST_DESCRIBE_STRUCT(RefreshTokenResponse, (),
                      (access_token, refresh_token, token_type, access_token_expires_at, refresh_token_expires_at))

struct MeResponse {
  UserResponse user;
  std::vector<std::string> permissions;  // [] when none
  platform::OmitEmpty<std::optional<PuskesmasResponse>> puskesmas;
};
BOOST_DESCRIBE_STRUCT(MeResponse, (), (user, permissions, puskesmas))

// The token keys filled from a pair.
LoginResponse ToLoginResponse(const auth::TokenPair& pair, UserResponse user);
RefreshTokenResponse ToRefreshTokenResponse(const auth::TokenPair& pair);

}  // namespace dto::response
