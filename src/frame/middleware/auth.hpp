#pragma once
// Staff authentication, the context getters and the permission gate.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/config/config.hpp"
#include "platform/http/http.hpp"
#include "platform/json/types.hpp"
#include "platform/uuid.hpp"

namespace database {
class RedisDB;
}

namespace middleware {

// Request-context keys.
inline constexpr const char* kUserID = "user_id";
inline constexpr const char* kPuskesmasID = "puskesmas_id";
inline constexpr const char* kUsername = "username";
inline constexpr const char* kEmail = "email";
inline constexpr const char* kRoles = "roles";
inline constexpr const char* kPermissions = "permissions";
inline constexpr const char* kClaims = "claims";
inline constexpr const char* kPatientID = "patient_id";
inline constexpr const char* kRequestID = "request_id";
inline constexpr const char* kCaller = "caller";
inline constexpr const char* kTokenRevocation = "token_revocation";

// The token of an Authorization header of the bearer form: the scheme
// "Bearer" in any case, one blank, the token (which may be empty); none for
// every other form.
std::optional<std::string> BearerToken(const std::string& header);

// Whether the request's bearer token is revoked, as the rate limiter's Redis
// exchange found out (under kTokenRevocation). The gates take the answer for
// exactly this token text instead of asking Redis again, and ask themselves
// when there is none.
struct TokenRevocation {
  std::string token;
  bool revoked = false;
};

// The signed-in staff user, set once by Authenticate: the identity that
// routes, services and the permission gate take from the token.
struct Caller {
  // None when the token's text is not a UUID.
  std::optional<platform::Uuid> user_id;
  std::optional<platform::Uuid> puskesmas_id;
  // None when the token carries no list (an empty list is present).
  std::optional<platform::List<std::string>> permissions;
};

// The caller Authenticate put into the context, or null outside the staff group.
const Caller* CallerOf(const platform::Context& ctx);

// Admits access tokens of the staff issuer that are not revoked and puts the
// caller's identity into the request context.
platform::http::Middleware Authenticate(const config::JWTConfig& cfg, std::shared_ptr<database::RedisDB> redis);

// The issuer of every patient portal token; staff tokens carry the
// configured staff issuer, and each gate refuses the other's tokens.
inline constexpr const char* kPatientPortalIssuer = "tevrak-patient-portal";

// Admits access tokens of the patient portal's issuer that are not revoked
// and puts "patient_id", "puskesmas_id" and "claims" into the request context.
// A revocation lookup that fails refuses the token (500), as for staff.
platform::http::Middleware AuthenticatePatient(const config::JWTConfig& cfg, std::shared_ptr<database::RedisDB> redis);

// Admits a request whose permission list holds the code or "*".
platform::http::Middleware RequirePermission(std::string code);

std::string GetUserID(const platform::Context& ctx);
std::string GetPuskesmasID(const platform::Context& ctx);
std::string GetPatientID(const platform::Context& ctx);
std::string GetUsername(const platform::Context& ctx);
std::string GetEmail(const platform::Context& ctx);
std::string GetRequestID(const platform::Context& ctx);
// Absent when the context holds no list (an empty present list stays present).
std::optional<std::vector<std::string>> GetPermissions(const platform::Context& ctx);
std::vector<std::string> GetRoles(const platform::Context& ctx);

// The caller's health centre and user from the token as UUIDs; empty when
// the context holds none or a text that is not a UUID.
std::optional<platform::Uuid> CallerPuskesmasID(const platform::Context& ctx);
std::optional<platform::Uuid> CallerUserID(const platform::Context& ctx);

}  // namespace middleware
