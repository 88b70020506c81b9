#include "frame/middleware/auth.hpp"

#include <cctype>

#include "frame/db/redis.hpp"
#include "frame/response/response.hpp"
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

// Splits at every single blank, as strings.Split does.
std::vector<std::string> SplitBlanks(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t b = s.find(' ', start);
    if (b == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, b - start));
    start = b + 1;
  }
  return out;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::optional<std::string> BearerToken(const std::string& header) {
  auto parts = SplitBlanks(header);
  if (parts.size() != 2 || Lower(parts[0]) != "bearer") return std::nullopt;
  return std::move(parts[1]);
}

namespace {
// The checks both gates share: the header's form, the revocation list, the
// signature, expiry and type of an access token, and its issuer. Gives the
// claims, or answers the refusal and gives null.
std::shared_ptr<auth::Claims> AdmitAccessToken(ResponseWriter& w, Request& r, const auth::JWTManager& manager,
                                               const database::RedisDB* redis, const std::string& issuer) {
  std::string header = r.Header("Authorization");
  if (header.empty()) {
    response::Unauthorized(w, "Missing authorization header");
    return nullptr;
  }
  std::optional<std::string> bearer = BearerToken(header);
  if (!bearer) {
    response::Unauthorized(w, "Invalid authorization header format");
    return nullptr;
  }
  const std::string& token = *bearer;
  if (redis) {
    // The rate limiter asked already in its own exchange, for this token.
    const auto* known = r.Ctx().ValueAs<TokenRevocation>(kTokenRevocation);
    bool revoked;
    if (known && known->token == token) {
      revoked = known->revoked;
    } else {
      auto listed = redis->IsTokenBlacklisted(r.Ctx(), token);
      if (!listed) {
        response::InternalServerError(w, "Failed to validate token");
        return nullptr;
      }
      revoked = *listed;
    }
    if (revoked) {
      response::Unauthorized(w, "Token has been revoked");
      return nullptr;
    }
  }
  auto claims = manager.ValidateAccessToken(token);
  if (!claims || (*claims)->iss != issuer) {
    response::Unauthorized(w, "Invalid or expired token");
    return nullptr;
  }
  return std::move(*claims);
}
}  // namespace

platform::http::Middleware AuthenticatePatient(const config::JWTConfig& cfg, std::shared_ptr<database::RedisDB> redis) {
  auth::JWTConfig jc{cfg.SecretKey, cfg.AccessTokenExpiry, cfg.RefreshTokenExpiry, kPatientPortalIssuer};
  auto manager = std::make_shared<auth::JWTManager>(auth::NewJWTManager(jc));
  return [manager, redis](Handler next) -> Handler {
    return [manager, redis, next](ResponseWriter& w, Request& r) {
      auto claims = AdmitAccessToken(w, r, *manager, redis.get(), kPatientPortalIssuer);
      if (!claims) return;
      auto& ctx = r.Ctx();
      ctx.SetValue(kPatientID, claims->user_id);
      ctx.SetValue(kPuskesmasID, claims->puskesmas_id);
      ctx.SetValue(kClaims, std::shared_ptr<const auth::Claims>(claims));
      next(w, r);
    };
  };
}

platform::http::Middleware Authenticate(const config::JWTConfig& cfg, std::shared_ptr<database::RedisDB> redis) {
  auth::JWTConfig jc{cfg.SecretKey, cfg.AccessTokenExpiry, cfg.RefreshTokenExpiry, cfg.Issuer};
  auto manager = std::make_shared<auth::JWTManager>(auth::NewJWTManager(jc));
  std::string issuer = cfg.Issuer;
  return [manager, redis, issuer](Handler next) -> Handler {
    return [manager, redis, issuer, next](ResponseWriter& w, Request& r) {
      auto claims = AdmitAccessToken(w, r, *manager, redis.get(), issuer);
      if (!claims) return;
      const auth::Claims& c = *claims;
      auto& ctx = r.Ctx();
      ctx.SetValue(kUserID, c.user_id);
      ctx.SetValue(kPuskesmasID, c.puskesmas_id);
      ctx.SetValue(kUsername, c.username);
      ctx.SetValue(kEmail, c.email);
      ctx.SetValue(kRoles, c.roles);
      if (!c.permissions.is_null) ctx.SetValue(kPermissions, c.permissions);
      ctx.SetValue(kClaims, std::shared_ptr<const auth::Claims>(claims));
      Caller caller;
      caller.user_id = platform::Uuid::Parse(c.user_id);
      caller.puskesmas_id = platform::Uuid::Parse(c.puskesmas_id);
      if (!c.permissions.is_null) caller.permissions = c.permissions;
      ctx.SetValue(kCaller, std::move(caller));
      next(w, r);
    };
  };
}

platform::http::Middleware RequirePermission(std::string code) {
  return [code](Handler next) -> Handler {
    return [code, next](ResponseWriter& w, Request& r) {
      const auto* perms = r.Ctx().ValueAs<platform::List<std::string>>(kPermissions);
      if (!perms) {
        response::Forbidden(w, "No permissions found");
        return;
      }
      for (const auto& p : *perms) {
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

std::string GetUserID(const platform::Context& ctx) { return Text(ctx, kUserID); }
std::string GetPuskesmasID(const platform::Context& ctx) { return Text(ctx, kPuskesmasID); }
std::string GetPatientID(const platform::Context& ctx) { return Text(ctx, kPatientID); }
std::string GetUsername(const platform::Context& ctx) { return Text(ctx, kUsername); }
std::string GetEmail(const platform::Context& ctx) { return Text(ctx, kEmail); }
std::string GetRequestID(const platform::Context& ctx) { return Text(ctx, kRequestID); }

std::optional<std::vector<std::string>> GetPermissions(const platform::Context& ctx) {
  const auto* perms = ctx.ValueAs<platform::List<std::string>>(kPermissions);
  if (!perms) return std::nullopt;
  return std::vector<std::string>(perms->begin(), perms->end());
}

std::optional<platform::Uuid> CallerPuskesmasID(const platform::Context& ctx) {
  return platform::Uuid::Parse(GetPuskesmasID(ctx));
}
std::optional<platform::Uuid> CallerUserID(const platform::Context& ctx) {
  return platform::Uuid::Parse(GetUserID(ctx));
}

std::vector<std::string> GetRoles(const platform::Context& ctx) {
  const auto* roles = ctx.ValueAs<platform::List<std::string>>(kRoles);
  if (!roles) return {};
  return std::vector<std::string>(roles->begin(), roles->end());
}

}  // namespace middleware
