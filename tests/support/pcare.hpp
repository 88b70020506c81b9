#pragma once
// What the tests of the insurer client share: the committed known-answer
// vectors (tests/data/bpjs, made by make_vectors.sh from independent
// implementations) and the insurer's side of the payload encryption, for the
// fake insurer.
#include <map>
#include <string>
#include <vector>

namespace testsupport::pcare {

struct LzVector {
  std::string compressed;  // URI-component form
  std::string utf8;        // the text it decompresses to
};
// By name (texts.json, and "long").
const std::map<std::string, LzVector>& LzVectors();

struct PayloadVector {
  std::string name;
  std::string key_decrypt;
  std::string response;  // base64
  std::string utf8;      // the JSON text it decrypts to
};
struct BlockVector {
  std::string name;
  std::string key, iv, ciphertext, plain;  // bytes
};
const std::vector<PayloadVector>& PayloadVectors();
const std::vector<BlockVector>& BlockVectors();

std::string FromHex(const std::string& hex);
// The insurer's encryption: AES-256-CBC with PKCS#7 under SHA-256(key_text),
// the digest's first 16 bytes as iv, in standard base64.
std::string Encrypt(const std::string& key_text, const std::string& compressed);
// The signature the insurer expects: base64(HMAC-SHA256(secret, cons_id & ts)).
std::string Signature(const std::string& secret, const std::string& cons_id, const std::string& ts);

}  // namespace testsupport::pcare
