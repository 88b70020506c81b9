#pragma once
// Password hashing (Argon2id), the password strength rule and random
// URL-safe texts. Stored hashes read
//   $argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>
// with salt and key in unpadded standard base64.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace auth {

// Argon2id parameters; the defaults are those HashPassword uses.
struct PasswordConfig {
  uint32_t Memory = 64 * 1024;  // KiB
  uint32_t Iterations = 3;
  uint8_t Parallelism = 2;
  uint32_t SaltLength = 16;  // bytes
  uint32_t KeyLength = 32;   // bytes
};

inline const platform::Error ErrInvalidHash{"invalid hash format"};
inline const platform::Error ErrIncompatibleVersion{"incompatible argon2 version"};

// Costs above these bounds are refused when verifying a stored hash, so a
// damaged or planted hash cannot make one login claim gigabytes of memory or
// minutes of work.
inline constexpr uint32_t kMaxHashMemoryKiB = 1024 * 1024;  // 1 GiB
inline constexpr uint32_t kMaxHashIterations = 64;
inline constexpr uint32_t kMaxHashParallelism = 64;
inline constexpr size_t kMaxHashSaltBytes = 1024;
inline constexpr size_t kMaxHashKeyBytes = 1024;

// HashPasswordWithConfig with the defaults.
platform::Expected<std::string> HashPassword(std::string_view password);
// A fresh salt from the secure random source, then Argon2id; the hash text.
platform::Expected<std::string> HashPasswordWithConfig(std::string_view password, const PasswordConfig& config);

// true on a match, false on a mismatch, an error when the hash cannot be read
// or derived (callers treat an error like a mismatch). The parameters are
// those written in the hash.
platform::Expected<bool> VerifyPassword(std::string_view password, std::string_view encoded_hash);

// One verification of the password against a fixed hash, made once (on first
// use) with HashPassword's parameters from a random password; the outcome is
// discarded. For the paths that have no stored hash to check (an unknown
// account) or refuse before checking one, so that they take as long as a
// real check and the answer time does not tell which accounts exist.
void VerifyDummyPassword(std::string_view password);

// length characters of the URL-safe base64 alphabet (A-Z a-z 0-9 - _).
platform::Expected<std::string> GenerateRandomString(size_t length);
// GenerateRandomString(32).
platform::Expected<std::string> GenerateResetToken();
// length characters, each drawn uniformly from A-Z and 0-9 with the secure
// random source (codes a person may type).
platform::Expected<std::string> GenerateRandomCode(size_t length);
// The SHA-256 digest of the text as 64 lower-case hexadecimal characters: the
// form in which secrets handed out (refresh tokens, reset codes) are stored.
std::string Sha256Hex(std::string_view text);

// At least 8 bytes and one each of upper-case, lower-case, digit and special
// character (one of !@#$%^&*()_+-=[]{}|;':",./<>?).
platform::Expected<void> ValidatePasswordStrength(std::string_view password);

}  // namespace auth
