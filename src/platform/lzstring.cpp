#include "platform/lzstring.hpp"

#include <array>
#include <cstdint>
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

  std::vector<std::u16string> dict(3);
  size_t enlarge_in = 4;
  int num_bits = 3;
  uint32_t v = 0;
  auto bad = [] { return Fail("invalid character"); };

  if (!bits.Read(2, v)) return bad();
  std::u16string c;
  switch (v) {
    case 0:
    case 1: {
      uint32_t ch = 0;
      if (!bits.Read(v == 0 ? 8 : 16, ch)) return bad();
      c = std::u16string(1, static_cast<char16_t>(ch));
      break;
    }
    case 2:
      return std::string();
    default:
      return Fail("invalid stream");
  }
  dict.push_back(c);
  std::u16string w = c;
  std::u16string result = c;

  while (true) {
    if (bits.Index() > length) return Fail("stream ends early");
    uint32_t code = 0;
    if (!bits.Read(num_bits, code)) return bad();
    switch (code) {
      case 0:
      case 1: {
        uint32_t ch = 0;
        if (!bits.Read(code == 0 ? 8 : 16, ch)) return bad();
        dict.emplace_back(1, static_cast<char16_t>(ch));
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
    std::u16string entry;
    if (code < dict.size() && code >= 3) {
      entry = dict[code];
    } else if (code == dict.size()) {
      entry = w + w[0];
    } else {
      return Fail("invalid stream");
    }
    if (result.size() + entry.size() > max_units) return Fail("result too long");
    result += entry;
    dict.push_back(w + entry[0]);
    --enlarge_in;
    w = std::move(entry);
    if (enlarge_in == 0) {
      enlarge_in = size_t{1} << num_bits;
      ++num_bits;
    }
    if (num_bits > 30) return Fail("invalid stream");
  }
}

}  // namespace platform::lzstring
