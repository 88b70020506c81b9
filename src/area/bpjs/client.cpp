/*
 * Signs a request to the insurer, sends it and turns an encrypted answer back into plain JSON. Do
 * reads the clock once, and MakeAuthHeaders derives the signature headers and the decryption key
 * from that same second, so a key fits only the answer to its own headers. The payload then passes
 * through Base64, AES, unpadding and LZ-string, in that order. When no payload can be decoded the
 * body goes back as received; a failed exchange, or decrypted text that is not JSON, is an error.
 */
#include "area/bpjs/client.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

#include "platform/json/decode.hpp"
#include "platform/json/writer.hpp"
#include "platform/lzstring.hpp"
#include "platform/outbound.hpp"

namespace area::bpjs {

namespace {

// The insurer's envelope, as far as the client reads it.
struct MetaData {
  int64_t code = 0;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(MetaData, (), (code, message))

struct PCareResponse {
  MetaData metaData;  // NOLINT: named as its JSON key
  // Kept as raw text because its kind varies: only a JSON string is tried as an encrypted payload.
  platform::RawJson response;
};
BOOST_DESCRIBE_STRUCT(PCareResponse, (), (metaData, response))

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

namespace crypto {

// Each three bytes become four characters of six bits, and a shorter tail is filled up with "=".
// For "M" (0x4D) v is 0x4D0000, whose top sextets are 19 and 16, which gives "TQ==".
std::string Base64(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts matter where char is signed: a byte from 0x80 up would otherwise extend its sign
    // over the higher bits of v.
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

platform::Expected<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean.push_back(c);
  // Counted after the line breaks are gone, so wrapped text passes; it also keeps clean[i + k]
  // within range below. Empty text passes and decodes to nothing.
  if (clean.size() % 4 != 0) return platform::Fail("illegal base64 data: length");
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = clean[i + k];
      uint32_t d = 0;
      if (c == '=') {
        // Padding only at the end of the last quantum, two at most.
        if (i + 4 != clean.size() || k < 2) return platform::Fail("illegal base64 data: padding");
        ++pad;
      } else {
        // Nothing but "=" may follow a "=": "TQ=A" fails here at its last character.
        if (pad > 0) return platform::Fail("illegal base64 data: padding");
        size_t pos = kBase64.find(c);
        if (pos == std::string_view::npos) return platform::Fail("illegal base64 data: character");
        d = static_cast<uint32_t>(pos);
      }
      // A "=" shifts in six zero bits, so v is a full 24-bit group whatever the padding.
      v = (v << 6) | d;
    }
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    // One "=" leaves two bytes and two leave one: "TQ==" yields just 0x4D.
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

// The result is the 32 raw bytes, not hex, and may contain zero bytes, so its length is passed
// explicitly.
std::string Sha256(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string HmacSha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), d.data(), &len);
  return std::string(reinterpret_cast<const char*>(d.data()), len);
}

platform::Expected<std::string> Pkcs7Unpad(std::string data) {
  // Has to come first, since back() on an empty string is undefined.
  if (data.empty()) return platform::Fail("empty data");
  size_t n = static_cast<unsigned char>(data.back());
  // A block ending in "}" (125) is taken as unpadded and kept whole; one ending in 5 loses its
  // last 5 bytes, and one ending in 0 loses none.
  if (n > 16 || n > data.size()) return data;
  // Cut with erase, not resize: g++ 12 cannot see that the new size is not
  // above the old one and warns of resize's growing branch (-Wstringop-overflow).
  data.erase(data.size() - n);
  return data;
}

platform::Expected<std::string> AesDecryptCBC(std::string_view ciphertext, std::string_view key, std::string_view iv) {
  // OpenSSL receives bare pointers and reads exactly 32 key bytes and 16 iv bytes, so both lengths
  // are settled before the call.
  std::string k = key.size() < 32 ? Sha256(key) : std::string(key.substr(0, 32));
  if (iv.size() < 16) return platform::Fail("iv must be at least 16 bytes");
  iv = iv.substr(0, 16);
  if (ciphertext.size() % 16 != 0) return platform::Fail("ciphertext is not a multiple of block size");
  std::string plain(ciphertext.size(), '\0');
  // Empty ciphertext skips the cipher and then fails in Pkcs7Unpad with "empty data".
  if (!ciphertext.empty()) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int out1 = 0, out2 = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // The chain stops at the first failing step, starting with a context that could not be
    // allocated. OpenSSL's own padding is switched off because its strict check would reject data
    // that Pkcs7Unpad accepts; without it the output is as long as the input, which is how plain
    // is sized.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(k.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &out1, reinterpret_cast<const unsigned char*>(ciphertext.data()),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + out1, &out2) != 1)
      return platform::Fail("aes-256-cbc decryption failed");
    plain.resize(static_cast<size_t>(out1 + out2));
  }
  return Pkcs7Unpad(std::move(plain));
}

platform::Expected<std::string> DecryptResponse(std::string_view encrypted_base64, std::string_view key_decrypt) {
  auto cipher = Base64Decode(encrypted_base64);
  if (!cipher) return platform::Fail(cipher.error().Wrap("base64 decode"));
  // A digest is exactly 32 bytes, so AesDecryptCBC uses it as it is instead of hashing it again.
  std::string digest = Sha256(key_decrypt);
  auto plain = AesDecryptCBC(*cipher, digest, std::string_view(digest).substr(0, 16));
  if (!plain) return platform::Fail(plain.error().Wrap("aes decrypt"));
  // The payload expands to no more than an answer may hold.
  auto text = platform::lzstring::DecompressFromEncodedURIComponent(*plain, platform::outbound::kMaxAnswerBytes);
  if (!text) return platform::Fail(text.error().Wrap("lzstring decompress"));
  return text;
}

}  // namespace crypto

AuthHeaders Client::MakeAuthHeaders(int64_t unix_seconds) const {
  std::string ts = std::to_string(unix_seconds);
  AuthHeaders out;
  // Joined without separators, unlike the signed text below: for ConsID "123" at 1700000000 the
  // signature covers "123&1700000000", while the key is "123", the secret and "1700000000" run
  // together.
  out.key_decrypt = cfg_.ConsID + cfg_.SecretKey + ts;
  std::string signature = crypto::Base64(crypto::HmacSha256(cfg_.SecretKey, cfg_.ConsID + "&" + ts));
  std::string authorization = "Basic " + crypto::Base64(cfg_.Username + ":" + cfg_.Password + ":" + cfg_.AppCode);
  // Names in the canonical form the insurer's other clients send.
  out.headers = {{"Content-Type", "application/json; charset=utf-8"},
                 {"Accept", "application/json"},
                 {"X-Cons-Id", cfg_.ConsID},
                 {"X-Timestamp", ts},
                 {"X-Signature", signature},
                 {"X-Authorization", authorization}};
  // Without a configured user key the header is left out, not sent empty.
  if (!cfg_.UserKey.empty()) out.headers.emplace_back("User_key", cfg_.UserKey);
  return out;
}

platform::Expected<Answer> Client::Do(const platform::Context& ctx, std::string_view method, std::string_view path,
                                      std::string_view body, std::string_view key_decrypt) const {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  AuthHeaders auth = MakeAuthHeaders(now);

  platform::outbound::Request req;
  req.method = std::string(method);
  req.url = platform::Cat(cfg_.BaseURL, "/", cfg_.ServiceName, "/", path);
  // Moves only the headers; auth.key_decrypt is still needed for the answer.
  req.headers = std::move(auth.headers);
  req.body = std::string(body);
  auto res = platform::outbound::Call(ctx, req);
  if (!res) return platform::Fail(res.error().Wrap("bpjs request"));

  Answer out{res->status, std::move(res->body)};
  // Anything but the envelope with a payload string that decodes goes back
  // as it came.
  auto doc = platform::json::ParseWholeDocument(out.body);
  if (!doc || doc->Kind(0) != platform::json::NodeKind::kObject) return out;
  PCareResponse env;
  if (!platform::json::DecodeNode(*doc, 0, env)) return out;
  if (env.response.text.empty()) return out;
  auto payload = platform::json::ParseDocument(env.response.text);
  if (!payload || payload->Kind(0) != platform::json::NodeKind::kString || payload->Text(0).empty()) return out;

  auto plain = crypto::DecryptResponse(payload->Text(0), key_decrypt.empty() ? auth.key_decrypt : key_decrypt);
  // Failed decoding is no error here: a payload string that was never encrypted reaches the caller
  // unchanged, with its HTTP status.
  if (!plain) return out;
  // Checked because the text is spliced in raw below, where anything but one JSON value would
  // break the whole body.
  if (!platform::json::ParseWholeDocument(*plain)) return platform::Fail("bpjs: the decrypted payload is not JSON");

  // Of the received envelope only code and message survive, other members are dropped. Code 200,
  // message "OK" and payload {"a":1} give
  // {"metaData":{"code":200,"message":"OK"},"response":{"a":1}}.
  std::string text = R"({"metaData":{"code":)";
  platform::json::AppendInt(text, env.metaData.code);
  text += R"(,"message":)";
  platform::json::AppendString(text, env.metaData.message);
  text += R"(},"response":)";
  platform::json::AppendRaw(text, *plain);
  text += '}';
  out.body = std::move(text);
  return out;
}

}  // namespace area::bpjs
