#pragma once
// Unpadded base64, shared by the token manager and the password hash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace auth::base64 {

inline constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Unpadded base64 with the given alphabet.
inline std::string Encode(const unsigned char* p, size_t n, const char* alphabet) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

// The value of c in the given alphabet, -1 when it has none.
inline int Value(char c, const char* alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == alphabet[62]) return 62;
  if (c == alphabet[63]) return 63;
  return -1;
}

// Unpadded base64 with the given alphabet; line breaks are skipped and
// unused trailing bits are not examined, as common decoders do.
inline platform::Expected<std::string> Decode(std::string_view in, const char* alphabet) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int n = 0;
  size_t last = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    int v = Value(c, alphabet);
    if (v < 0) return platform::Fail(platform::Cat("illegal base64 data at input byte ", i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    last = i;
    if (++n == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      n = 0;
    }
  }
  if (n == 1) return platform::Fail(platform::Cat("illegal base64 data at input byte ", last));
  if (n == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  } else if (n == 3) {
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  return out;
}

// The one spelling Encode gives, and nothing else: no line break, padding or
// other character, a length that is never one more than a multiple of four,
// and the unused low bits of the last character zero. Two texts that decode
// to the same bytes are therefore the same text.
inline platform::Expected<std::string> DecodeCanonical(std::string_view in, const char* alphabet) {
  for (size_t i = 0; i < in.size(); ++i)
    if (Value(in[i], alphabet) < 0) return platform::Fail(platform::Cat("illegal base64 data at input byte ", i));
  auto out = Decode(in, alphabet);
  if (!out) return out;
  const size_t rest = in.size() % 4;
  if (rest != 0) {
    // Two characters carry 8 bits of 12, three carry 16 of 18.
    const int unused = Value(in.back(), alphabet) & (rest == 2 ? 0x0F : 0x03);
    if (unused != 0) return platform::Fail(platform::Cat("illegal base64 data at input byte ", in.size() - 1));
  }
  return out;
}

}  // namespace auth::base64
