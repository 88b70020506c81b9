/*
 * Checks token issuing and validation, the JSON text of Claims and TokenPair, the user id read
 * before verification, and the parsing of an Authorization header. Some tests take a pair from
 * GenerateTokenPair and pass it back through the validators. Others build a token by hand: Header
 * and Payload write the JSON, and Sign encodes and signs it, so that one chosen part can be wrong
 * while the rest stays good. Both ways share kSecret, so a hand-made token has a matching
 * signature unless the test spoils it. Time claims are set relative to the real clock.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/auth/jwt.hpp"
#include "platform/json/encode.hpp"
#include "platform/uuid.hpp"
#include "support/tokens.hpp"

namespace {

using namespace std::chrono_literals;

// Used both by TestConfig and as the default secret of Sign. If the two differed, hand-signed
// tokens would fail on their signature before reaching the rule a test is about.
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef-test-secret";

// Access tokens live 15 minutes and refresh tokens 7 days; the expiry checks below repeat these
// numbers, so change them together. The issuer is a parameter so that a second manager can share
// the secret and differ in that alone.
auth::JWTConfig TestConfig(std::string issuer = "staff-issuer") {
  return auth::JWTConfig{kSecret, 15min, 7 * 24h, std::move(issuer)};
}

// Unpadded base64url, written out here so that expected texts do not depend on the code under
// test. Bits queue up in acc and leave six at a time from the top. For "M" (01001101) the loop
// emits 010011, 19, which is 'T'; the two bits left become 010000, 16, which is 'Q', giving "TQ".
std::string B64Url(std::string_view in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Bits already emitted are not cleared. They move up and finally fall off the unsigned 32-bit
    // value, and the mask of 63 hides them, so input of any length works.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out.push_back(kA[(acc >> (bits - 6)) & 63]);
      bits -= 6;
    }
  }
  // Two or four bits can remain here. They are moved to the top of a last group whose low bits are
  // zero, and no '=' follows, as the JWT format requires.
  if (bits > 0) out.push_back(kA[(acc << (6 - bits)) & 63]);
  return out;
}

// The reverse of B64Url, for well-formed text only: it reports no errors, and a character outside
// the alphabet counts as 63, like '_'. "TQ" gives 19 and 16, together 1232 in 12 bits; shifted
// right by 4 that is 77, "M", and the four padding bits left over are dropped.
std::string B64UrlDecode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
                                   : 63;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // One test is enough where the encoder needs a loop: at most six bits wait from earlier, so
    // adding six gives at most twelve, which holds a single whole byte.
    if (bits >= 8) {
      out.push_back(static_cast<char>((acc >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// Names match exactly, and whatever is not listed falls back to SHA-256. That lets a header naming
// "none" or "RS256" still carry a real HMAC.
const EVP_MD* Md(std::string_view alg) {
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return EVP_sha256();
}

// A token with the given header and payload texts, signed with the HMAC of
// sign_alg (HS256 when sign_alg names no HMAC method).
std::string Sign(std::string_view header, std::string_view payload, std::string_view sign_alg = "HS256",
                 std::string_view secret = kSecret) {
  // The MAC covers the encoded text with its dot, not the raw JSON. The header text and sign_alg
  // are independent, so a test can announce one method and sign with another.
  std::string input = B64Url(header) + "." + B64Url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(Md(sign_alg), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  // The length written by HMAC decides how much of the buffer counts: 32, 48 or 64 bytes, which
  // become 43, 64 or 86 characters.
  return input + "." + B64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// The name goes in without JSON escaping, so it must hold no quote or backslash.
std::string Header(std::string_view alg) { return std::string(R"({"alg":")") + std::string(alg) + R"(","typ":"JWT"})"; }

// The cast cuts the fraction off, so the result is the second already begun. A claim equal to it
// therefore lies at or before the present moment.
int64_t NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// time_claims is pasted right after the sub claim, so it must be empty or start with a comma, as
// in ",\"exp\":1700000900". The result has no exp, nbf or iat unless they are passed in, and no
// jti.
std::string Payload(const std::string& time_claims, std::string_view token_type = "access") {
  return std::string(R"({"user_id":"u1","puskesmas_id":"p1","username":"budi","email":"","roles":["admin"],)"
                     R"("permissions":["*"],"token_type":")") +
         std::string(token_type) + "\",\"iss\":\"staff-issuer\",\"sub\":\"u1\"" + time_claims + "}";
}

// Gives the decoded payload of a token that has two dots; nothing here checks for them. In
// "aa.bbb.c" the dots are at 2 and 6, so three characters are taken from position 3.
std::string MiddlePart(const std::string& token) {
  size_t a = token.find('.');
  size_t b = token.find('.', a + 1);
  return B64UrlDecode(token.substr(a + 1, b - a - 1));
}

TEST(JWTManager, IssuesAndVerifiesAPair) {
  auto m = std::make_shared<auth::JWTManager>(auth::NewJWTManager(TestConfig()));
  // The moment of issue is not returned, so it is bracketed between two clock readings. Each
  // expiry must then fall between before plus the lifetime and after plus the lifetime, which
  // needs no tolerance.
  platform::Time before = platform::Time::NowUTC();
  auto pair = m->GenerateTokenPair("u-1", "pk-1", "budi", "budi@example.com", std::vector<std::string>{"admin"},
                                   std::vector<std::string>{"patients:read", "*"});
  platform::Time after = platform::Time::NowUTC();
  ASSERT_TRUE(pair) << pair.error().Text();
  const auto& p = **pair;
  EXPECT_EQ(p.token_type, "Bearer");
  EXPECT_NE(p.access_token, p.refresh_token);
  // Expiry times to full precision: issue time plus the lifetime.
  EXPECT_FALSE(p.access_token_expires_at < before.Add(15min));
  EXPECT_FALSE(after.Add(15min) < p.access_token_expires_at);
  EXPECT_FALSE(p.refresh_token_expires_at < before.Add(7 * 24h));
  EXPECT_FALSE(after.Add(7 * 24h) < p.refresh_token_expires_at);

  // The header is exactly {"alg":"HS256","typ":"JWT"}.
  EXPECT_EQ(p.access_token.substr(0, p.access_token.find('.')), "eyDuzGxeQrFEGjM9VoQyRnC8jPN6VmxYFDQ1");
  EXPECT_EQ(p.access_token.find('='), std::string::npos);

  auto c = m->ValidateAccessToken(p.access_token);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->user_id, "u-1");
  EXPECT_EQ((*c)->puskesmas_id, "pk-1");
  EXPECT_EQ((*c)->username, "budi");
  EXPECT_EQ((*c)->email, "budi@example.com");
  EXPECT_EQ((*c)->roles, (std::vector<std::string>{"admin"}));
  EXPECT_EQ((*c)->permissions, (std::vector<std::string>{"patients:read", "*"}));
  EXPECT_EQ((*c)->token_type, "access");
  EXPECT_EQ((*c)->iss, "staff-issuer");
  EXPECT_EQ((*c)->sub, "u-1");
  EXPECT_TRUE((*c)->aud.empty());
  // Time claims are optional values, so this must stop the test before the lines below dereference
  // them.
  ASSERT_TRUE((*c)->exp && (*c)->nbf && (*c)->iat);
  // A start equal to the issue time makes the token usable at once.
  EXPECT_EQ(*(*c)->nbf, *(*c)->iat);
  EXPECT_EQ(*(*c)->exp, p.access_token_expires_at.sec);  // cut to whole seconds
  // The text form of a UUID is 32 hex digits and 4 hyphens.
  EXPECT_EQ((*c)->jti.size(), 36u);
  auto jti = platform::Uuid::Parse((*c)->jti);
  ASSERT_TRUE(jti);
  EXPECT_EQ(jti->String(), (*c)->jti);  // lower case
  EXPECT_EQ(jti->bytes[6] >> 4, 4);     // version 4

  auto r = m->ValidateRefreshToken(p.refresh_token);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->token_type, "refresh");
  EXPECT_EQ(*(*r)->exp, p.refresh_token_expires_at.sec);
  // The two tokens of a pair have separate ids, so one can be told from the other by jti alone.
  EXPECT_NE((*r)->jti, (*c)->jti);

  // Each type check refuses the other type; ValidateToken takes both.
  auto wrong1 = m->ValidateAccessToken(p.refresh_token);
  ASSERT_FALSE(wrong1);
  EXPECT_EQ(wrong1.error().Text(), "invalid token type");
  auto wrong2 = m->ValidateRefreshToken(p.access_token);
  ASSERT_FALSE(wrong2);
  EXPECT_EQ(wrong2.error().Text(), "invalid token type");
  EXPECT_TRUE(m->ValidateToken(p.refresh_token));
  EXPECT_TRUE(m->ValidateToken(p.access_token));

  // Same identity within one second: different tokens.
  auto again = m->GenerateTokenPair("u-1", "pk-1", "budi", "budi@example.com", std::vector<std::string>{"admin"},
                                    std::vector<std::string>{"patients:read", "*"});
  ASSERT_TRUE(again);
  // Time claims count whole seconds and may well be equal in both pairs; the fresh jti is what
  // makes the texts differ.
  EXPECT_NE((*again)->access_token, p.access_token);

  // The issuer travels in the token; verification does not examine it.
  auto portal = auth::JWTManager(TestConfig("portal-issuer"));
  // This manager has the same secret and another issuer, so acceptance shows that iss plays no
  // part in the decision.
  auto pc = portal.ValidateAccessToken(p.access_token);
  ASSERT_TRUE(pc);
  EXPECT_EQ((*pc)->iss, "staff-issuer");
}

TEST(JWTManager, ClaimsTextHasTheFixedKeyOrder) {
  auth::Claims c;
  c.user_id = "u1";
  c.puskesmas_id = "p1";
  c.username = "a<b>&c";
  c.email = "";
  // Permissions and aud are left unset on purpose to show the difference between them: the first
  // is written as null, the second is absent from the text.
  c.roles = std::vector<std::string>{"admin", "doctor"};
  c.token_type = "access";
  c.iss = "iss1";
  c.sub = "u1";
  c.exp = 1700000900;
  c.nbf = 1700000000;
  c.iat = 1700000000;
  c.jti = "0b9c2d1e-1111-4222-8333-444455556666";
  EXPECT_EQ(c.ToJSON(),
            R"({"user_id":"u1","puskesmas_id":"p1","username":"a\u003cb\u003e\u0026c","email":"",)"
            R"("roles":["admin","doctor"],"permissions":null,"token_type":"access","iss":"iss1","sub":"u1",)"
            R"("exp":1700000900,"nbf":1700000000,"iat":1700000000,"jti":"0b9c2d1e-1111-4222-8333-444455556666"})");

  // Registered keys are left out when empty; the own keys never are.
  auth::Claims empty;
  EXPECT_EQ(empty.ToJSON(),
            R"({"user_id":"","puskesmas_id":"","username":"","email":"","roles":null,"permissions":null,)"
            R"("token_type":""})");
}

TEST(JWTManager, IssuedPayloadIsTheClaimsText) {
  auth::JWTManager m(TestConfig());
  auto pair = m.GenerateTokenPair("u1", "p1", "budi", "b@x.id", std::vector<std::string>{"admin"},
                                  platform::List<std::string>::Empty());
  ASSERT_TRUE(pair);
  // Times and jti change with every run, so they are read back from the validated claims and set
  // into the expected text. Everything else in the payload must match byte for byte.
  auto c = m.ValidateAccessToken((*pair)->access_token);
  ASSERT_TRUE(c);
  std::string expected =
      platform::Cat(R"({"user_id":"u1","puskesmas_id":"p1","username":"budi","email":"b@x.id","roles":["admin"],)",
                    R"("permissions":[],"token_type":"access","iss":"staff-issuer","sub":"u1","exp":)", *(*c)->exp,
                    ",\"nbf\":", *(*c)->nbf, ",\"iat\":", *(*c)->iat, ",\"jti\":\"", (*c)->jti, "\"}");
  EXPECT_EQ(MiddlePart((*pair)->access_token), expected);
  EXPECT_EQ(*(*c)->exp - *(*c)->iat, 15 * 60);
}

TEST(JWTManager, NullAndEmptyPermissionsStayApart) {
  auth::JWTManager m(TestConfig());
  // An empty brace pair makes a null list, while Empty() makes a list with no elements. They are
  // written as null and [], and the checks below show that the distinction survives signing and
  // reading back.
  auto null_pair = m.GenerateTokenPair("u1", "p1", "n", "", {}, {});
  auto empty_pair = m.GenerateTokenPair("u1", "p1", "n", "", {}, platform::List<std::string>::Empty());
  ASSERT_TRUE(null_pair && empty_pair);
  EXPECT_NE(MiddlePart((*null_pair)->access_token).find(R"("roles":null,"permissions":null)"), std::string::npos);
  EXPECT_NE(MiddlePart((*empty_pair)->access_token).find(R"("permissions":[])"), std::string::npos);

  auto n = m.ValidateAccessToken((*null_pair)->access_token);
  auto e = m.ValidateAccessToken((*empty_pair)->access_token);
  ASSERT_TRUE(n && e);
  EXPECT_TRUE((*n)->permissions.is_null);
  EXPECT_FALSE((*e)->permissions.is_null);
  EXPECT_TRUE((*e)->permissions.empty());

  // A token without the key at all reads as null too.
  auto missing = m.ValidateToken(Sign(Header("HS256"), R"({"user_id":"u1","token_type":"access"})"));
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_TRUE((*missing)->permissions.is_null);
}

TEST(JWTManager, AcceptsEveryHmacMethodAndNothingElse) {
  auth::JWTManager m(TestConfig());
  // Expiry is five minutes ahead, so a refusal in this test cannot come from the time claims.
  std::string payload = Payload(platform::Cat(",\"exp\":", NowSec() + 300));
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    auto c = m.ValidateAccessToken(Sign(Header(alg), payload, alg));
    // gtest evaluates the streamed message only when the check fails, so error() is not called on
    // a result that holds claims.
    EXPECT_TRUE(c) << alg << ": " << c.error().Text();
  }
  // Signed with the right secret but naming another method.
  for (const char* alg : {"none", "RS256", "ES256", "PS256", "hs256", "HS256 "}) {
    // Sign falls back to HMAC-SHA256 for these tokens, so the signature fits and the method name
    // alone is at fault. "hs256" and "HS256 " show that the name is compared exactly, with regard
    // to case and blanks.
    auto c = m.ValidateToken(Sign(Header(alg), payload));
    ASSERT_FALSE(c) << alg;
    EXPECT_NE(c.error().Text().find("unexpected signing method"), std::string::npos) << c.error().Text();
  }
  // alg none with an empty signature, the classic forgery.
  auto none = m.ValidateToken(B64Url(Header("none")) + "." + B64Url(payload) + ".");
  EXPECT_FALSE(none);
  // A header without alg, and an HS512 header over an HS256 signature.
  EXPECT_FALSE(m.ValidateToken(Sign(R"({"typ":"JWT"})", payload)));
  EXPECT_FALSE(m.ValidateToken(Sign(Header("HS512"), payload, "HS256")));
  // The right method under another secret.
  auto other = m.ValidateToken(Sign(Header("HS256"), payload, "HS256", "another-secret-another-secret-xx"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "token signature is invalid: signature is invalid");
}

TEST(JWTManager, TimeClaimsWithoutLeeway) {
  auth::JWTManager m(TestConfig());
  // Read once, so that all cases share a reference point. The loop must reach each case before its
  // margin runs out: the tightest is nbf at now + 30, which would become valid after half a
  // minute.
  int64_t now = NowSec();
  struct Case {
    std::string name;
    std::string time_claims;
    bool ok;
    std::string error;
  };
  // The two limits differ at equality: exp equal to the current second is already expired, while
  // nbf equal to it is already valid. When both fail, the messages are joined with the expiry
  // first. A missing or null exp means no limit.
  const Case cases[] = {
      {"exp is the current second", platform::Cat(",\"exp\":", now), false,
       "token has invalid claims: token is expired"},
      {"exp passed", platform::Cat(",\"exp\":", now - 10), false, "token has invalid claims: token is expired"},
      {"exp ahead", platform::Cat(",\"exp\":", now + 60), true, ""},
      {"exp ahead as a fraction", platform::Cat(",\"exp\":", now + 60, ".5"), true, ""},
      {"no exp", "", true, ""},
      {"exp null", ",\"exp\":null", true, ""},
      {"nbf now", platform::Cat(",\"exp\":", now + 60, ",\"nbf\":", now), true, ""},
      {"nbf ahead", platform::Cat(",\"exp\":", now + 60, ",\"nbf\":", now + 30), false,
       "token has invalid claims: token is not valid yet"},
      {"both fail", platform::Cat(",\"exp\":", now - 10, ",\"nbf\":", now + 30), false,
       "token has invalid claims: token is expired, token is not valid yet"},
      {"iat ahead is not examined", platform::Cat(",\"exp\":", now + 60, ",\"iat\":", now + 3600), true, ""},
  };
  for (const auto& tc : cases) {
    auto c = m.ValidateAccessToken(Sign(Header("HS256"), Payload(tc.time_claims)));
    EXPECT_EQ(c.has_value(), tc.ok) << tc.name;
    // Texts are compared only when a refusal was both expected and received. A wrong outcome is
    // already reported by the check above, and error() must not be read from a success.
    if (!c && !tc.ok) {
      EXPECT_EQ(c.error().Text(), tc.error) << tc.name;
    }
  }
}

TEST(JWTManager, RefusesMalformedTokens) {
  auth::JWTManager m(TestConfig());
  auto pair = m.GenerateTokenPair("u1", "p1", "n", "", {}, {});
  ASSERT_TRUE(pair);
  const std::string good = (*pair)->access_token;
  std::string tampered = good;
  // Not the last character: its low bits are padding and may decode alike.
  char& sig_char = tampered[tampered.size() - 5];
  // Picking 'B' when the character is already 'A' guarantees that the text really changes.
  sig_char = sig_char == 'A' ? 'B' : 'A';
  std::string tampered_payload = good;
  size_t dot = good.find('.');
  // The payload starts at dot + 1, so this changes its fifth character, which carries bits of the
  // fourth byte, inside the user_id key. The signature stays as it was for the old text.
  tampered_payload[dot + 5] = tampered_payload[dot + 5] == 'A' ? 'B' : 'A';
  std::string exp = platform::Cat(",\"exp\":", NowSec() + 60);
  struct Case {
    std::string name;
    std::string token;
  };
  // The early cases break the number of parts, the signature or the encoding. From "header not
  // JSON" on, the tokens are properly signed, so the refusal has to come from reading the content.
  // 1e300 is valid JSON but far beyond a 64-bit count of seconds.
  const Case cases[] = {
      {"empty", ""},
      {"one part", "abc"},
      {"two parts", "abc.def"},
      {"four parts", good + ".x"},
      {"tampered signature", tampered},
      {"tampered payload", tampered_payload},
      {"signature removed", good.substr(0, good.rfind('.') + 1)},
      {"padded signature", good + "="},
      {"bad base64 header", "!!!." + good.substr(dot + 1)},
      {"header not JSON", Sign("not json", Payload(exp))},
      {"header an array", Sign("[1]", Payload(exp))},
      {"payload not JSON", Sign(Header("HS256"), "{\"user_id\":")},
      {"payload an array", Sign(Header("HS256"), "[]")},
      {"exp a string", Sign(Header("HS256"), Payload(platform::Cat(",\"exp\":\"", NowSec() + 60, "\"")))},
      {"exp a bool", Sign(Header("HS256"), Payload(",\"exp\":true"))},
      {"exp huge", Sign(Header("HS256"), Payload(",\"exp\":1e300"))},
      {"nbf an object", Sign(Header("HS256"), Payload(exp + ",\"nbf\":{}"))},
      {"user_id a number", Sign(Header("HS256"), R"({"user_id":5,"token_type":"access"})")},
      {"roles a string", Sign(Header("HS256"), R"({"roles":"admin","token_type":"access"})")},
      {"permissions of numbers", Sign(Header("HS256"), R"({"permissions":[1],"token_type":"access"})")},
      {"aud a number", Sign(Header("HS256"), R"({"aud":1,"token_type":"access"})")},
  };
  for (const auto& tc : cases) {
    auto c = m.ValidateToken(tc.token);
    EXPECT_FALSE(c) << tc.name;
    if (!c) {
      EXPECT_FALSE(c.error().Text().empty()) << tc.name;
    }
    // Asking for the time left must refuse the same tokens, or a caller could get a lifetime for a
    // token that does not verify.
    EXPECT_FALSE(m.GetTokenExpiry(tc.token)) << tc.name;
  }
  auto segs = m.ValidateToken("abc");
  ASSERT_FALSE(segs);
  EXPECT_EQ(segs.error().Text(), "token is malformed: token contains an invalid number of segments");
}

// A revocation names a token by its text: no other text may verify as the
// same token, so that the revoked text is the only one that ever did.
TEST(JWTManager, VerifiesOnlyTheOneSpelling) {
  auth::JWTManager m(TestConfig());
  // Every round gives new signatures and so new last characters. "access" and "refresh" also
  // differ by one byte in length, so the two payloads end at different places in a base64 group.
  for (int round = 0; round < 8; ++round) {
    auto pair = m.GenerateTokenPair(platform::Uuid::New().String(), "p1", "budi", "", {}, {});
    ASSERT_TRUE(pair);
    for (const std::string& token : {(*pair)->access_token, (*pair)->refresh_token}) {
      ASSERT_TRUE(m.ValidateToken(token));
      // An HS256 signature has 256 bits, but its 43 characters hold 258. The two spare bits let
      // four different last characters decode to the same bytes, and a lenient decoder would
      // accept them all.
      auto spellings = testsupport::OtherSpellings(token);
      // Three other last characters of the signature, and the other 15 of
      // the payload or header when their length leaves two over.
      ASSERT_GE(spellings.size(), 3u + 9u + 4u);
      for (const auto& sp : spellings) {
        SCOPED_TRACE(sp.name);
        // A spelling equal to the token would rightly verify, and the refusal expected below would
        // then fail for a reason unrelated to the decoder.
        ASSERT_NE(sp.text, token);
        EXPECT_FALSE(m.ValidateToken(sp.text));
        EXPECT_FALSE(m.GetTokenExpiry(sp.text));
      }
    }
  }
  // Lengths that no encoding gives: one character over a multiple of four.
  auto pair = m.GenerateTokenPair("u1", "p1", "n", "", {}, {});
  ASSERT_TRUE(pair);
  EXPECT_FALSE(m.ValidateToken((*pair)->access_token + "A"));
}

// The user_id claim, read before verification, from the one spelling only.
TEST(UnverifiedUserID, ReadsTheClaimWithoutTrustingIt) {
  auth::JWTManager m(TestConfig());
  auto pair = m.GenerateTokenPair("u-42", "p1", "n", "", {}, {});
  ASSERT_TRUE(pair);
  EXPECT_EQ(auth::UnverifiedUserID((*pair)->access_token), "u-42");
  // A signature is not looked at.
  EXPECT_EQ(auth::UnverifiedUserID(Sign(Header("HS256"), Payload(""), "HS256", "another secret")), "u1");
  // Too few parts, a middle part that does not decode, a payload that is no object and a user_id
  // that is not a string give no value. An empty user_id does the same, so a caller need not test
  // for "".
  for (const std::string& bad : {std::string(), std::string("abc"), std::string("a.b"), std::string("a.!!!.c"),
                                 Sign(Header("HS256"), R"({"user_id":5})"), Sign(Header("HS256"), R"({"user_id":""})"),
                                 Sign(Header("HS256"), "[]")})
    EXPECT_EQ(auth::UnverifiedUserID(bad), std::nullopt) << bad;
}

TEST(JWTManager, TokenExpiryIsTheTimeLeft) {
  auth::JWTManager m(TestConfig());
  auto pair = m.GenerateTokenPair("u1", "p1", "n", "", {}, {});
  ASSERT_TRUE(pair);
  auto access_left = m.GetTokenExpiry((*pair)->access_token);
  ASSERT_TRUE(access_left);
  // Five seconds allow for a slow run and for exp being cut to whole seconds. A token issued at
  // 10.7 s gets exp 910 instead of 910.7, so it starts with 899.3 s left and not 900.
  EXPECT_GT(*access_left, 15min - 5s);
  EXPECT_LE(*access_left, 15min);
  auto refresh_left = m.GetTokenExpiry((*pair)->refresh_token);
  ASSERT_TRUE(refresh_left);
  EXPECT_GT(*refresh_left, 7 * 24h - 5s);

  // Verified but without exp: refused rather than "forever" or zero.
  auto no_exp = m.GetTokenExpiry(Sign(Header("HS256"), Payload("")));
  ASSERT_FALSE(no_exp);
  EXPECT_EQ(no_exp.error().Text(), "token has no expiration time");
  EXPECT_FALSE(m.GetTokenExpiry(Sign(Header("HS256"), Payload(platform::Cat(",\"exp\":", NowSec() - 1)))));
}

TEST(JWTManager, TokenPairEncodesWithItsKeys) {
  auth::TokenPair p;
  p.access_token = "a";
  p.refresh_token = "r";
  // The second argument is in nanoseconds: 123400000 prints as .1234 without its trailing zeros,
  // and a time on the whole second prints no fraction at all.
  p.access_token_expires_at = platform::Time::FromUnix(1710491400, 123400000);
  p.refresh_token_expires_at = platform::Time::FromUnix(1710491400);
  p.token_type = "Bearer";
  EXPECT_EQ(platform::json::ToJSON(p),
            R"({"access_token":"a","refresh_token":"r","access_token_expires_at":"2024-03-15T08:30:00.1234Z",)"
            R"("refresh_token_expires_at":"2024-03-15T08:30:00Z","token_type":"Bearer"})");
}

// The one reading of an Authorization header: exactly one blank, the scheme
// in any case before it, the token (maybe empty) after it.
TEST(BearerToken, TheHeaderFormsItTakes) {
  // An empty string and nullopt mean different things here: "Bearer " has the right form with an
  // empty token, while "Bearer" lacks the blank and is no bearer header. "Bearers" and "Beare"
  // show that the scheme must match in its full length.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Bearer abc.def.ghi", "abc.def.ghi"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"bEaReR abc", "abc"},
      {"Bearer ", ""},
      {"Bearer", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"Bearer  abc", std::nullopt},  // two blanks
      {"Bearer abc ", std::nullopt},  // a blank after the token
      {" Bearer abc", std::nullopt},  // a blank before the scheme
      {"Bearer a b", std::nullopt},   // a token with a blank
      {"Bearer\tabc", std::nullopt},  // only a blank separates
      {"Bearerabc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearers abc", std::nullopt},
      {"Beare abc", std::nullopt},
  };
  // The brackets in the message make leading and trailing blanks visible.
  for (const auto& [header, token] : cases) EXPECT_EQ(auth::BearerToken(header), token) << "[" << header << "]";
}

}  // namespace
