#include "frame/middleware/auth.hpp"

#include <chrono>

#include "frame/response/response.hpp"
#include "frame/session/sessions.hpp"
#include "platform/auth/jwt.hpp"

namespace middleware {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {
std::string Text(const platform::Context& ctx, const char* key) {
  const auto* v = ctx.ValueAs<std::string>(key);
  return v ? *v : std::string();
}
}  // namespace

namespace {
// The revocation check of the token and its account's cut-off: the rate
// limiter's answer for exactly this token when it has one, else one
// exchange of its own. None when Redis gave no answer (the limiter's
// exchange failed, or this one).
std::optional<TokenRevocation> Standing(Request& r, const session::Sessions& sessions, const std::string& token) {
  const auto* known = r.Ctx().ValueAs<TokenRevocation>(kTokenRevocation);
  if (known && known->token == token) {
    if (known->failed) return std::nullopt;
    return *known;
  }
  std::string account = auth::UnverifiedUserID(token).value_or("");
  auto checked = sessions.StandingOf(r.Ctx(), token, account, false);
  if (!checked) return std::nullopt;
  return TokenRevocation{token, checked->revoked, std::move(account), checked->cutoff};
}

// A verified token passes its account's cut-off when it was issued in the
// cut-off's second or later. The cut-off was asked for the account the
// unverified claims named, which for a verified token is its own; were it
// another, the account's own is asked (a refusal when that fails).
bool PassesCutoff(Request& r, const session::Sessions& sessions, const std::string& token,
                  const TokenRevocation& standing, const auth::Claims& claims) {
  std::optional<int64_t> cutoff = standing.cutoff;
  if (standing.account != claims.user_id) {
    auto checked = sessions.StandingOf(r.Ctx(), token, claims.user_id, false);
    if (!checked) return false;
    cutoff = checked->cutoff;
  }
  return session::IssuedSince(claims.iat, cutoff);
}

// The claims of `token` when the listener verified it from the head and it
// has not expired since (expiry is checked without leeway, as on
// verifying); null otherwise.
std::shared_ptr<auth::Claims> VerifiedBefore(const Request& r, const std::string& token) {
  const auto* verified = r.Ctx().ValueAs<VerifiedToken>(kVerifiedToken);
  if (!verified || verified->token != token || !verified->claims) return nullptr;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (verified->claims->exp && std::chrono::duration_cast<std::chrono::seconds>(now).count() >= *verified->claims->exp)
    return nullptr;
  return verified->claims;
}

// The checks both gates share: the header's form, the revocation list, the
// signature, expiry and type of an access token, and its issuer. Gives the
// claims, or answers the refusal and gives null.
std::shared_ptr<auth::Claims> AdmitAccessToken(ResponseWriter& w, Request& r, const auth::JWTManager& manager,
                                               const session::Sessions& sessions, const std::string& issuer) {
  std::string header = r.Header("Authorization");
  if (header.empty()) {
    response::Unauthorized(w, "Missing authorization header");
    return nullptr;
  }
  std::optional<std::string> bearer = auth::BearerToken(header);
  if (!bearer) {
    response::Unauthorized(w, "Invalid authorization header format");
    return nullptr;
  }
  const std::string& token = *bearer;
  std::optional<TokenRevocation> standing;
  if (sessions.Kept()) {
    standing = Standing(r, sessions, token);
    if (!standing) {
      response::InternalServerError(w, "Failed to validate token");
      return nullptr;
    }
    if (standing->revoked) {
      response::Unauthorized(w, "Token has been revoked");
      return nullptr;
    }
  }
  std::shared_ptr<auth::Claims> claims = VerifiedBefore(r, token);
  if (!claims) {
    auto checked = manager.ValidateAccessToken(token);
    if (checked) claims = std::move(*checked);
  }
  if (!claims || claims->iss != issuer) {
    response::Unauthorized(w, "Invalid or expired token");
    return nullptr;
  }
  if (standing && !PassesCutoff(r, sessions, token, *standing, *claims)) {
    response::Unauthorized(w, "Token has been revoked");
    return nullptr;
  }
  return claims;
}
}  // namespace

platform::http::Middleware AuthenticatePatient(const config::JWTConfig& cfg, std::shared_ptr<database::RedisDB> redis) {
  auth::JWTConfig jc{cfg.SecretKey, cfg.AccessTokenExpiry, cfg.RefreshTokenExpiry, kPatientPortalIssuer};
  auto manager = std::make_shared<auth::JWTManager>(auth::NewJWTManager(jc));
  auto sessions = std::make_shared<const session::Sessions>(std::move(redis), cfg.RefreshTokenExpiry);
  return [manager, sessions](Handler next) -> Handler {
    return [manager, sessions, next](ResponseWriter& w, Request& r) {
      auto claims = AdmitAccessToken(w, r, *manager, *sessions, kPatientPortalIssuer);
      if (!claims) return;
      r.Ctx().SetValue(
          kPatient, PatientCaller{platform::Uuid::Parse(claims->user_id), platform::Uuid::Parse(claims->puskesmas_id)});
      next(w, r);
    };
  };
}

platform::http::Middleware Authenticate(const config::JWTConfig& cfg, std::shared_ptr<database::RedisDB> redis) {
  auth::JWTConfig jc{cfg.SecretKey, cfg.AccessTokenExpiry, cfg.RefreshTokenExpiry, cfg.Issuer};
  auto manager = std::make_shared<auth::JWTManager>(auth::NewJWTManager(jc));
  std::string issuer = cfg.Issuer;
  auto sessions = std::make_shared<const session::Sessions>(std::move(redis), cfg.RefreshTokenExpiry);
  return [manager, sessions, issuer](Handler next) -> Handler {
    return [manager, sessions, issuer, next](ResponseWriter& w, Request& r) {
      auto claims = AdmitAccessToken(w, r, *manager, *sessions, issuer);
      if (!claims) return;
      auth::Claims& c = *claims;
      Caller caller;
      caller.user_id = platform::Uuid::Parse(c.user_id);
      caller.puskesmas_id = platform::Uuid::Parse(c.puskesmas_id);
      if (!c.permissions.is_null) caller.permissions = std::move(c.permissions);
      r.Ctx().SetValue(kCaller, std::move(caller));
      next(w, r);
    };
  };
}

platform::http::Middleware RequirePermission(std::string code) {
  return [code](Handler next) -> Handler {
    return [code, next](ResponseWriter& w, Request& r) {
      const Caller* caller = CallerOf(r.Ctx());
      if (!caller || !caller->permissions) {
        response::Forbidden(w, "No permissions found");
        return;
      }
      for (const auto& p : *caller->permissions) {
        if (p == code || p == "*") {
          next(w, r);
          return;
        }
      }
      response::Forbidden(w, "Insufficient permissions");
    };
  };
}

const Caller* CallerOf(const platform::Context& ctx) { return ctx.ValueAs<Caller>(kCaller); }
const PatientCaller* PatientOf(const platform::Context& ctx) { return ctx.ValueAs<PatientCaller>(kPatient); }

std::string GetRequestID(const platform::Context& ctx) { return Text(ctx, kRequestID); }

}  // namespace middleware
