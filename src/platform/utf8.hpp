#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Length of the well-formed UTF-8 sequence starting at s[0] (of n bytes
// available), or 0 when the bytes there start none.
inline size_t Utf8SeqLen(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && s[k] >= lo && s[k] <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The length of the longest prefix of s made of well-formed UTF-8 sequences
// (and holding no NUL when nul_is_invalid): s.size() when all of s is.
inline size_t ValidUtf8Prefix(std::string_view s, bool nul_is_invalid = false) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    if (b[i] == 0 && nul_is_invalid) break;
    size_t len = b[i] < 0x80 ? 1 : Utf8SeqLen(b + i, s.size() - i);
    if (len == 0) break;
    i += len;
  }
  return i;
}

// Replaces, in text[start..], every byte that starts no well-formed UTF-8
// sequence (and every NUL when nul_is_invalid) with U+FFFD, as the database
// takes text. Text that is already valid is not copied.
inline void ReplaceInvalidUtf8(std::string& text, size_t start = 0, bool nul_is_invalid = false) {
  size_t i = start + ValidUtf8Prefix(std::string_view(text).substr(start), nul_is_invalid);
  if (i == text.size()) return;
  const std::string tail(text, i);
  text.resize(i);
  const auto* b = reinterpret_cast<const unsigned char*>(tail.data());
  for (size_t k = 0; k < tail.size();) {
    size_t len = (b[k] == 0 && nul_is_invalid) ? 0 : Utf8SeqLen(b + k, tail.size() - k);
    if (len == 0) {
      text.append("\xEF\xBF\xBD");
      ++k;
    } else {
      text.append(tail, k, len);
      k += len;
    }
  }
}

// The text as a text column takes it, for what the client sent that is
// stored as given (a header's value, a path): every byte that starts no
// well-formed UTF-8 sequence, and every NUL, becomes U+FFFD. One bad byte
// then can neither fail the statement nor keep its row out of the table.
inline std::string StorableText(std::string s) {
  ReplaceInvalidUtf8(s, 0, /*nul_is_invalid=*/true);
  return s;
}

// True when every byte of s belongs to a well-formed UTF-8 sequence.
inline bool IsValidUtf8(std::string_view s) { return ValidUtf8Prefix(s) == s.size(); }

// s with every byte that starts no well-formed UTF-8 sequence replaced by
// U+FFFD.
inline std::string ToValidUtf8(std::string_view s) {
  std::string out(s);
  ReplaceInvalidUtf8(out);
  return out;
}

}  // namespace platform
