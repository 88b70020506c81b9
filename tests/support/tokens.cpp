#include "support/tokens.hpp"

#include "frame/middleware/auth.hpp"
#include "platform/auth/jwt.hpp"

namespace testsupport {

std::string StaffToken(const config::Config& cfg, platform::List<std::string> permissions, const std::string& user_id,
                       const std::string& puskesmas_id) {
  auth::JWTManager m(
      auth::JWTConfig{cfg.JWT.SecretKey, cfg.JWT.AccessTokenExpiry, cfg.JWT.RefreshTokenExpiry, cfg.JWT.Issuer});
  auto pair = m.GenerateTokenPair(user_id, puskesmas_id, "tester", "tester@example.org",
                                  std::vector<std::string>{"admin"}, permissions);
  return pair ? (*pair)->access_token : std::string();
}

PortalTokens PortalToken(const config::Config& cfg, const std::string& patient_id, const std::string& puskesmas_id) {
  auth::JWTManager m(auth::JWTConfig{cfg.JWT.SecretKey, cfg.JWT.AccessTokenExpiry, cfg.JWT.RefreshTokenExpiry,
                                     middleware::kPatientPortalIssuer});
  // A portal token carries permissions of its own; no staff gate may read them.
  auto pair = m.GenerateTokenPair(patient_id, puskesmas_id, "pasien", "", std::vector<std::string>{"patient"},
                                  std::vector<std::string>{"*"});
  if (!pair) return {};
  return {(*pair)->access_token, (*pair)->refresh_token};
}

std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token; }

}  // namespace testsupport
