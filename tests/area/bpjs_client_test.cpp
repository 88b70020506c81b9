// The insurer client: the payload decoding against known answers of
// independent implementations, and whole exchanges with a fake insurer.
#include "area/bpjs/client.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/json/writer.hpp"
#include "support/fake_http.hpp"
#include "support/pcare.hpp"

namespace {

namespace pcare = testsupport::pcare;
using area::bpjs::Client;
using area::bpjs::Config;
using testsupport::FakeReply;
using testsupport::FakeRequest;

// Runs the whole decoding from the response text to the UTF-8 payload with the key stored in each
// vector, so neither a request nor a timestamp is involved.
TEST(BpjsCrypto, DecryptsThePayloadVectors) {
  const auto& vectors = pcare::PayloadVectors();
  // Without a minimum, an empty or shortened vector list would let the loop pass while checking
  // little or nothing.
  ASSERT_GE(vectors.size(), 9u);
  for (const auto& v : vectors) {
    auto got = area::bpjs::crypto::DecryptResponse(v.response, v.key_decrypt);
    // Fatal, because the next line dereferences the result, which holds a value only on success.
    ASSERT_TRUE(got) << v.name << ": " << got.error().Text();
    EXPECT_EQ(*got, v.utf8) << v.name;
  }
}

// Covers the layer below DecryptResponse: known blocks first, then the length rules for iv and
// ciphertext, then the padding removal by itself.
TEST(BpjsCrypto, AesBlocksAndTheLenientUnpadding) {
  for (const auto& v : pcare::BlockVectors()) {
    auto got = area::bpjs::crypto::AesDecryptCBC(v.ciphertext, v.key, v.iv);
    ASSERT_TRUE(got) << v.name << ": " << got.error().Text();
    EXPECT_EQ(*got, v.plain) << v.name;
  }
  const auto& b = pcare::BlockVectors().at(0);
  // One byte under the minimum, with ciphertext and key left valid, so the iv length is the only
  // possible cause of the error.
  auto short_iv = area::bpjs::crypto::AesDecryptCBC(b.ciphertext, b.key, b.iv.substr(0, 15));
  ASSERT_FALSE(short_iv);
  EXPECT_EQ(short_iv.error().Text(), "iv must be at least 16 bytes");
  // Dropping one byte leaves a length one short of a whole number of 16-byte blocks.
  auto odd = area::bpjs::crypto::AesDecryptCBC(b.ciphertext.substr(1), b.key, b.iv);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "ciphertext is not a multiple of block size");
  // Needs its own check and message, since a length of 0 is a multiple of 16 and would pass the
  // block size rule.
  auto empty = area::bpjs::crypto::AesDecryptCBC("", b.key, b.iv);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty data");
  // A longer iv and key are cut to their first 16 and 32 bytes.
  auto longer = area::bpjs::crypto::AesDecryptCBC(b.ciphertext, b.key + "extra", b.iv + "extra");
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, b.plain);
  // A last byte beyond the length keeps everything; one equal to it empties.
  EXPECT_EQ(*area::bpjs::crypto::Pkcs7Unpad("ab\x05"), "ab\x05");
  // The last byte is taken as the number of bytes to drop: here 3 of 3, which leaves nothing.
  EXPECT_EQ(*area::bpjs::crypto::Pkcs7Unpad("ab\x03"), "");
  // Drops 3 of 4 bytes and keeps "a". The dropped "b" and "c" are not equal to 3, so the other
  // padding bytes are not verified.
  EXPECT_EQ(*area::bpjs::crypto::Pkcs7Unpad("abc\x03"), "a");
}

TEST(BpjsCrypto, Base64IsStandardAndPadded) {
  // 13 bytes are four groups of three and one byte over, hence 20 characters ending in two pad
  // signs.
  EXPECT_EQ(area::bpjs::crypto::Base64("user:pass:095"), "dXNlcjpwYXNzOjA5NQ==");
  EXPECT_EQ(*area::bpjs::crypto::Base64Decode("dXNlcjpwYXNzOjA5NQ=="), "user:pass:095");
  // In order: padding missing, a character outside the alphabet, one pad sign too few, a pad sign
  // before a data character, and the URL-safe alphabet. Each must fail and not be repaired.
  for (const char* bad : {"dXNlcjpwYXNzOjA5NQ", "dXNl*jpw", "dXNlcjpwYXNzOjA5NQ=", "dX=l", "-_8="})
    EXPECT_FALSE(area::bpjs::crypto::Base64Decode(bad)) << bad;
}

// A fake insurer whose answer is chosen per test; it encrypts with the key of
// the request's own timestamp.
class BpjsClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kCons = "27952";
  static constexpr const char* kSecret = "rAhs3cR3t";

  // Runs before each test on a new fixture object, so tests may change cfg freely. The base URL is
  // taken from the running fake. UserKey is not set here.
  void SetUp() override {
    cfg.ConsID = kCons;
    cfg.SecretKey = kSecret;
    cfg.Username = "pkm-user";
    cfg.Password = "p@ss";
    cfg.AppCode = "095";
    cfg.BaseURL = fake.BaseURL();
    cfg.ServiceName = "pcare-rest-v3.0";
  }

  // Joins consumer id, secret and timestamp, in that order. The client picks the timestamp, so it
  // has to be read from the request; if the header is absent the key is made without it and no
  // missing element is read.
  static std::string KeyFor(const FakeRequest& r) {
    auto ts = r.Exact("X-Timestamp");
    return std::string(kCons) + kSecret + (ts.empty() ? "" : ts[0]);
  }
  // An envelope with the named vector encrypted under the request's key.
  static std::string Encrypted(const FakeRequest& r, const std::string& vector, const std::string& meta) {
    // Both meta and the encrypted text are pasted in unescaped, so meta must already be valid
    // JSON. An unknown vector name makes at() throw.
    return R"({"metaData":)" + meta + R"(,"response":")" +
           pcare::Encrypt(KeyFor(r), pcare::LzVectors().at(vector).compressed) + R"("})";
  }

  // Builds a client on each call, so a change a test makes to cfg takes effect with its next Get.
  platform::Expected<area::bpjs::Answer> Get(const std::string& path) {
    return Client(cfg).Get(*platform::Context::Background(), path);
  }

  testsupport::FakeHttpServer fake;
  Config cfg;
};

TEST_F(BpjsClientTest, SignsEveryRequest) {
  fake.SetHandler([](const FakeRequest&) { return FakeReply{200, "application/json", "{}", {}}; });
  for (bool with_user_key : {true, false}) {
    // An empty user key means that the header is left out, not sent empty.
    cfg.UserKey = with_user_key ? "uk-123" : "";
    // Makes at(0) below the request of this round and not of the previous one.
    fake.ClearRequests();
    ASSERT_TRUE(Get("kesadaran"));
    auto r = fake.Requests().at(0);
    EXPECT_EQ(r.method, "GET");
    // The target is the service name followed by the path given to Get.
    EXPECT_EQ(r.target, "/pcare-rest-v3.0/kesadaran");
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.Exact("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
    EXPECT_EQ(r.Exact("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.Exact("X-Cons-Id"), std::vector<std::string>{kCons});
    // Fatal, because the first element is read on the next line.
    ASSERT_EQ(r.Exact("X-Timestamp").size(), 1u);
    std::string ts = r.Exact("X-Timestamp")[0];
    EXPECT_FALSE(ts.empty());
    // Digits only and no leading zero: the same text goes into the signature and the decryption
    // key, so its exact form matters.
    EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(ts[0], '0');
    // Recomputed from the timestamp that arrived, so the test does not depend on the clock.
    EXPECT_EQ(r.Exact("X-Signature"), std::vector<std::string>{pcare::Signature(kSecret, kCons, ts)});
    EXPECT_EQ(r.Exact("X-Authorization"), std::vector<std::string>{"Basic cGttLXVzZXI6cEBzczowOTU="});
    if (with_user_key) {
      EXPECT_EQ(r.Exact("User_key"), std::vector<std::string>{"uk-123"});
    } else {
      EXPECT_FALSE(r.Has("user_key"));
    }
  }
}

TEST_F(BpjsClientTest, AnswerModes) {
  struct Case {
    const char* name;
    int status;
    // A function of the request, since an encrypted body can be made only once the request's
    // timestamp is known.
    std::function<std::string(const FakeRequest&)> body;
    bool decrypted;  // else the body comes back byte for byte
    // Used only when decrypted is true; left empty there, it selects the separate comparison at
    // the end of the loop.
    std::string want;
  };
  // The extra member shows that a decrypted answer is rebuilt: the expected text keeps code and
  // message and drops it.
  const std::string meta = R"({"code":200,"message":"OK","extra":1})";
  auto fixed = [](std::string s) { return [s](const FakeRequest&) { return s; }; };
  // The first two cases are decoded. The others come back untouched, either because there is no
  // encrypted text to open or because the envelope or a decoding step does not fit. A newline
  // after the envelope is accepted, while an "x" there is not.
  const std::vector<Case> cases = {
      {"encrypted success", 200, [&](const FakeRequest& r) { return Encrypted(r, "diagnosa", meta) + "\n"; }, true,
       R"({"metaData":{"code":200,"message":"OK"},"response":)" + pcare::LzVectors().at("diagnosa").utf8 + "}"},
      {"emoji and Indonesian text", 200,
       [&](const FakeRequest& r) { return Encrypted(r, "emoji", R"({"code":200,"message":"<ok>"})"); }, true, ""},
      {"plain object", 200, fixed(R"({"metaData":{"code":200,"message":"OK"},"response":{"list":[]}})"), false, ""},
      {"array payload", 200, fixed(R"({"metaData":{"code":200,"message":"OK"},"response":[1,2]})"), false, ""},
      {"empty payload", 200, fixed(R"({"metaData":{"code":200,"message":"OK"},"response":""})"), false, ""},
      {"null payload", 200, fixed(R"({"metaData":{"code":200,"message":"OK"},"response":null})"), false, ""},
      {"no payload", 200, fixed(R"({"metaData":{"code":204,"message":"kosong"}})"), false, ""},
      {"code as text", 200, [&](const FakeRequest& r) { return Encrypted(r, "diagnosa", R"({"code":"200"})"); }, false,
       ""},
      {"message as a number", 200, [&](const FakeRequest& r) { return Encrypted(r, "diagnosa", R"({"message":5})"); },
       false, ""},
      {"not an object", 200, fixed(R"(["a"])"), false, ""},
      {"trailing bytes", 200, [&](const FakeRequest& r) { return Encrypted(r, "diagnosa", meta) + "x"; }, false, ""},
      {"HTML error", 401, fixed("<html><body>401 Unauthorized</body></html>"), false, ""},
      {"HTML 500", 500, fixed("<html>Internal</html>"), false, ""},
      {"bad base64", 200, fixed(R"({"metaData":{"code":200,"message":"OK"},"response":"not*base64!"})"), false, ""},
      {"length not a multiple of 16", 200, fixed(R"({"metaData":{"code":200,"message":"OK"},"response":"QUJDRA=="})"),
       false, ""},
      // Decrypts with the right key to text outside the URI-safe alphabet.
      // (A wrong key is no fixture: its garbage decompresses now and then.)
      {"decompression fails", 200,
       [](const FakeRequest& r) {
         return R"({"metaData":{"code":200,"message":"OK"},"response":")" + pcare::Encrypt(KeyFor(r), "*not*lz*") +
                R"("})";
       },
       false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::string sent;
    fake.SetHandler([&](const FakeRequest& r) {
      std::lock_guard lock(mu);
      // Kept because the body can differ with each request's timestamp, so the comparison needs
      // the bytes that were actually sent.
      sent = tc.body(r);
      return FakeReply{tc.status, "application/json", sent, {}};
    });
    auto got = Get("diagnosa/A00/0/10");
    // A payload that cannot be decoded, or an HTTP status such as 401 or 500, is still an answer
    // and not an error.
    ASSERT_TRUE(got) << got.error().Text();
    // The HTTP status is passed on, not the code in metaData: the case with code 204 still expects
    // 200.
    EXPECT_EQ(got->status, tc.status);
    if (!tc.decrypted) {
      EXPECT_EQ(got->body, sent);
    } else if (!tc.want.empty()) {
      EXPECT_EQ(got->body, tc.want);
    } else {
      // The payload stands as a JSON value, the message with our escaping.
      std::string want = R"({"metaData":{"code":200,"message":"\u003cok\u003e"},"response":)";
      // The expected payload goes through the writer here, while the diagnosa case expects its
      // text unchanged.
      platform::json::AppendRaw(want, pcare::LzVectors().at("emoji").utf8);
      EXPECT_EQ(got->body, want + "}");
    }
  }
}

// Here decryption and decompression succeed and only the resulting text is unusable. That is an
// error, unlike the earlier failures, which hand back the raw body.
TEST_F(BpjsClientTest, PayloadThatIsNotJsonFailsTheCall) {
  fake.SetHandler([](const FakeRequest& r) {
    return FakeReply{200, "application/json", Encrypted(r, "not_json", R"({"code":200,"message":"OK"})"), {}};
  });
  EXPECT_FALSE(Get("kesadaran"));
}

TEST_F(BpjsClientTest, GivenKeyReplacesTheComputedOne) {
  const auto& v = pcare::PayloadVectors().at(0);
  fake.SetHandler([&](const FakeRequest&) {
    return FakeReply{
        200, "application/json", R"({"metaData":{"code":200,"message":"OK"},"response":")" + v.response + "\"}", {}};
  });
  // The vector was encrypted under its own key, which a key made from this request's timestamp
  // would not open, so the call goes through Do, whose last argument takes the key.
  auto got = Client(cfg).Do(*platform::Context::Background(), "GET", "kesadaran", "", v.key_decrypt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, R"({"metaData":{"code":200,"message":"OK"},"response":)" + v.utf8 + "}");
  // The headers still carry the computed signature.
  auto r = fake.Requests().at(0);
  EXPECT_EQ(r.Exact("X-Signature")[0], pcare::Signature(kSecret, kCons, r.Exact("X-Timestamp")[0]));
}

// Errors are for calls that yield no HTTP answer at all. Each step changes only the base URL: a
// port where nothing is expected to listen, a refused scheme and host, and no URL.
TEST_F(BpjsClientTest, TransportFailuresAreErrors) {
  cfg.BaseURL = "http://127.0.0.1:1";
  EXPECT_FALSE(Get("kesadaran"));
  cfg.BaseURL = "http://insurer.example";  // plain http beyond loopback
  EXPECT_FALSE(Get("kesadaran"));
  cfg.BaseURL = "";
  EXPECT_FALSE(Get("kesadaran"));
}

}  // namespace
