#include "support/tokens.hpp"

#include "pkg/auth/jwt.hpp"

namespace testsupport {

std::string StaffToken(const config::Config& cfg, platform::List<std::string> permissions, const std::string& user_id,
                       const std::string& puskesmas_id) {
  auth::JWTManager m(
      auth::JWTConfig{cfg.JWT.SecretKey, cfg.JWT.AccessTokenExpiry, cfg.JWT.RefreshTokenExpiry, cfg.JWT.Issuer});
  auto pair = m.GenerateTokenPair(user_id, puskesmas_id, "tester", "tester@example.org",
                                  std::vector<std::string>{"admin"}, permissions);
  return pair ? (*pair)->access_token : std::string();
}

std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token; }

}  // namespace testsupport
