/*
 * Makes signed tokens for tests without a login, and altered copies of a token for tests of strict
 * decoding. Both makers sign with the key and lifetimes of the given configuration, so that should
 * be the running server's own. When signing fails they return empty strings instead of throwing.
 */
#include "support/tokens.hpp"

#include <string_view>
#include <utility>

#include "frame/middleware/auth.hpp"
#include "platform/auth/jwt.hpp"

namespace testsupport {

std::string StaffToken(const config::Config& cfg, platform::List<std::string> permissions, const std::string& user_id,
                       const std::string& puskesmas_id) {
  // The configured issuer marks this as a staff token. The role is always "admin"; only the
  // permissions, user and centre vary.
  auth::JWTManager m(
      auth::JWTConfig{cfg.JWT.SecretKey, cfg.JWT.AccessTokenExpiry, cfg.JWT.RefreshTokenExpiry, cfg.JWT.Issuer});
  auto pair = m.GenerateTokenPair(user_id, puskesmas_id, "tester", "tester@example.org",
                                  std::vector<std::string>{"admin"}, permissions);
  return pair ? (*pair)->access_token : std::string();
}

PortalTokens PortalToken(const config::Config& cfg, const std::string& patient_id, const std::string& puskesmas_id) {
  // Same key as a staff token, so the signature does not tell the two apart; the issuer does.
  auth::JWTManager m(auth::JWTConfig{cfg.JWT.SecretKey, cfg.JWT.AccessTokenExpiry, cfg.JWT.RefreshTokenExpiry,
                                     middleware::kPatientPortalIssuer});
  // A portal token carries permissions of its own; no staff gate may read them.
  auto pair = m.GenerateTokenPair(patient_id, puskesmas_id, "pasien", "", std::vector<std::string>{"patient"},
                                  std::vector<std::string>{"*"});
  if (!pair) return {};
  return {(*pair)->access_token, (*pair)->refresh_token};
}

std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token; }

std::vector<Spelling> OtherSpellings(const std::string& token) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<Spelling> out;
  // Each part's last character: the others that differ only in the unused
  // low bits (none for a part whose length is a multiple of four).
  size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    size_t end = token.find('.', start);
    if (end == std::string::npos) end = token.size();
    const size_t len = end - start;
    if (len > 0 && len % 4 != 0) {
      const size_t at = end - 1;
      const size_t value = kAlphabet.find(token[at]);
      // A last group of two characters leaves 4 unused bits, so 16 characters decode alike; one of
      // three leaves 2 bits, so 4 do. In a part of 22 characters ending in "g" (value 32), the
      // values 32 to 47 are tried and "h" to "v" are added.
      const size_t group = len % 4 == 2 ? 16 : 4;
      for (size_t v = value - value % group; v < value - value % group + group; ++v) {
        if (v == value) continue;
        std::string t = token;
        t[at] = kAlphabet[v];
        out.push_back({"part " + std::to_string(part) + " ends in " + kAlphabet[v], t});
      }
    }
    // A line break in the middle of the part.
    for (const char* brk : {"\r", "\n", "\r\n"}) {
      std::string t = token;
      t.insert(start + len / 2, brk);
      out.push_back({"part " + std::to_string(part) + " broken by " +
                         (brk[1]           ? "CRLF"
                          : brk[0] == '\r' ? "CR"
                                           : "LF"),
                     t});
    }
    start = end + 1;
    // No dot follows the last part, so a token with fewer than three parts ends the loop early.
    if (end == token.size()) break;
  }
  out.push_back({"padded", token + "="});
  out.push_back({"padded twice", token + "=="});
  for (auto [from, to] : {std::pair{'-', '+'}, std::pair{'_', '/'}}) {
    const size_t at = token.find(from);
    // Only the first "-" or "_" is replaced, and a token without one gets no such entry, so the
    // length of the list depends on the token.
    if (at == std::string::npos) continue;
    std::string t = token;
    t[at] = to;
    out.push_back({std::string("standard alphabet ") + to, t});
  }
  out.push_back({"blank before", " " + token});
  out.push_back({"blank after", token + " "});
  return out;
}

}  // namespace testsupport
