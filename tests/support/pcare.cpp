/*
 * Loads known-answer vectors from JSON files in the source tree and computes the insurer's side of
 * encryption and signing with OpenSSL. Each vector list is built on its first use and then shared
 * by reference, so an unreadable file throws from the accessor that first needs it. The files hold
 * bytes as hex; they are decoded into plain file structs first, and FromHex then makes the bytes
 * the tests see. The payload and block lists come from one parsed document, while Encrypt and
 * Signature both end in Base64.
 */
#include "support/pcare.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/json/decode.hpp"

namespace testsupport::pcare {

namespace {

struct LzFile {
  std::string compressed;
  std::string utf8_hex;
};
BOOST_DESCRIBE_STRUCT(LzFile, (), (compressed, utf8_hex))

struct PayloadFile {
  std::string name, key_decrypt, response, utf8_hex;
};
BOOST_DESCRIBE_STRUCT(PayloadFile, (), (name, key_decrypt, response, utf8_hex))

struct BlockFile {
  std::string name, key_hex, iv_hex, ciphertext_hex, plain_hex;
};
BOOST_DESCRIBE_STRUCT(BlockFile, (), (name, key_hex, iv_hex, ciphertext_hex, plain_hex))

struct AesFile {
  std::vector<PayloadFile> payloads;
  std::vector<BlockFile> blocks;
};
BOOST_DESCRIBE_STRUCT(AesFile, (), (payloads, blocks))

std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(SOURCE_DIR) + "/tests/data/bpjs/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// When the lambda throws, the static stays uninitialised and the next call reads the file again.
const AesFile& Aes() {
  static const AesFile f = [] {
    auto r = platform::json::Decode<AesFile>(ReadFile("aes_vectors.json"));
    if (!r) throw std::runtime_error("aes_vectors.json: " + r.error().Text());
    return *r;
  }();
  return f;
}

std::string Base64(const std::string& in) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a NUL, which
  // the extra byte makes room for. A 32-byte digest needs 4 * 11 + 1 = 45 bytes; the count
  // returned is 44, so the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string FromHex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time and leaves out an odd last one: "0aff1" gives the two bytes 0a and
  // ff.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

const std::map<std::string, LzVector>& LzVectors() {
  static const std::map<std::string, LzVector> v = [] {
    auto r = platform::json::Decode<std::map<std::string, LzFile>>(ReadFile("lzstring_vectors.json"));
    if (!r) throw std::runtime_error("lzstring_vectors.json: " + r.error().Text());
    std::map<std::string, LzVector> out;
    for (const auto& [name, f] : *r) out[name] = LzVector{f.compressed, FromHex(f.utf8_hex)};
    return out;
  }();
  return v;
}

const std::vector<PayloadVector>& PayloadVectors() {
  static const std::vector<PayloadVector> v = [] {
    std::vector<PayloadVector> out;
    for (const auto& p : Aes().payloads) out.push_back({p.name, p.key_decrypt, p.response, FromHex(p.utf8_hex)});
    return out;
  }();
  return v;
}

const std::vector<BlockVector>& BlockVectors() {
  static const std::vector<BlockVector> v = [] {
    std::vector<BlockVector> out;
    for (const auto& b : Aes().blocks)
      out.push_back({b.name, FromHex(b.key_hex), FromHex(b.iv_hex), FromHex(b.ciphertext_hex), FromHex(b.plain_hex)});
    return out;
  }();
  return v;
}

std::string Encrypt(const std::string& key_text, const std::string& compressed) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  // The digest's 32 bytes are exactly the key length of AES-256, whatever the length of key_text.
  SHA256(reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size(), key);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // Padding adds 1 to 16 bytes, so 32 spare bytes are enough; an input of 16 bytes grows to 32.
  std::string out(compressed.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The digest is passed twice: as the key all 32 bytes are read, as the iv just the first 16.
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, key);
  EVP_EncryptUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(compressed.data()),
                    static_cast<int>(compressed.size()));
  // Writes the padded last block behind what the update wrote. For 20 bytes of input n1 is 16 and
  // n2 is 16.
  EVP_EncryptFinal_ex(ctx.get(), o + n1, &n2);
  out.resize(static_cast<size_t>(n1 + n2));
  return Base64(out);
}

std::string Signature(const std::string& secret, const std::string& cons_id, const std::string& ts) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string msg = cons_id + "&" + ts;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), d, &len);
  // Built with its length, since a digest may hold zero bytes.
  return Base64(std::string(reinterpret_cast<const char*>(d), len));
}

}  // namespace testsupport::pcare
