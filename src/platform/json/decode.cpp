/*
 * Turns a JSON body into a flat tape of nodes and holds the helpers that turn tape entries into
 * typed values. Parse runs the Boost parser over the body, and its events make DocumentBuilder
 * append nodes in document order, with string and number text gathered in one shared buffer.
 * Serialize walks the same tape back into JSON. The detail functions convert number text, match
 * member names and record failures in a DecodeState, from which MakeDecodeError builds the final
 * error once the path is known.
 */
#include "platform/json/decode.hpp"

#include "platform/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/json/writer.hpp"

namespace platform::json {

namespace {

// Deep enough for any request; the parser recurses per level, so the limit
// also bounds the stack a hostile body can take.
constexpr std::size_t kMaxDepth = 1000;

// JSON allows just these four as whitespace; std::isspace would also take vertical tab and form
// feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Names for error messages: true and false are separate kinds on the tape but read as one type,
// bool.
std::string_view KindName(NodeKind k) {
  switch (k) {
    case NodeKind::kNull:
      return "null";
    case NodeKind::kFalse:
    case NodeKind::kTrue:
      return "bool";
    case NodeKind::kNumber:
      return "number";
    case NodeKind::kString:
      return "string";
    case NodeKind::kArray:
      return "array";
    case NodeKind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace

// Parser events to the flat tape of a Document.
struct DocumentBuilder {
  // The largest size_t turns off the parser's own size limits; the body length check in Parse
  // bounds them instead.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using ec_type = boost::json::error_code;

  Document doc;
  std::vector<uint32_t> open;  // nodes of the arrays and objects not yet closed
  size_t part_start = 0;       // text offset of the string or number being read
  bool in_part = false;

  // A starting guess, not a limit: a body of 600 bytes reserves 104 nodes, and both buffers still
  // grow when needed.
  void Reserve(size_t body_size) {
    doc.text_.reserve(body_size);
    doc.nodes_.reserve(body_size / 6 + 4);
  }
  // The parser may deliver one string or number in several pieces. Only the first piece records
  // the start offset; the later ones extend the same text.
  void Part(boost::json::string_view s) {
    if (!in_part) {
      part_start = doc.text_.size();
      in_part = true;
    }
    doc.text_.append(s.data(), s.size());
  }
  // Takes the last piece, which may be the only one, so it goes through Part first to set the
  // start even for an empty string. Repair waits until the text is whole, since a multi-byte
  // character may be split between pieces, and the length is taken after it because a replacement
  // can change the size.
  void Finish(NodeKind kind, boost::json::string_view s, bool text) {
    Part(s);
    in_part = false;
    if (text) ReplaceInvalidUtf8(doc.text_, part_start);  // as the usual decoder does
    doc.nodes_.push_back(
        Node{kind, static_cast<uint32_t>(part_start), static_cast<uint32_t>(doc.text_.size() - part_start)});
  }
  // The node goes in before its children with its end still unknown. Its index is kept, not its
  // address, as nodes_ may reallocate while it is open.
  void Open(NodeKind kind) {
    open.push_back(static_cast<uint32_t>(doc.nodes_.size()));
    doc.nodes_.push_back(Node{kind, 0, 0});
  }
  // Fills in the innermost open node: a becomes the index just past its last descendant, n its
  // count of elements or members. For {"a":[1,2]} the tape has 5 nodes: the object (a=5, n=1), the
  // key, the array (a=5, n=2) and two numbers.
  void Close(std::size_t n) {
    Node& node = doc.nodes_[open.back()];
    open.pop_back();
    node.a = static_cast<uint32_t>(doc.nodes_.size());
    node.n = static_cast<uint32_t>(n);
  }

  // Returning true lets the parser go on; none of these handlers stops it.
  bool on_document_begin(ec_type&) { return true; }
  bool on_document_end(ec_type&) { return true; }
  bool on_array_begin(ec_type&) {
    Open(NodeKind::kArray);
    return true;
  }
  bool on_array_end(std::size_t n, ec_type&) {
    Close(n);
    return true;
  }
  bool on_object_begin(ec_type&) {
    Open(NodeKind::kObject);
    return true;
  }
  bool on_object_end(std::size_t n, ec_type&) {
    Close(n);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, ec_type&) {
    Part(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_type&) {
    Finish(NodeKind::kString, s, true);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_type&) {
    Part(s);
    return true;
  }
  // A key is stored as an ordinary string node right before its value, so readers must tell keys
  // from values by position.
  bool on_key(boost::json::string_view s, std::size_t, ec_type&) {
    Finish(NodeKind::kString, s, true);
    return true;
  }
  bool on_number_part(boost::json::string_view s, ec_type&) {
    Part(s);
    return true;
  }
  // The parser's own double conversion is not always the nearest double, so
  // numbers are kept as text and converted exactly when a member takes them.
  bool on_int64(int64_t, boost::json::string_view s, ec_type&) {
    Finish(NodeKind::kNumber, s, false);
    return true;
  }
  bool on_uint64(uint64_t, boost::json::string_view s, ec_type&) {
    Finish(NodeKind::kNumber, s, false);
    return true;
  }
  bool on_double(double, boost::json::string_view s, ec_type&) {
    Finish(NodeKind::kNumber, s, false);
    return true;
  }
  bool on_bool(bool b, ec_type&) {
    doc.nodes_.push_back(Node{b ? NodeKind::kTrue : NodeKind::kFalse, 0, 0});
    return true;
  }
  bool on_null(ec_type&) {
    doc.nodes_.push_back(Node{NodeKind::kNull, 0, 0});
    return true;
  }
  // Comments are disabled by default in parse_options; the handler interface still requires these
  // two.
  bool on_comment_part(boost::json::string_view, ec_type&) { return true; }
  bool on_comment(boost::json::string_view, ec_type&) { return true; }
};

namespace {

Expected<Document> Parse(std::string_view body, bool whole) {
  // Offsets on the tape are 32-bit.
  if (body.size() >= (static_cast<size_t>(1) << 31)) return Fail("json: body too large");
  // This scan only detects a blank body. The parser gets the body from its first byte, so reported
  // offsets count leading whitespace too.
  size_t p = 0;
  while (p < body.size() && IsSpace(body[p])) ++p;
  if (p == body.size()) return Fail("json: empty body");
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD
  boost::json::basic_parser<DocumentBuilder> parser(opt);
  parser.handler().Reserve(body.size());
  boost::json::error_code ec;
  // The false says no more input follows, so a truncated body is an error here. Data after the
  // first value is not: write_some stops and returns how much it consumed.
  size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec) return Fail(Cat("json: ", ec.message(), " at offset ", static_cast<uint64_t>(used)));
  if (!parser.done()) return Fail("json: unexpected end of input");
  if (whole) {
    while (used < body.size() && IsSpace(body[used])) ++used;
    if (used != body.size()) return Fail(Cat("json: extra data at offset ", static_cast<uint64_t>(used)));
  }
  return std::move(parser.handler().doc);
}

}  // namespace

// Ignores whatever follows the first value: "{} x" is accepted here, while ParseWholeDocument
// reports extra data at offset 3.
Expected<Document> ParseDocument(std::string_view body) { return Parse(body, false); }

Expected<Document> ParseWholeDocument(std::string_view body) { return Parse(body, true); }

// Writes the subtree at node i in one pass over the tape, with an explicit stack instead of
// recursion. Numbers are copied as their original text, so no precision is lost.
std::string Document::Serialize(uint32_t i) const {
  std::string out;
  struct Frame {
    bool object;
    bool first;
    bool want_key;
    // Elements or members whose value has not been started yet.
    uint32_t left;
  };
  std::vector<Frame> stack;
  const uint32_t end = Next(i);
  for (uint32_t k = i; k < end; ++k) {
    const Node& n = nodes_[k];
    if (!stack.empty()) {
      Frame& f = stack.back();
      // A key does not count against left; the value that follows it does.
      if (f.object && f.want_key) {
        if (!f.first) out.push_back(',');
        f.first = false;
        AppendString(out, Text(k));
        out.push_back(':');
        f.want_key = false;
        continue;
      }
      if (f.object) {
        f.want_key = true;
      } else {
        if (!f.first) out.push_back(',');
        f.first = false;
      }
      // Counted before the value is written, because pushing a frame below may reallocate the
      // stack and invalidate f.
      --f.left;
    }
    switch (n.kind) {
      case NodeKind::kNull:
        out.append("null");
        break;
      case NodeKind::kFalse:
        out.append("false");
        break;
      case NodeKind::kTrue:
        out.append("true");
        break;
      case NodeKind::kNumber:
        out.append(Text(k));
        break;
      case NodeKind::kString:
        AppendString(out, Text(k));
        break;
      case NodeKind::kArray:
        out.push_back('[');
        stack.push_back(Frame{false, true, false, n.n});
        break;
      case NodeKind::kObject:
        out.push_back('{');
        stack.push_back(Frame{true, true, true, n.n});
        break;
    }
    // One value can end several levels: in {"a":[1,2]} the 2 closes the array and then the object.
    // An empty container has left at 0 from the start and closes at once.
    while (!stack.empty() && stack.back().left == 0 && (!stack.back().object || stack.back().want_key)) {
      out.push_back(stack.back().object ? '}' : ']');
      stack.pop_back();
    }
  }
  return out;
}

namespace detail {

// The whole text must be consumed, so "1.5" and "1e3" fail. out may be changed even on failure:
// "1.5" leaves 1 in it.
bool ParseInt64(std::string_view text, int64_t& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// from_chars takes no minus sign for unsigned types, so "-1" fails instead of wrapping round.
bool ParseUint64(std::string_view text, uint64_t& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool ParseFloat64(std::string_view text, double& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc() && ptr == text.data() + text.size()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: too large fails, too small rounds towards zero.
  std::string copy(text);
  // from_chars reports both extremes with the same code, and strtod tells them apart: "1e400"
  // gives infinity and fails, "1e-400" gives 0 and passes. It needs the terminated copy.
  double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

// Converts straight to float, as going through double could round twice. "1e39" fails here
// although it fits a double.
bool ParseFloat32(std::string_view text, float& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc() && ptr == text.data() + text.size()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  std::string copy(text);
  float v = std::strtof(copy.c_str(), nullptr);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

// Returns false so that a caller can return the call itself. Only a number's text is quoted, cut
// to 40 characters.
bool TypeMismatch(DecodeState& st, uint32_t i, std::string_view want) {
  NodeKind k = st.doc.Kind(i);
  st.what = Cat("cannot unmarshal ", KindName(k));
  if (k == NodeKind::kNumber) st.what.append(" ").append(st.doc.Text(i).substr(0, 40));
  st.what.append(" into ").append(want);
  return false;
}

bool Invalid(DecodeState& st, std::string what) {
  st.what = std::move(what);
  return false;
}

bool NulInText(DecodeState& st) { return Invalid(st, "NUL character in text"); }

bool NoNulInside(DecodeState& st, uint32_t i) {
  const Document& d = st.doc;
  const uint32_t end = d.Next(i);
  for (uint32_t k = i; k < end; ++k)
    if (d.Kind(k) == NodeKind::kString && d.Text(k).find('\0') != std::string_view::npos) return NulInText(st);
  return true;
}

bool StorableTime(const Time& t) {
  // 10000-01-01T00:00:00Z.
  constexpr int64_t kEndUnixSeconds = 253402300800LL;
  // The upper bound is exclusive: 253402300799, the last second of year 9999, still passes.
  return t.sec >= kZeroUnixSeconds && t.sec < kEndUnixSeconds;
}

// Folds ASCII letters to upper case, plus the two other characters that fold to ASCII ones.
// Remaining bytes are copied unchanged, so accented letters stay case-sensitive.
std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c == 0xC5 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xBF) {
      out.push_back('S');  // U+017F LATIN SMALL LETTER LONG S folds to s
      ++i;
    } else if (c == 0xE2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x84 &&
               static_cast<unsigned char>(name[i + 2]) == 0xAA) {
      out.push_back('K');  // U+212A KELVIN SIGN folds to k
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// names and folded run in parallel, and folded must hold FoldName results. An exact match anywhere
// wins over a folded one: with names "ID" and "id", key "id" gives 1, while "Id" gives 0. No match
// gives -1.
int FindMember(const std::string_view* names, const std::string* folded, size_t count, std::string_view key) {
  for (size_t k = 0; k < count; ++k)
    if (names[k] == key) return static_cast<int>(k);
  std::string f = FoldName(key);
  for (size_t k = 0; k < count; ++k)
    if (folded[k] == f) return static_cast<int>(k);
  return -1;
}

Error MakeDecodeError(DecodeState& st) {
  std::string text = "json: " + st.what;
  if (!st.where.empty()) {
    std::string path;
    // where lists the innermost step first, so it is read backwards: "name", "[2]", "items"
    // becomes items[2].name.
    for (auto it = st.where.rbegin(); it != st.where.rend(); ++it) {
      if (!path.empty() && !it->starts_with("[")) path.push_back('.');
      path.append(*it);
    }
    text.append(" (field ").append(path).append(")");
  }
  return Error(std::move(text));
}

}  // namespace detail

}  // namespace platform::json
