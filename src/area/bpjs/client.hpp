#pragma once
// The client of the national insurer's primary-care web API. Every request is
// signed with the consumer identifier and secret (HMAC-SHA256 over the
// identifier and the timestamp); the answer's payload travels AES-256-CBC
// encrypted under a key derived from the identifier, the secret and the
// timestamp, and LZ-string compressed, and comes back as plain JSON. The
// client holds nothing but its settings.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/config/config.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace area::bpjs {

// The insurer section of the configuration; the client reads all but Enabled.
using Config = config::BPJSPCareConfig;

// An answer of the insurer: its HTTP status and the body, decrypted where
// the payload could be (see Client::Do).
struct Answer {
  long status = 0;
  std::string body;
};

// The headers of one call and the decryption key that goes with them.
struct AuthHeaders {
  std::vector<std::pair<std::string, std::string>> headers;  // names as they travel
  std::string key_decrypt;
};

class Client {
 public:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}

  // Do with GET, no body and the computed key.
  [[nodiscard]] platform::Expected<Answer> Get(const platform::Context& ctx, std::string_view path) const {
    return Do(ctx, "GET", path, {}, {});
  }
  // One exchange with BaseURL/ServiceName/path (path used as given: its
  // values are already escaped). The body is returned as received unless it
  // is the insurer's envelope with a payload string that decrypts and
  // decompresses: then it is {"metaData":{"code":..,"message":..},"response":<payload>}.
  // A payload that decrypts to text that is not JSON fails the call, as does
  // the exchange itself. A non-empty key_decrypt replaces the computed key.
  [[nodiscard]] platform::Expected<Answer> Do(const platform::Context& ctx, std::string_view method,
                                              std::string_view path, std::string_view body,
                                              std::string_view key_decrypt) const;

  // The signature headers for the given Unix time in seconds.
  [[nodiscard]] AuthHeaders MakeAuthHeaders(int64_t unix_seconds) const;

  [[nodiscard]] const Config& Settings() const { return cfg_; }

 private:
  Config cfg_;
};

// The pieces of the answer's decoding, kept apart for their known-answer
// tests.
namespace crypto {
std::string Base64(std::string_view bytes);
// Standard alphabet with "=" padding; line breaks are skipped.
platform::Expected<std::string> Base64Decode(std::string_view text);
std::string Sha256(std::string_view bytes);
std::string HmacSha256(std::string_view key, std::string_view message);
// AES-256-CBC without padding of its own, then the lenient unpadding. A key
// shorter than 32 bytes is replaced by its SHA-256 digest, a longer one cut;
// an iv shorter than 16 bytes fails, a longer one is cut.
platform::Expected<std::string> AesDecryptCBC(std::string_view ciphertext, std::string_view key, std::string_view iv);
// Lenient PKCS#7: empty input fails; a last byte n above 16 or above the
// length keeps everything; otherwise the last n bytes go, whatever they hold.
platform::Expected<std::string> Pkcs7Unpad(std::string data);
// Base64, AES with the SHA-256 of key_decrypt as key (and its first half as
// iv), LZ-string: the payload as JSON text.
platform::Expected<std::string> DecryptResponse(std::string_view encrypted_base64, std::string_view key_decrypt);
}  // namespace crypto

}  // namespace area::bpjs
