/*
 * Spreads a token pair over the login and refresh answers. The header merely forward-declares the
 * pair, so its full definition is included here. Both functions copy the same five token fields,
 * and login adds the user.
 */
#include "dto/response/auth_response.hpp"

#include "pkg/auth/jwt.hpp"

namespace dto::response {

LoginResponse ToLoginResponse(const auth::TokenPair& pair, UserResponse user) {
  LoginResponse out;
  out.access_token = pair.access_token;
  out.refresh_token = pair.refresh_token;
  out.token_type = pair.token_type;
  out.access_token_expires_at = pair.access_token_expires_at;
  out.refresh_token_expires_at = pair.refresh_token_expires_at;
  // The user arrives by value and is moved on, so its strings and roles are not copied a second
  // time.
  out.user = std::move(user);
  return out;
}

RefreshTokenResponse ToRefreshTokenResponse(const auth::TokenPair& pair) {
  RefreshTokenResponse out;
  out.access_token = pair.access_token;
  out.refresh_token = pair.refresh_token;
  out.token_type = pair.token_type;
  out.access_token_expires_at = pair.access_token_expires_at;
  out.refresh_token_expires_at = pair.refresh_token_expires_at;
  return out;
}

}  // namespace dto::response
