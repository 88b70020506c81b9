#pragma once
// Bearer tokens: JSON Web Tokens in compact form, signed with HS256 under the
// configured secret, verified when signed with any HMAC method (HS256, HS384,
// HS512) under that secret. Expiry and not-before are checked without leeway.
#include <boost/describe.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"

namespace auth {

// The manager's settings; the configuration's JWT group is copied into it
// field by field.
struct JWTConfig {
  std::string SecretKey;  // its bytes are the HMAC key
  std::chrono::nanoseconds AccessTokenExpiry{};
  std::chrono::nanoseconds RefreshTokenExpiry{};
  std::string Issuer;
};

// "access" or "refresh".
using TokenType = std::string;
inline constexpr std::string_view kTokenTypeAccess = "access";
inline constexpr std::string_view kTokenTypeRefresh = "refresh";

// The payload of every token. Members are named as their JSON keys and are
// written in this order; the seven own keys always (a null list as null), the
// registered keys iss..jti only when set.
struct Claims {
  std::string user_id;
  std::string puskesmas_id;
  std::string username;
  std::string email;
  platform::List<std::string> roles;
  // is_null tells a missing or null claim from an empty list.
  platform::List<std::string> permissions;
  TokenType token_type;

  // Registered claims.
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;  // never set on issue
  std::optional<int64_t> exp;    // Unix seconds
  std::optional<int64_t> nbf;
  std::optional<int64_t> iat;
  std::string jti;

  // Read accessors over the registered claims.
  [[nodiscard]] const std::vector<std::string>& GetAudience() const { return aud; }
  [[nodiscard]] std::optional<platform::Time> GetExpirationTime() const { return AsTime(exp); }
  [[nodiscard]] std::optional<platform::Time> GetIssuedAt() const { return AsTime(iat); }
  [[nodiscard]] std::optional<platform::Time> GetNotBefore() const { return AsTime(nbf); }
  [[nodiscard]] const std::string& GetIssuer() const { return iss; }
  [[nodiscard]] const std::string& GetSubject() const { return sub; }

  // The payload JSON text, keys in the order above.
  [[nodiscard]] std::string ToJSON() const;

 private:
  static std::optional<platform::Time> AsTime(const std::optional<int64_t>& s) {
    if (!s) return std::nullopt;
    return platform::Time::FromUnix(*s);
  }
};

// The result of issuing: both tokens with their exact expiry times.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  platform::Time access_token_expires_at;
  platform::Time refresh_token_expires_at;
  std::string token_type;  // always "Bearer"
};
BOOST_DESCRIBE_STRUCT(TokenPair, (),
                      (access_token, refresh_token, access_token_expires_at, refresh_token_expires_at, token_type))

// Issues and verifies tokens. Holds only its settings: cheap to build, safe to
// use from any number of threads at once.
class JWTManager {
 public:
  explicit JWTManager(JWTConfig config) : config_(std::move(config)) {}

  // Issues an access token, then a refresh token, for one identity. Fails
  // only when signing fails. A failing secure random source (drawing the
  // token identifier) throws: that is a fault, not a result.
  [[nodiscard]] platform::Expected<std::shared_ptr<TokenPair>> GenerateTokenPair(
      const std::string& user_id, const std::string& puskesmas_id, const std::string& username,
      const std::string& email, const platform::List<std::string>& roles,
      const platform::List<std::string>& permissions) const;

  // Verifies signature (HMAC methods only), expiry and not-before; gives the
  // claims. Issuer, audience and issue time are not examined.
  [[nodiscard]] platform::Expected<std::shared_ptr<Claims>> ValidateToken(std::string_view token) const;
  // ValidateToken, then token_type must be "access" ("invalid token type").
  [[nodiscard]] platform::Expected<std::shared_ptr<Claims>> ValidateAccessToken(std::string_view token) const;
  // ValidateToken, then token_type must be "refresh" ("invalid token type").
  [[nodiscard]] platform::Expected<std::shared_ptr<Claims>> ValidateRefreshToken(std::string_view token) const;
  // Time left until the token's exp (either token type). A verified token
  // without exp fails ("token has no expiration time").
  [[nodiscard]] platform::Expected<std::chrono::nanoseconds> GetTokenExpiry(std::string_view token) const;

  [[nodiscard]] const JWTConfig& Config() const { return config_; }

 private:
  struct Issued {
    std::string token;
    platform::Time expires_at;
  };
  [[nodiscard]] platform::Expected<Issued> GenerateToken(const std::string& user_id, const std::string& puskesmas_id,
                                                         const std::string& username, const std::string& email,
                                                         const platform::List<std::string>& roles,
                                                         const platform::List<std::string>& permissions,
                                                         std::string_view token_type) const;

  JWTConfig config_;
};

// A manager over a copy of the settings; a value, cheap to make and to copy.
inline JWTManager NewJWTManager(JWTConfig config) { return JWTManager(std::move(config)); }

// The token of an Authorization header of the bearer form: exactly one blank
// in the whole header, the scheme "Bearer" (in any case) before it and the
// token after it (which may be empty); none for every other form. The one
// reading of the header: both gates, the rate limiter and the listener's
// upload check take the token from here.
[[nodiscard]] std::optional<std::string> BearerToken(std::string_view header);

// The user_id claim of a token read without verifying anything: only to
// fetch what belongs to the account together with the revocation check,
// before the token is verified; never an identity. None when the claims do
// not decode or carry no such text.
[[nodiscard]] std::optional<std::string> UnverifiedUserID(std::string_view token);

}  // namespace auth
