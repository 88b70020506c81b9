/*
 * Turns passwords into Argon2id hash texts that carry their own version, costs and salt, and
 * checks passwords against such texts. Hashing draws a salt, derives a key and joins both into the
 * text; verifying splits the text, refuses excessive costs, derives again with the costs it read
 * and compares the keys. Both paths meet in DeriveKey, which takes one of a process-wide set of
 * slots and blocks the calling thread while it waits and works. The random texts, the digest and
 * the strength rule take no slot. Hashing does not apply the strength rule, so a caller that wants
 * it must run ValidatePasswordStrength first.
 */
#include "platform/auth/password.hpp"

#include "platform/auth/base64.hpp"
#include "platform/fiber.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <semaphore>
#include <thread>
#include <vector>

namespace auth {

namespace {

constexpr uint32_t kArgon2Version = ARGON2_VERSION_13;  // 19

// ---- base64 -----------------------------------------------------------------

using base64::Encode;
using base64::kStdAlphabet;
using base64::kUrlAlphabet;

// Unpadded standard base64.
platform::Expected<std::vector<unsigned char>> DecodeStd(std::string_view in) {
  auto text = base64::Decode(in, kStdAlphabet);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::vector<unsigned char>(text->begin(), text->end());
}

// ---- reading the parameter fields --------------------------------------------

// A small reader for "v=%d" and "m=%d,t=%d,p=%d": literals must match, a
// number may follow blanks, text after the last number is not examined.
class FieldReader {
 public:
  // Keeps a view, not a copy: the text must outlive the reader. The position only moves forward,
  // so calls must follow the order of the fields.
  explicit FieldReader(std::string_view s) : s_(s) {}

  // On a mismatch the characters already matched stay consumed, so a reader is of no further use
  // after a failure; DecodeHash returns at the first one.
  platform::Expected<void> Literal(std::string_view lit) {
    for (char c : lit) {
      if (pos_ >= s_.size()) return platform::Fail("unexpected EOF");
      if (s_[pos_] != c) return platform::Fail("input does not match format");
      ++pos_;
    }
    return {};
  }

  // Takes no sign: "m=-1" fails with "expected integer".
  platform::Expected<uint64_t> Unsigned(uint64_t max) {
    SkipBlanks();
    return Digits(max);
  }

  platform::Expected<int64_t> Signed() {
    SkipBlanks();
    bool negative = false;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) negative = s_[pos_++] == '-';
    // The negative range reaches one further than the positive, so the limit on the magnitude
    // grows by one after a minus sign. A plus sign is accepted too: "v=+19" reads as 19.
    auto mag = Digits(static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0));
    if (!mag) return platform::Fail(mag.error());
    // Negated while still unsigned, where wrapping is defined; negating the lowest int64_t value
    // as a signed number would overflow.
    if (negative) return static_cast<int64_t>(0 - *mag);
    return static_cast<int64_t>(*mag);
  }

 private:
  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }

  platform::Expected<uint64_t> Digits(uint64_t max) {
    if (pos_ >= s_.size()) return platform::Fail("unexpected EOF");
    size_t start = pos_;
    uint64_t v = 0;
    bool overflow = false;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      uint64_t d = static_cast<uint64_t>(s_[pos_] - '0');
      // Tests v * 10 + d > max without computing it. With max 255 and v 25, digit 5 gives (255 -
      // 5) / 10 = 25 and passes, while digit 6 gives 249 / 10 = 24 and overflows. max must be at
      // least 9, or max - d would wrap; the smallest passed here is 255.
      if (v > (max - d) / 10) overflow = true;
      // After an overflow v stands still but the digits are still consumed, so the error can quote
      // the whole number.
      if (!overflow) v = v * 10 + d;
      ++pos_;
    }
    if (pos_ == start) return platform::Fail("expected integer");
    if (overflow) {
      return platform::Fail(platform::Cat("integer overflow on token ", s_.substr(start, pos_ - start)));
    }
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

struct DecodedHash {
  PasswordConfig params;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> key;
};

// Keeps empty parts, so n dollar signs give n + 1 parts and an empty text gives one empty part.
// The parts are views into s and must not outlive it.
std::vector<std::string_view> SplitDollar(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find('$', start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

platform::Expected<DecodedHash> DecodeHash(std::string_view encoded) {
  auto parts = SplitDollar(encoded);
  // A well-formed text starts with a dollar sign, so its five signs give six parts: an empty one,
  // the algorithm, the version, the costs, the salt and the key.
  if (parts.size() != 6 || parts[1] != "argon2id") return platform::Fail(ErrInvalidHash);

  FieldReader version_field(parts[2]);
  if (auto r = version_field.Literal("v="); !r) return platform::Fail(r.error());
  auto version = version_field.Signed();
  if (!version) return platform::Fail(version.error());
  // Checked before the costs are read, so a text of another version is reported as such even if
  // its remaining fields would not parse.
  if (*version != static_cast<int64_t>(kArgon2Version)) return platform::Fail(ErrIncompatibleVersion);

  DecodedHash h;
  FieldReader params(parts[3]);
  if (auto r = params.Literal("m="); !r) return platform::Fail(r.error());
  // Each limit is the largest value of the field that receives the number, so the narrowing casts
  // below lose nothing.
  auto memory = params.Unsigned(std::numeric_limits<uint32_t>::max());
  if (!memory) return platform::Fail(memory.error());
  if (auto r = params.Literal(",t="); !r) return platform::Fail(r.error());
  auto iterations = params.Unsigned(std::numeric_limits<uint32_t>::max());
  if (!iterations) return platform::Fail(iterations.error());
  if (auto r = params.Literal(",p="); !r) return platform::Fail(r.error());
  auto parallelism = params.Unsigned(std::numeric_limits<uint8_t>::max());
  if (!parallelism) return platform::Fail(parallelism.error());
  h.params.Memory = static_cast<uint32_t>(*memory);
  h.params.Iterations = static_cast<uint32_t>(*iterations);
  h.params.Parallelism = static_cast<uint8_t>(*parallelism);

  auto salt = DecodeStd(parts[4]);
  if (!salt) return platform::Fail(salt.error());
  auto key = DecodeStd(parts[5]);
  if (!key) return platform::Fail(key.error());
  h.salt = std::move(*salt);
  h.key = std::move(*key);
  // The text does not state these lengths; they come from the decoded bytes. DeriveKey sizes its
  // output by KeyLength and so yields a key as long as the stored one.
  h.params.SaltLength = static_cast<uint32_t>(h.salt.size());
  h.params.KeyLength = static_cast<uint32_t>(h.key.size());
  return h;
}

// ---- Argon2id ------------------------------------------------------------------

// Each derivation holds Memory KiB for its whole run. At most this many run at
// once; further callers wait their turn, so a burst of logins cannot exhaust
// the machine's memory.
std::counting_semaphore<>& DerivationSlots() {
  // Built once, on first use, and shared by the whole process. hardware_concurrency may return 0
  // when the count is unknown, hence the floor of 2. With 8 hardware threads and the default 64
  // MiB, derivations hold at most 512 MiB together.
  static std::counting_semaphore<> slots(
      static_cast<std::ptrdiff_t>(std::max(2u, std::thread::hardware_concurrency())));
  return slots;
}

// Holds one slot for its lifetime, so every way out of the scope gives it back. Not copyable,
// because a second destructor would release a slot that was never taken and raise the limit for
// good.
class SlotGuard {
 public:
  SlotGuard() {
    // The wait for a slot and the derivation after it both hold the thread.
    platform::fiber::MustNotBlock("a password derivation (its slot's wait and its work block the thread)");
    DerivationSlots().acquire();
  }
  ~SlotGuard() { DerivationSlots().release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

platform::Expected<std::vector<unsigned char>> DeriveKey(std::string_view password,
                                                         const std::vector<unsigned char>& salt,
                                                         const PasswordConfig& p) {
  std::vector<unsigned char> key(p.KeyLength);
  int rc;
  {
    // The inner block ends the guard right after the derivation, so the slot is free before the
    // result is examined.
    SlotGuard slot;
    // Argon2 itself rejects parameters outside its ranges, such as zero iterations, a salt under 8
    // bytes or a key under 4. A stored hash with an empty key therefore ends as an error here and
    // never reaches the comparison, where zero bytes would count as equal.
    rc = argon2id_hash_raw(p.Iterations, p.Memory, p.Parallelism, password.data(), password.size(), salt.data(),
                           salt.size(), key.data(), key.size());
  }
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(key.data(), key.size());
    return platform::Fail(platform::Cat("argon2: ", argon2_error_message(rc)));
  }
  return key;
}

bool IsSpecial(char c) {
  static constexpr std::string_view kSpecial = "!@#$%^&*()_+-=[]{}|;':\",./<>?";
  return kSpecial.find(c) != std::string_view::npos;
}

}  // namespace

platform::Expected<std::string> HashPassword(std::string_view password) {
  return HashPasswordWithConfig(password, PasswordConfig{});
}

platform::Expected<std::string> HashPasswordWithConfig(std::string_view password, const PasswordConfig& config) {
  std::vector<unsigned char> salt(config.SaltLength);
  // An empty salt skips the draw and is then refused by the derivation, not hashed unsalted.
  if (!salt.empty() && RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return platform::Fail("crypto/rand: secure random source failed");
  }
  auto key = DeriveKey(password, salt, config);
  if (!key) return platform::Fail(key.error());
  // Version and costs go into the text, so hashes made earlier remain verifiable after the
  // defaults change. DecodeHash must be able to read exactly this layout.
  std::string out = platform::Cat("$argon2id$v=", kArgon2Version, "$m=", config.Memory, ",t=", config.Iterations,
                                  ",p=", static_cast<unsigned>(config.Parallelism), "$");
  out += Encode(salt.data(), salt.size(), kStdAlphabet);
  out.push_back('$');
  out += Encode(key->data(), key->size(), kStdAlphabet);
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

platform::Expected<bool> VerifyPassword(std::string_view password, std::string_view encoded_hash) {
  auto h = DecodeHash(encoded_hash);
  if (!h) return platform::Fail(h.error());
  const PasswordConfig& p = h->params;
  // Costs no hash of ours carries; deriving them could stall or starve the
  // process, so such a hash counts as unreadable.
  if (p.Memory > kMaxHashMemoryKiB || p.Iterations > kMaxHashIterations || p.Parallelism > kMaxHashParallelism ||
      h->salt.size() > kMaxHashSaltBytes || h->key.size() > kMaxHashKeyBytes) {
    // The bounds are inclusive: t=64 is derived, t=65 is refused. Hashing does not apply them, so
    // a custom config must stay within them for its hashes to verify.
    return platform::Fail(ErrInvalidHash);
  }
  auto derived = DeriveKey(password, h->salt, p);
  if (!derived) return platform::Fail(derived.error());
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of the key matched.
  bool match = derived->size() == h->key.size() && CRYPTO_memcmp(derived->data(), h->key.data(), h->key.size()) == 0;
  OPENSSL_cleanse(derived->data(), derived->size());
  return match;
}

platform::Expected<std::string> GenerateRandomString(size_t length) {
  if (length == 0) return std::string();
  // RAND_bytes takes its count as an int; a larger length would not survive the cast.
  if (length > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return platform::Fail("random string length out of range");
  }
  std::vector<unsigned char> bytes(length);
  if (RAND_bytes(bytes.data(), static_cast<int>(length)) != 1) {
    return platform::Fail("crypto/rand: secure random source failed");
  }
  // The encoding of n bytes has at least n characters before any padding.
  std::string out = Encode(bytes.data(), bytes.size(), kUrlAlphabet);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // Each character carries 6 bits, so the cut drops surplus randomness: 32 bytes encode to 43
  // characters, of which 32 remain, worth 192 bits.
  out.resize(length);
  return out;
}

platform::Expected<std::string> GenerateResetToken() { return GenerateRandomString(32); }

platform::Expected<std::string> GenerateRandomCode(size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    if (RAND_bytes(buf, sizeof buf) != 1) return platform::Fail("crypto/rand: secure random source failed");
    // 252 = 7 * 36: bytes above it are dropped, so every character is equally likely.
    for (unsigned char b : buf) {
      // Byte 251 gives 251 % 36 = 35, the character 9. Byte 252 would give 0 again and make A to D
      // likelier than the rest. Once the code is full the rest of the buffer is skipped; if too
      // many bytes were dropped, the outer loop draws 64 more.
      if (b >= 252 || out.size() == length) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0x4f becomes "4f".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

void VerifyDummyPassword(std::string_view password) {
  // Initialised once, by the first call; concurrent first callers wait for it. A failure is kept
  // as well: the text then stays empty for the life of the process and every call takes the path
  // at the end.
  static const std::string dummy = [] {
    auto secret = GenerateRandomString(32);
    if (!secret) return std::string();
    auto hash = HashPassword(*secret);
    OPENSSL_cleanse(secret->data(), secret->size());
    return hash ? std::move(*hash) : std::string();
  }();
  if (!dummy.empty()) {
    (void)VerifyPassword(password, dummy);
    return;
  }
  // No random source for the dummy: the same derivation, with a zero salt.
  const PasswordConfig defaults;
  auto key = DeriveKey(password, std::vector<unsigned char>(defaults.SaltLength), defaults);
  if (key) OPENSSL_cleanse(key->data(), key->size());
}

platform::Expected<void> ValidatePasswordStrength(std::string_view password) {
  // Counts bytes, not characters: four two-byte characters reach 8.
  if (password.size() < 8) return platform::Fail("password must be at least 8 characters long");
  bool upper = false, lower = false, digit = false, special = false;
  // Every class is ASCII, and bytes of multi-byte UTF-8 characters are never
  // ASCII, so walking the bytes classifies the characters exactly.
  for (char c : password) {
    if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else if (IsSpecial(c)) {
      special = true;
    }
  }
  // Only the first unmet rule is reported, in this order: "password" fails for its upper-case
  // letter, although digit and special character are missing too. Other characters, such as a
  // blank, are allowed but satisfy no class.
  if (!upper) return platform::Fail("password must contain at least one uppercase letter");
  if (!lower) return platform::Fail("password must contain at least one lowercase letter");
  if (!digit) return platform::Fail("password must contain at least one number");
  if (!special) return platform::Fail("password must contain at least one special character");
  return {};
}

}  // namespace auth
