/*
 * Issues and checks HMAC-signed JSON Web Tokens. GenerateToken fills a Claims, writes it with
 * ToJSON, encodes header and claims, and appends the HMAC of that text. The other way round,
 * Verify splits the token, decodes both JSON parts, recomputes the HMAC over the received text and
 * tests the time claims; ValidateToken and GetTokenExpiry rest on it, and the access and refresh
 * checks add a test of token_type. Nothing is kept between calls: the methods are const and read
 * only the configuration, the clock and the random source. UnverifiedUserID reads a claim without
 * going through Verify.
 */
#include "platform/auth/jwt.hpp"

#include "platform/auth/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

#include <cctype>
#include <cmath>
#include <limits>

#include "platform/json/writer.hpp"
#include "platform/uuid.hpp"

namespace auth {

namespace {

namespace bj = boost::json;

constexpr char kHeaderHS256[] = R"({"alg":"HS256","typ":"JWT"})";

// ---- base64url without padding ----------------------------------------------

using base64::kUrlAlphabet;

std::string Base64URLEncode(std::string_view in) {
  return base64::Encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), kUrlAlphabet);
}

// Only the canonical spelling: a revocation names a token by its text, so no
// other text may verify as the same token.
platform::Expected<std::string> Base64URLDecode(std::string_view in) {
  return base64::DecodeCanonical(in, kUrlAlphabet);
}

// ---- HMAC ------------------------------------------------------------------

const EVP_MD* HashFor(std::string_view alg) {
  // Names match exactly, case included. For any other name, such as none or RS256, the null result
  // makes Verify refuse the token before a key is used.
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

platform::Expected<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // An empty string_view may carry a null pointer, and OpenSSL's HMAC interface gives a null key a
  // meaning of its own. Pointing at a real byte with length 0 makes it plainly an empty key.
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (!HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
            &len)) {
    return platform::Fail("HMAC computation failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// ---- claims ----------------------------------------------------------------

// An instant from a NumericDate claim, to the nanosecond.
struct Instant {
  // Seconds are rounded down, also before 1970, so that nsec is not negative and comparing sec
  // first, then nsec, gives the true order.
  int64_t sec = 0;
  int64_t nsec = 0;  // 0..999999999
  friend bool operator<(const Instant& a, const Instant& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
  }
};

Instant NowInstant() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Instant t{ns / 1000000000LL, ns % 1000000000LL};
  // Integer division cuts toward zero, so an instant before 1970 leaves a negative remainder; one
  // second is borrowed to bring nsec back into range.
  if (t.nsec < 0) {
    t.nsec += 1000000000LL;
    t.sec -= 1;
  }
  return t;
}

platform::Expected<Instant> ReadNumericDate(const bj::value& v, std::string_view key) {
  Instant t;
  if (v.is_int64()) {
    t.sec = v.get_int64();
    return t;
  }
  if (v.is_uint64()) {
    // The parser uses the unsigned kind for integers too large for int64, and casting one of those
    // would turn a far future date into a negative one.
    if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return platform::Fail(platform::Cat("claim ", key, " is out of range"));
    }
    t.sec = static_cast<int64_t>(v.get_uint64());
    return t;
  }
  if (v.is_double()) {
    double d = v.get_double();
    // Strictly inside the int64 range, so the conversion below is defined.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) {
      return platform::Fail(platform::Cat("claim ", key, " is out of range"));
    }
    double whole = 0;
    double frac = std::modf(d, &whole);
    t.sec = static_cast<int64_t>(whole);
    t.nsec = static_cast<int64_t>(frac * 1e9);
    // modf gives both parts the sign of d. For -1.5 it yields -1 and -0.5, so nsec starts at
    // -500000000 and the borrow makes it sec -2, nsec 500000000.
    if (t.nsec < 0) {
      t.nsec += 1000000000LL;
      t.sec -= 1;
    }
    return t;
  }
  return platform::Fail(platform::Cat("claim ", key, " must be a number"));
}

platform::Expected<void> ReadString(const bj::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};  // null leaves the member unset
  if (!v.is_string()) return platform::Fail(platform::Cat("claim ", key, " must be a string"));
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

// Keeps JSON null apart from an empty array: null leaves a default-constructed list, while an
// array starts from List::Empty(). A null element becomes an empty string, but a number, object or
// other kind fails the whole claim.
platform::Expected<void> ReadList(const bj::value& v, std::string_view key, platform::List<std::string>& out) {
  out = platform::List<std::string>();
  if (v.is_null()) return {};
  if (!v.is_array()) return platform::Fail(platform::Cat("claim ", key, " must be an array of strings"));
  out = platform::List<std::string>::Empty();
  for (const auto& e : v.get_array()) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.emplace_back(e.get_string().data(), e.get_string().size());
    } else {
      return platform::Fail(platform::Cat("claim ", key, " must be an array of strings"));
    }
  }
  return {};
}

// aud is a single string or an array of strings.
platform::Expected<void> ReadAudience(const bj::value& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (v.is_string()) {
    out.emplace_back(v.get_string().data(), v.get_string().size());
    return {};
  }
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      // Unlike ReadList, a null element is an error here.
      if (!e.is_string()) return platform::Fail("claim aud must be a string or an array of strings");
      out.emplace_back(e.get_string().data(), e.get_string().size());
    }
    return {};
  }
  return platform::Fail("claim aud must be a string or an array of strings");
}

// Claims holds the dates in whole seconds only. The exact instants travel beside it, because
// Verify and GetTokenExpiry compare to the nanosecond.
struct Decoded {
  Claims claims;
  std::optional<Instant> exp, nbf;
};

// Copies the known claims by exact key and ignores unknown ones, for which r keeps its initial
// success. The first claim of a wrong type ends the decoding. A missing claim leaves its member at
// the default, so whether a claim is required is for the callers to decide.
platform::Expected<Decoded> DecodeClaims(const bj::object& obj) {
  Decoded d;
  Claims& c = d.claims;
  for (const auto& kv : obj) {
    std::string_view k(kv.key().data(), kv.key().size());
    const bj::value& v = kv.value();
    platform::Expected<void> r;
    if (k == "user_id") {
      r = ReadString(v, k, c.user_id);
    } else if (k == "puskesmas_id") {
      r = ReadString(v, k, c.puskesmas_id);
    } else if (k == "username") {
      r = ReadString(v, k, c.username);
    } else if (k == "email") {
      r = ReadString(v, k, c.email);
    } else if (k == "roles") {
      r = ReadList(v, k, c.roles);
    } else if (k == "permissions") {
      r = ReadList(v, k, c.permissions);
    } else if (k == "token_type") {
      r = ReadString(v, k, c.token_type);
    } else if (k == "iss") {
      r = ReadString(v, k, c.iss);
    } else if (k == "sub") {
      r = ReadString(v, k, c.sub);
    } else if (k == "jti") {
      r = ReadString(v, k, c.jti);
    } else if (k == "aud") {
      r = ReadAudience(v, c.aud);
    } else if (k == "exp" || k == "nbf" || k == "iat") {
      // A null date counts as absent: t stays empty, and both the exact and the whole-second
      // member are cleared.
      std::optional<Instant> t;
      if (!v.is_null()) {
        auto got = ReadNumericDate(v, k);
        if (!got) return platform::Fail(got.error());
        t = *got;
      }
      // An exp of 100.9 becomes 100 in the claims, while d.exp keeps 100 s and 900000000 ns.
      std::optional<int64_t> sec = t ? std::optional<int64_t>(t->sec) : std::nullopt;
      if (k == "exp") {
        d.exp = t;
        c.exp = sec;
      } else if (k == "nbf") {
        d.nbf = t;
        c.nbf = sec;
      } else {
        c.iat = sec;
      }
    }
    if (!r) return platform::Fail(r.error());
  }
  return d;
}

// The text must be one complete JSON value and that value an object; an array, a bare string or
// trailing characters give an error.
platform::Expected<bj::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec) return platform::Fail(ec.message());
  if (!v.is_object()) return platform::Fail("expected a JSON object");
  return std::move(v.get_object());
}

platform::Error Malformed(std::string_view what) {
  return platform::Error(platform::Cat("token is malformed: ", what));
}

// Writes null only for a list that is marked null and also empty; a list that has gained elements
// is written as an array even if the mark is still set.
void WriteList(platform::json::Writer& w, const platform::List<std::string>& l) {
  if (l.is_null && l.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : l) w.String(s);
  w.EndArray();
}

// Verification proper; gives the claims and the exact expiry instant.
platform::Expected<Decoded> Verify(const JWTConfig& config, std::string_view token) {
  // Three parts, joined by dots.
  size_t d1 = token.find('.');
  // When the first dot is missing, npos is passed on instead of searching from npos + 1, which
  // would wrap round to 0. For a.b.c the dots are at 1 and 3, and the search from 4 must find no
  // third one.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      token.find('.', d2 + 1) != std::string_view::npos) {
    return platform::Fail(Malformed("token contains an invalid number of segments"));
  }
  std::string_view header_part = token.substr(0, d1);
  std::string_view claims_part = token.substr(d1 + 1, d2 - d1 - 1);
  std::string_view signature_part = token.substr(d2 + 1);

  // Header and claims are decoded before the signature is known to match, so a token with broken
  // JSON is reported as malformed whatever its signature. No decoded claim leaves this function
  // until the signature and time tests have passed.
  auto header_json = Base64URLDecode(header_part);
  if (!header_json) return platform::Fail(Malformed("could not base64 decode header: " + header_json.error().Text()));
  auto header = ParseObject(*header_json);
  if (!header) return platform::Fail(Malformed("could not JSON decode header: " + header.error().Text()));

  auto claims_json = Base64URLDecode(claims_part);
  if (!claims_json) return platform::Fail(Malformed("could not base64 decode claim: " + claims_json.error().Text()));
  auto claims_obj = ParseObject(*claims_json);
  if (!claims_obj) return platform::Fail(Malformed("could not JSON decode claim: " + claims_obj.error().Text()));
  auto decoded = DecodeClaims(*claims_obj);
  if (!decoded) return platform::Fail(Malformed("could not JSON decode claim: " + decoded.error().Text()));

  // The key is given only for the HMAC methods.
  const bj::value* alg = header->if_contains("alg");
  // The token itself names its hash, so the value is only used to pick from the list in HashFor.
  if (!alg || !alg->is_string()) {
    return platform::Fail("token is unverifiable: signing method (alg) is unspecified");
  }
  std::string_view alg_name(alg->get_string().data(), alg->get_string().size());
  const EVP_MD* md = HashFor(alg_name);
  if (!md) {
    return platform::Fail(
        platform::Cat("token is unverifiable: error while executing keyfunc: unexpected signing method: ", alg_name));
  }

  auto signature = Base64URLDecode(signature_part);
  if (!signature) {
    return platform::Fail(Malformed("could not base64 decode signature: " + signature.error().Text()));
  }
  // The HMAC covers the first two parts as received, with the dot between them. Encoding the
  // parsed JSON again could change spacing or key order and so break a valid signature.
  auto expected = Hmac(md, config.SecretKey, token.substr(0, d2));
  if (!expected) return platform::Fail(expected.error().Wrap("token signature is invalid"));
  // The sizes must be compared first, since CRYPTO_memcmp reads expected->size() bytes from both
  // sides. It takes the same time wherever the first difference lies, which an ordinary comparison
  // does not. An empty signature part decodes to zero bytes and fails on the size.
  if (signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return platform::Fail("token signature is invalid: signature is invalid");
  }

  // Time claims, without leeway: valid while now < exp, and from nbf on.
  Instant now = NowInstant();
  // Both tests run, so the error can name two problems at once. A claim that is absent skips its
  // test.
  std::string problems;
  if (decoded->exp && !(now < *decoded->exp)) problems = "token is expired";
  if (decoded->nbf && now < *decoded->nbf) {
    if (!problems.empty()) problems += ", ";
    problems += "token is not valid yet";
  }
  if (!problems.empty()) return platform::Fail("token has invalid claims: " + problems);
  return std::move(*decoded);
}

}  // namespace

// Gives the exact text that GenerateToken encodes and signs. The members up to token_type are
// written even when empty; the registered claims after it are left out when empty or unset, so a
// reader sees them as absent rather than as empty strings.
std::string Claims::ToJSON() const {
  std::string out;
  out.reserve(512);
  platform::json::Writer w(out);
  w.BeginObject();
  w.Key("user_id");
  w.String(user_id);
  w.Key("puskesmas_id");
  w.String(puskesmas_id);
  w.Key("username");
  w.String(username);
  w.Key("email");
  w.String(email);
  w.Key("roles");
  WriteList(w, roles);
  w.Key("permissions");
  WriteList(w, permissions);
  w.Key("token_type");
  w.String(token_type);
  if (!iss.empty()) {
    w.Key("iss");
    w.String(iss);
  }
  if (!sub.empty()) {
    w.Key("sub");
    w.String(sub);
  }
  if (!aud.empty()) {
    w.Key("aud");
    w.BeginArray();
    for (const auto& a : aud) w.String(a);
    w.EndArray();
  }
  if (exp) {
    w.Key("exp");
    w.Int(*exp);
  }
  if (nbf) {
    w.Key("nbf");
    w.Int(*nbf);
  }
  if (iat) {
    w.Key("iat");
    w.Int(*iat);
  }
  if (!jti.empty()) {
    w.Key("jti");
    w.String(jti);
  }
  w.EndObject();
  return out;
}

platform::Expected<JWTManager::Issued> JWTManager::GenerateToken(const std::string& user_id,
                                                                 const std::string& puskesmas_id,
                                                                 const std::string& username, const std::string& email,
                                                                 const platform::List<std::string>& roles,
                                                                 const platform::List<std::string>& permissions,
                                                                 std::string_view token_type) const {
  // Any type other than kTokenTypeAccess gets the refresh lifetime; the type is not checked
  // against a list.
  auto lifetime = token_type == kTokenTypeAccess ? config_.AccessTokenExpiry : config_.RefreshTokenExpiry;
  platform::Time now = platform::Time::Now();
  // This value goes back to the caller with its fraction, while the token carries whole seconds.
  // With an expiry at 100.7 the token is refused from 100 on, a little before the reported time.
  platform::Time expires_at = now.Add(lifetime);

  Claims c;
  c.user_id = user_id;
  c.puskesmas_id = puskesmas_id;
  c.username = username;
  c.email = email;
  c.roles = roles;
  c.permissions = permissions;
  c.token_type = std::string(token_type);
  c.iss = config_.Issuer;
  c.sub = user_id;
  c.exp = expires_at.sec;  // whole seconds, the fraction cut off
  // Cutting the fraction off makes the token usable at once: issued at 50.4, it is valid from 50.
  c.nbf = now.sec;
  c.iat = now.sec;
  c.jti = platform::Uuid::New().String();  // throws when the random source fails

  // The header text names HS256 and the HMAC below uses EVP_sha256; the two must change together,
  // or Verify would pick another hash and refuse the token.
  std::string signing_input = Base64URLEncode(kHeaderHS256);
  signing_input.push_back('.');
  signing_input += Base64URLEncode(c.ToJSON());
  auto mac = Hmac(EVP_sha256(), config_.SecretKey, signing_input);
  if (!mac) return platform::Fail(mac.error());
  signing_input.push_back('.');
  signing_input += Base64URLEncode(*mac);
  return Issued{std::move(signing_input), expires_at};
}

// Issues the two tokens one after the other, each with its own clock reading and jti. Both carry
// the same user, roles and permissions and differ in token_type and lifetime. If either fails, no
// pair is returned.
platform::Expected<std::shared_ptr<TokenPair>> JWTManager::GenerateTokenPair(
    const std::string& user_id, const std::string& puskesmas_id, const std::string& username, const std::string& email,
    const platform::List<std::string>& roles, const platform::List<std::string>& permissions) const {
  auto access = GenerateToken(user_id, puskesmas_id, username, email, roles, permissions, kTokenTypeAccess);
  if (!access) return platform::Fail(access.error().Wrap("failed to generate access token"));
  auto refresh = GenerateToken(user_id, puskesmas_id, username, email, roles, permissions, kTokenTypeRefresh);
  if (!refresh) return platform::Fail(refresh.error().Wrap("failed to generate refresh token"));
  auto pair = std::make_shared<TokenPair>();
  pair->access_token = std::move(access->token);
  pair->refresh_token = std::move(refresh->token);
  pair->access_token_expires_at = access->expires_at;
  pair->refresh_token_expires_at = refresh->expires_at;
  // This is the scheme the client puts in its Authorization header, not the token_type claim
  // inside the tokens.
  pair->token_type = "Bearer";
  return pair;
}

platform::Expected<std::shared_ptr<Claims>> JWTManager::ValidateToken(std::string_view token) const {
  auto d = Verify(config_, token);
  if (!d) return platform::Fail(d.error());
  return std::make_shared<Claims>(std::move(d->claims));
}

// Access and refresh tokens are signed with the same key and both pass ValidateToken, so this
// comparison is what keeps a refresh token from being accepted as an access token. It runs after
// verification, when the claim is known to be as signed.
platform::Expected<std::shared_ptr<Claims>> JWTManager::ValidateAccessToken(std::string_view token) const {
  auto c = ValidateToken(token);
  if (!c) return c;
  if ((*c)->token_type != kTokenTypeAccess) return platform::Fail("invalid token type");
  return c;
}

platform::Expected<std::shared_ptr<Claims>> JWTManager::ValidateRefreshToken(std::string_view token) const {
  auto c = ValidateToken(token);
  if (!c) return c;
  if ((*c)->token_type != kTokenTypeRefresh) return platform::Fail("invalid token type");
  return c;
}

// Gives the time left for a token that passes full verification. An expired one therefore yields
// an error, not zero, and a token without exp, which Verify accepts, gets an error of its own.
platform::Expected<std::chrono::nanoseconds> JWTManager::GetTokenExpiry(std::string_view token) const {
  auto d = Verify(config_, token);
  if (!d) return platform::Fail(d.error());
  if (!d->exp) return platform::Fail("token has no expiration time");
  Instant now = NowInstant();
  // Positive after verification; saturates for expiries centuries away.
  __int128 left = (static_cast<__int128>(d->exp->sec) - now.sec) * 1000000000 + (d->exp->nsec - now.nsec);
  // The difference is taken in 128 bits because seconds times 1000000000 can exceed int64, which
  // holds about 292 years of nanoseconds. With exp at 100 s and now at 98.25 s the result is
  // 1750000000.
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  if (left > kMax) left = kMax;
  // The clock was read again after Verify, so the expiry may have passed in between.
  if (left < 0) left = 0;
  return std::chrono::nanoseconds(static_cast<int64_t>(left));
}

// Reads user_id from the middle part alone. Header, signature and dates are not looked at, so the
// result is only what the token says of itself. Text that cannot be decoded, or a user_id that is
// missing, empty or not a string, gives nullopt.
std::optional<std::string> UnverifiedUserID(std::string_view token) {
  const size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto text = Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!text) return std::nullopt;
  auto obj = ParseObject(*text);
  if (!obj) return std::nullopt;
  const bj::value* id = obj->if_contains("user_id");
  if (!id || !id->is_string() || id->get_string().empty()) return std::nullopt;
  return std::string(id->get_string().data(), id->get_string().size());
}

std::optional<std::string> BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "bearer";
  const size_t blank = header.find(' ');
  // The only blank must be at index 6, right after the scheme. A header without a blank gives npos
  // and fails the same test, and so does a second blank anywhere. This also guarantees that the
  // loop below stays inside both strings.
  if (blank != kScheme.size() || header.find(' ', blank + 1) != std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < blank; ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return std::nullopt;
  // For a header that ends at the blank this is an empty string, not nullopt.
  return std::string(header.substr(blank + 1));
}

}  // namespace auth
