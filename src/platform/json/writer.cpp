/*
 * Appends JSON tokens to a caller's string and rewrites existing JSON text in two ways. AppendRaw
 * parses a text and serializes it with its key order and number spelling kept, while AppendSorted
 * walks the parsed tape through AppendSortedValue to get a form that does not depend on member
 * order or number spelling. Strings in that walk go through AppendString, which relies on Utf8Len
 * to check multi-byte sequences, and numbers go through AppendDouble. The functions share no state
 * beyond the output string they are given.
 */
#include "platform/json/writer.hpp"

#include "platform/json/decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace platform::json {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  // The lead byte gives the length and the first bits of cp; each continuation byte adds six more.
  // For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9. On a 0 return cp may hold a
  // partial value and must not be used.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop so that a sequence cut off at the end of s is not read past.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, such as C0 AF for a slash (cp 0x2F, below 0x80), and values above the
  // Unicode limit. Surrogates are refused next, as they are not valid in UTF-8.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

// Recurses once per nesting level. On false, out keeps what was appended so far, so a caller that
// needs all or nothing must pass a scratch string, as AppendSorted does.
bool AppendSortedValue(std::string& out, const Document& doc, uint32_t i) {
  const Node& n = doc.At(i);
  switch (n.kind) {
    case NodeKind::kNull:
      out.append("null");
      return true;
    case NodeKind::kFalse:
      out.append("false");
      return true;
    case NodeKind::kTrue:
      out.append("true");
      return true;
    case NodeKind::kNumber: {
      // Going through a double makes 1, 1.0 and 1e0 all come out as 1. Integers beyond 2^53 may be
      // rounded: 9007199254740993 becomes 9007199254740992.
      double v = 0;
      if (!detail::ParseFloat64(doc.Text(i), v)) return false;
      AppendDouble(out, v);
      return true;
    }
    case NodeKind::kString:
      AppendString(out, doc.Text(i));
      return true;
    case NodeKind::kArray: {
      out.push_back('[');
      uint32_t k = i + 1;
      for (uint32_t e = 0; e < n.n; ++e) {
        if (e > 0) out.push_back(',');
        if (!AppendSortedValue(out, doc, k)) return false;
        k = doc.Next(k);
      }
      out.push_back(']');
      return true;
    }
    case NodeKind::kObject: {
      // (name, value index) in document order; a stable sort keeps the
      // repeats of a name in order, and the last of them is written.
      std::vector<std::pair<std::string_view, uint32_t>> members;
      members.reserve(n.n);
      uint32_t k = i + 1;
      for (uint32_t m = 0; m < n.n; ++m) {
        // k is the key's node and k + 1 its value; Next on the value jumps over everything nested
        // in it to the following key. The names are views into doc, so nothing is copied.
        members.emplace_back(doc.Text(k), k + 1);
        k = doc.Next(k + 1);
      }
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (size_t m = 0; m < members.size(); ++m) {
        // Equal names are adjacent after the sort, so all but the last are passed over:
        // {"b":1,"a":2,"a":3} gives {"a":3,"b":1}. A skipped value is not visited, so an
        // out-of-range number in it does not cause a failure here.
        if (m + 1 < members.size() && members[m + 1].first == members[m].first) continue;
        // The index cannot tell whether a comma is due, because the member at index 0 may have
        // been skipped as a repeat.
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, members[m].first);
        out.push_back(':');
        if (!AppendSortedValue(out, doc, members[m].second)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Characters written as they are go in runs, one append each.
  auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '<':
          out.append("\\u003c");
          break;
        case '>':
          out.append("\\u003e");
          break;
        case '&':
          out.append("\\u0026");
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Len(s, i, cp);
    if (n == 0) {
      // Only one byte is consumed, so the next byte is tried as a fresh start. A four-byte
      // sequence cut to three bytes therefore gives three replacements.
      out.append("\\ufffd");  // invalid byte
      ++i;
      continue;
    }
    if (cp == 0x2028) {
      out.append("\\u2028");
    } else if (cp == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  // JSON has no spelling for these values.
  if (std::isnan(v) || std::isinf(v)) {
    out.append("null");
    return;
  }
  // Without this case zero would fall below the 1e-6 limit and be written with an exponent. The
  // sign of -0.0 is kept.
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  // The shortest digits that read back exactly, then placed: fixed notation
  // from 1e-6 up to 1e21, exponent notation outside.
  char buf[64];
  // The buffer is ample: the shortest scientific form of a double takes at most 24 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  // The exponent places the point after the first digit: 12500.5 is 1.25005e+04, giving digits
  // 125005 and exp 4.
  int exp = std::stoi(std::string(sci.substr(e_pos + 1)));
  if (neg) out.push_back('-');
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10 && exp > 0) out.push_back('0');  // e+21 style keeps two digits
    out.append(std::to_string(ae));
    return;
  }
  if (exp >= 0) {
    // The integer part has exp + 1 digits. 150000 has digits 15 and exp 5, so four zeros are
    // added; 12500.5 has exp 4, so the point goes after five digits.
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out.append(digits);
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out.append("0.");
    // For 0.00025 (2.5e-04) exp is -4, so three zeros come before the digits 25.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  }
}

void AppendInt(std::string& out, int64_t v) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void AppendRaw(std::string& out, std::string_view json_text) {
  // Compacted with our escaping; numbers stay as they were written.
  auto doc = ParseDocument(json_text);
  // Writing null keeps the surrounding document valid, since a value is expected at this point.
  if (!doc) {
    out.append("null");
    return;
  }
  out.append(doc->Serialize(0));
}

bool AppendSorted(std::string& out, std::string_view json_text) {
  auto doc = ParseWholeDocument(json_text);
  if (!doc) return false;
  // Built apart from out, so a number that fails midway leaves the caller's string untouched.
  std::string text;
  text.reserve(json_text.size());
  if (!AppendSortedValue(text, *doc, 0)) return false;
  out.append(text);
  return true;
}

}  // namespace platform::json
