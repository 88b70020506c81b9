#pragma once
// Staff authentication, the context getters and the permission gate.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "frame/config/config.hpp"
#include "platform/http/http.hpp"
#include "platform/json/types.hpp"
#include "platform/uuid.hpp"

namespace database {
class RedisDB;
}
namespace auth {
struct Claims;
}

namespace middleware {

// Request-context keys.
inline constexpr const char* kRequestID = "request_id";
inline constexpr const char* kCaller = "caller";
inline constexpr const char* kPatient = "patient";
inline constexpr const char* kTokenRevocation = "token_revocation";
inline constexpr const char* kVerifiedToken = "verified_token";

// Whether the request's bearer token is revoked, as the rate limiter's Redis
// exchange found out (under kTokenRevocation). The gates take the answer for
// exactly this token text instead of asking Redis again, and ask themselves
// when there is none.
struct TokenRevocation {
  std::string token;
  bool revoked = false;
  // The account whose cut-off was asked with it (empty: none) and that
  // cut-off (Unix seconds; an access token issued before it is refused).
  std::string account;
  std::optional<int64_t> cutoff;
  // The exchange failed: there is no answer, and none is asked for again.
  bool failed = false;
};

// An access token whose signature, expiry and type the listener verified
// from the request's head (an upload's, to choose its body limit), under
// kVerifiedToken. The gates take its claims for exactly this token text
// instead of verifying it again, checking only that it has not expired
// since.
struct VerifiedToken {
  std::string token;
  std::shared_ptr<auth::Claims> claims;
};

// The signed-in staff user, set once by Authenticate (under kCaller): the
// identity that routes, services, the permission gate and the audit recorder
// take from the token, and nothing else.
struct Caller {
  // None when the token's text is not a UUID.
  std::optional<platform::Uuid> user_id;
  std::optional<platform::Uuid> puskesmas_id;
  // None when the token carries no list (an empty list is present).
  std::optional<platform::List<std::string>> permissions;
};

// The caller Authenticate put into the context, or null outside the staff group.
const Caller* CallerOf(const platform::Context& ctx);

// The signed-in patient, set once by AuthenticatePatient (under kPatient).
struct PatientCaller {
  // None when the token's text is not a UUID.
  std::optional<platform::Uuid> patient_id;
  std::optional<platform::Uuid> puskesmas_id;  // the patient's centre when the token was issued
};

// The patient AuthenticatePatient put into the context, or null outside the portal group.
const PatientCaller* PatientOf(const platform::Context& ctx);

// Admits access tokens of the staff issuer that are not revoked and puts the
// caller into the request context.
platform::http::Middleware Authenticate(const config::JWTConfig& cfg, std::shared_ptr<database::RedisDB> redis);

// The issuer of every patient portal token; staff tokens carry the
// configured staff issuer, and each gate refuses the other's tokens.
inline constexpr const char* kPatientPortalIssuer = "tevrak-patient-portal";

// Admits access tokens of the patient portal's issuer that are not revoked
// and puts the patient into the request context.
// A revocation lookup that fails refuses the token (500), as for staff.
platform::http::Middleware AuthenticatePatient(const config::JWTConfig& cfg, std::shared_ptr<database::RedisDB> redis);

// Admits a request whose permission list holds the code or "*".
platform::http::Middleware RequirePermission(std::string code);

std::string GetRequestID(const platform::Context& ctx);

}  // namespace middleware
