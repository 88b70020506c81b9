/*
 * Draws a code from 36 characters, one random byte at a time; a refused byte is drawn again, and a
 * failing source ends the call with an error instead of a short code.
 */
#include "pkg/utils/generator.hpp"

#include <openssl/rand.h>

namespace utils {

platform::Expected<std::string> GenerateRandomCode(size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    unsigned char b;
    if (RAND_bytes(&b, 1) != 1) return platform::Fail("crypto/rand: random source failed");
    if (b >= 252) continue;  // 252 = 7 * 36: reject to keep the draw uniform
    out.push_back(kAlphabet[b % 36]);
  }
  return out;
}

}  // namespace utils
