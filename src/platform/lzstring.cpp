#include "platform/lzstring.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::lzstring {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-$";

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  t[' '] = t['+'];
  return t;
}
constexpr std::array<int8_t, 256> kValues = MakeTable();

// Reads the stream bit by bit, as the format writes it: six bits per
// character, the highest first. Past the end every bit reads as 0; the
// caller stops at the end.
class Bits {
 public:
  explicit Bits(std::string_view in) : in_(in) {}
  bool Start() { return Load(0); }
  // Reads n bits, the first read the lowest.
  bool Read(int n, uint32_t& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      uint32_t bit = (val_ & position_) ? 1 : 0;
      position_ >>= 1;
      if (position_ == 0) {
        position_ = 32;
        if (!Load(index_++)) return false;
      }
      out |= bit << k;
    }
    return true;
  }
  [[nodiscard]] size_t Index() const { return index_; }

 private:
  bool Load(size_t i) {
    if (i >= in_.size()) {
      val_ = 0;
      return true;
    }
    int8_t v = kValues[static_cast<unsigned char>(in_[i])];
    if (v < 0) return false;
    val_ = static_cast<uint32_t>(v);
    return true;
  }
  std::string_view in_;
  uint32_t val_ = 0;
  uint32_t position_ = 32;
  size_t index_ = 1;
};

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace

Expected<std::string> DecompressFromEncodedURIComponent(std::string_view input, size_t max_units) {
  if (input.empty()) return Fail("empty input");
  Bits bits(input);
  if (!bits.Start()) return Fail("invalid character");
  const size_t length = input.size();

  // Every dictionary entry past the three reserved codes is a piece of the
  // result: a character just appended, or the entry before it and the first
  // character of the one after. So an entry is kept as where it starts in
  // the result and how long it is, and the result is the only copy of the
  // text, whatever the stream makes the entries repeat.
  struct Span {
    size_t at;
    size_t len;
  };
  std::vector<Span> dict(3);
  size_t enlarge_in = 4;
  int num_bits = 3;
  uint32_t v = 0;
  auto bad = [] { return Fail("invalid character"); };

  if (!bits.Read(2, v)) return bad();
  std::u16string result;
  switch (v) {
    case 0:
    case 1: {
      uint32_t ch = 0;
      if (!bits.Read(v == 0 ? 8 : 16, ch)) return bad();
      if (max_units < 1) return Fail("result too long");
      result.push_back(static_cast<char16_t>(ch));
      break;
    }
    case 2:
      return std::string();
    default:
      return Fail("invalid stream");
  }
  dict.push_back({0, 1});
  Span w{0, 1};

  while (true) {
    if (bits.Index() > length) return Fail("stream ends early");
    uint32_t code = 0;
    if (!bits.Read(num_bits, code)) return bad();
    // A literal character: it becomes an entry and is this step's piece.
    std::optional<char16_t> literal;
    switch (code) {
      case 0:
      case 1: {
        uint32_t ch = 0;
        if (!bits.Read(code == 0 ? 8 : 16, ch)) return bad();
        literal = static_cast<char16_t>(ch);
        dict.push_back({result.size(), 1});
        code = static_cast<uint32_t>(dict.size() - 1);
        --enlarge_in;
        break;
      }
      case 2:
        return ToUtf8(result);
      default:
        break;
    }
    if (enlarge_in == 0) {
      enlarge_in = size_t{1} << num_bits;
      ++num_bits;
    }
    const size_t at = result.size();
    if (literal) {
      if (at + 1 > max_units) return Fail("result too long");
      result.push_back(*literal);
    } else if (code < dict.size() && code >= 3) {
      const Span e = dict[code];
      if (at + e.len > max_units) return Fail("result too long");
      result.resize(at + e.len);
      std::copy_n(result.begin() + static_cast<std::ptrdiff_t>(e.at), e.len,
                  result.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (code == dict.size()) {
      // The previous piece and its own first character.
      if (at + w.len + 1 > max_units) return Fail("result too long");
      result.resize(at + w.len + 1);
      std::copy_n(result.begin() + static_cast<std::ptrdiff_t>(w.at), w.len,
                  result.begin() + static_cast<std::ptrdiff_t>(at));
      result[at + w.len] = result[w.at];
    } else {
      return Fail("invalid stream");
    }
    const Span entry{at, result.size() - at};
    // The previous piece and this one's first character: contiguous, as this
    // piece follows it.
    dict.push_back({w.at, w.len + 1});
    --enlarge_in;
    w = entry;
    if (enlarge_in == 0) {
      enlarge_in = size_t{1} << num_bits;
      ++num_bits;
    }
    if (num_bits > 30) return Fail("invalid stream");
  }
}

}  // namespace platform::lzstring
