// Bearer tokens under a fixed test secret. The first input byte picks what
// the rest is:
//   0: a token as a client sends it, verified every way the server does;
//   1: a header and a claims JSON text (split at the first line feed),
//      encoded and signed here with the secret, so that verification gets
//      past the signature to the algorithm and time checks;
//   2: identity fields (one per line) issued as a token pair, which must
//      verify with the same claims, each as its own type only, and fail
//      once a byte of the signature changes.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/auth/base64.hpp"
#include "platform/auth/jwt.hpp"
#include "platform/utf8.hpp"
#include "support/check.hpp"

namespace {

using namespace std::chrono_literals;

const auth::JWTManager& Manager() {
  static const auth::JWTManager m(auth::JWTConfig{"fuzz-test-secret-0123456789abcdef", 15min, 168h, "fuzz"});
  return m;
}

std::string B64(std::string_view s) {
  return auth::base64::Encode(reinterpret_cast<const unsigned char*>(s.data()), s.size(), auth::base64::kUrlAlphabet);
}

// The writer replaces bytes that are not UTF-8, so only such text comes back
// unchanged.
bool IsUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    size_t n = platform::Utf8SeqLen(p + i, s.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void VerifyEveryWay(std::string_view token) {
  const auth::JWTManager& m = Manager();
  auto any = m.ValidateToken(token);
  if (!any) {
    FUZZ_CHECK(!any.error().Text().empty());
    return;
  }
  // The typed checks and the expiry verify the same way, then look further.
  FUZZ_CHECK(*any != nullptr);
  const bool is_access = (*any)->token_type == auth::kTokenTypeAccess;
  const bool is_refresh = (*any)->token_type == auth::kTokenTypeRefresh;
  FUZZ_CHECK(m.ValidateAccessToken(token).has_value() == is_access);
  FUZZ_CHECK(m.ValidateRefreshToken(token).has_value() == is_refresh);
  auto left = m.GetTokenExpiry(token);
  FUZZ_CHECK(left.has_value() == (*any)->exp.has_value());
  if (left) FUZZ_CHECK(left->count() >= 0);
  (void)(*any)->ToJSON();
  (void)(*any)->GetExpirationTime();
  (void)(*any)->GetNotBefore();
  (void)(*any)->GetIssuedAt();
}

void SignAndVerify(std::string_view in, uint8_t alg) {
  std::string_view header = fuzz::TakeLine(in);
  std::string input = B64(header) + "." + B64(in);
  const EVP_MD* md = alg % 3 == 0 ? EVP_sha256() : alg % 3 == 1 ? EVP_sha384() : EVP_sha512();
  const std::string& key = Manager().Config().SecretKey;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  FUZZ_CHECK(HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
                  input.size(), mac, &len) != nullptr);
  VerifyEveryWay(input + "." + B64(std::string_view(reinterpret_cast<const char*>(mac), len)));
}

void IssueAndVerify(std::string_view in) {
  const std::string_view rest = in;
  std::string user_id(fuzz::TakeLine(in));
  std::string puskesmas_id(fuzz::TakeLine(in));
  std::string username(fuzz::TakeLine(in));
  std::string email(fuzz::TakeLine(in));
  platform::List<std::string> roles;
  roles.push_back(std::string(fuzz::TakeLine(in)));
  platform::List<std::string> permissions;  // left null
  if (!in.empty()) permissions.push_back(std::string(in));

  const auth::JWTManager& m = Manager();
  auto pair = m.GenerateTokenPair(user_id, puskesmas_id, username, email, roles, permissions);
  FUZZ_CHECK(pair.has_value());
  auto access = m.ValidateAccessToken((*pair)->access_token);
  FUZZ_CHECK(access.has_value());
  const auth::Claims& c = **access;
  FUZZ_CHECK(!c.roles.is_null && c.roles.size() == 1);
  FUZZ_CHECK(c.permissions.is_null == permissions.is_null && c.permissions.size() == permissions.size());
  FUZZ_CHECK(c.iss == "fuzz" && c.token_type == auth::kTokenTypeAccess);
  if (IsUtf8(rest)) {
    FUZZ_CHECK(c.user_id == user_id && c.puskesmas_id == puskesmas_id && c.username == username && c.email == email);
    FUZZ_CHECK(c.roles == roles && c.permissions == permissions && c.sub == user_id);
  }
  FUZZ_CHECK(m.ValidateRefreshToken((*pair)->refresh_token).has_value());
  FUZZ_CHECK(!m.ValidateRefreshToken((*pair)->access_token));
  FUZZ_CHECK(!m.ValidateAccessToken((*pair)->refresh_token));
  auto left = m.GetTokenExpiry((*pair)->access_token);
  FUZZ_CHECK(left.has_value() && *left <= 15min);

  // The first signature character carries six bits of the signature.
  std::string forged = (*pair)->access_token;
  size_t sig = forged.rfind('.') + 1;
  FUZZ_CHECK(sig < forged.size());
  forged[sig] = forged[sig] == 'A' ? 'B' : 'A';
  FUZZ_CHECK(!m.ValidateToken(forged));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest = fuzz::AsText(data + 1, size - 1);
  switch (mode % 3) {
    case 0:
      VerifyEveryWay(rest);
      break;
    case 1:
      SignAndVerify(rest, static_cast<uint8_t>(mode / 3));
      break;
    default:
      IssueAndVerify(rest);
      break;
  }
  return 0;
}
