/*
 * Splits a form body held in memory into parts without copying their content. The boundary comes
 * from the Content-Type through ParseMediaType, which also reads each part's Content-Disposition.
 * Parse then walks the body with one offset: past the preamble, through a part's headers, to the
 * next delimiter, and round again until the closing line. Scanner recognises the boundary lines
 * and keeps the line end learned from the first one, on which the later searches depend. Malformed
 * framing or headers fail the whole parse, while an unreadable disposition only leaves its part
 * without a name.
 */
#include "platform/multipart.hpp"

#include <map>

#include "platform/http/http.hpp"
#include "platform/percent.hpp"

namespace platform::multipart {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Trims spaces and tabs only, unlike TrimSpace. A stray carriage return in a header value thus
// stays and is refused by ValidFieldValue.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale; the bytes of UTF-8 text pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The separators that end a token. ConsumeValue also uses them to decide which backslashes are
// escapes.
bool IsTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Printable ASCII without the space and the separators; bytes from 0x80 up are never part of a
  // token.
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

// The leading run of token characters and what follows it.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string. A backslash escapes a following special
// character; before anything else it stands for itself (browsers send
// Windows paths unescaped). A line break or a missing closing quote fails.
std::optional<std::pair<std::string, std::string_view>> ConsumeValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    auto [tok, rest] = ConsumeToken(v);
    if (tok.empty()) return std::nullopt;
    return std::make_pair(std::string(tok), rest);
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return std::make_pair(std::move(out), v.substr(i + 1));
    // "a\"b" in quotes gives a"b, while "C:\dir\x.pdf" keeps its backslashes, since d and x are
    // not special. Stepping over the escaped character keeps an escaped quote from closing the
    // string.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  // The text ran out before the closing quote.
  return std::nullopt;
}

// charset'language'percent-encoded text, for UTF-8 and US-ASCII only.
std::optional<std::string> Decode2231(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = Lower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  // The language between the quotes is dropped: utf-8'id'a%20b is decoded from a%20b.
  return PercentDecode(v.substr(q2 + 1));
}

bool CheckMediaType(std::string_view s) {
  auto [type, rest] = ConsumeToken(s);
  if (type.empty()) return false;
  // A type without a slash passes, because dispositions such as form-data are parsed here too.
  // "multipart/" fails for its empty subtype and "a/b/c" for the "/c" left over.
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  auto [sub, tail] = ConsumeToken(rest.substr(1));
  return !sub.empty() && tail.empty();
}

// RFC 5322 header field names are tokens; values may not hold control
// characters other than the tab.
bool ValidFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}
bool ValidFieldValue(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are let through, so a value may hold raw UTF-8.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

std::unexpected<platform::Error> Malformed(std::string_view what) {
  return platform::Fail(platform::Cat("multipart: ", what));
}

// A view of one line starting at pos, its newline included (up to the end
// of the body when there is none).
std::string_view LineAt(std::string_view body, size_t pos) {
  // pos may equal the body's size, which gives an empty view, but must not exceed it, or substr
  // throws.
  size_t end = body.find('\n', pos);
  return end == std::string_view::npos ? body.substr(pos) : body.substr(pos, end + 1 - pos);
}

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Parse sets body and dash before use and clears first once the opening boundary line is found.
// From then on nl no longer changes.
struct Scanner {
  std::string_view body;
  std::string dash;  // "--boundary"
  std::string nl = "\r\n";
  bool first = true;  // no boundary line seen yet

  // "--boundary", blanks, then the line's end.
  bool IsDelimiterLine(std::string_view line) {
    if (line.substr(0, dash.size()) != dash) return false;
    std::string_view rest = SkipBlanks(line.substr(dash.size()));
    // The first boundary line decides whether lines end in LF alone.
    if (first && rest == "\n") nl = "\n";
    // Later delimiter lines must end as the first one did: after a CRLF start, one ending in LF
    // alone is not accepted.
    return rest == nl;
  }
  // "--boundary--", blanks, then the line's end or the body's end.
  bool IsFinalLine(std::string_view line) const {
    if (line.substr(0, dash.size()) != dash) return false;
    std::string_view rest = line.substr(dash.size());
    if (rest.substr(0, 2) != "--") return false;
    rest = SkipBlanks(rest.substr(2));
    // Either line end will do here whatever nl says, as nothing after the closing line is read.
    return rest.empty() || rest == "\r\n" || rest == "\n";
  }
  // True when the text at pos is "--boundary" followed by what may follow a
  // delimiter: a blank, a line end, "--" or the end of the body.
  bool BoundaryAt(size_t pos) const {
    if (body.substr(pos, dash.size()) != dash) return false;
    // What follows the match matters: with the boundary "ab", content holding "--abc" must not end
    // the part.
    size_t after = pos + dash.size();
    if (after == body.size()) return true;
    char c = body[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    return c == '-' && after + 1 < body.size() && body[after + 1] == '-';
  }
  // Where the content starting at from ends: the position of the line end
  // before the next delimiter (or from itself when the delimiter follows
  // directly), and where that delimiter starts.
  std::optional<std::pair<size_t, size_t>> FindDelimiter(size_t from) const {
    // An empty part: the delimiter follows the headers' empty line directly, with no line end of
    // its own before it. Both positions are equal, so the content has length zero.
    if (BoundaryAt(from)) return std::make_pair(from, from);
    // The line end belongs to the delimiter and not to the content, and requiring it keeps
    // "--boundary" in the middle of a line from matching. With content "hello" at 10 and CRLF
    // lines, the result is 15 and 17.
    std::string key = nl + dash;
    size_t at = from;
    while (true) {
      size_t hit = body.find(key, at);
      if (hit == std::string_view::npos) return std::nullopt;
      if (BoundaryAt(hit + nl.size())) return std::make_pair(hit, hit + nl.size());
      // Only a longer word that starts like the boundary was found; the search goes on just behind
      // it.
      at = hit + 1;
    }
  }
};

// The part's header lines up to the empty line; pos moves past it.
platform::Expected<std::vector<std::pair<std::string, std::string>>> ReadHeaders(std::string_view body, size_t& pos) {
  std::vector<std::pair<std::string, std::string>> headers;
  while (true) {
    if (pos >= body.size()) return Malformed("unexpected end of part headers");
    std::string_view line = LineAt(body, pos);
    // A line without its line feed means that the body was cut off. line is not empty here, since
    // pos lies inside the body.
    if (line.back() != '\n') return Malformed("unexpected end of part headers");
    pos += line.size();
    line.remove_suffix(1);
    // Header lines may end in CRLF or LF, independent of the scanner's nl.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // pos has already moved past the empty line and now marks the start of the content.
    if (line.empty()) return headers;
    // A leading blank continues the previous field, so there must be one. "form-data;" followed by
    // a line with an indented name="a" becomes one value with a single space between. A line of
    // blanks alone adds nothing.
    if (line.front() == ' ' || line.front() == '\t') {
      if (headers.empty()) return Malformed("malformed MIME header initial line");
      std::string_view more = TrimBlanks(line);
      if (!ValidFieldValue(more)) return Malformed("malformed MIME header line");
      if (!more.empty()) {
        auto& value = headers.back().second;
        if (!value.empty()) value.push_back(' ');
        value.append(more);
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Malformed("malformed MIME header line");
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    // The name is not trimmed, so "Name : x" is refused for the space before its colon.
    if (!ValidFieldName(name) || !ValidFieldValue(value)) return Malformed("malformed MIME header line");
    headers.emplace_back(std::string(name), std::string(value));
  }
}

// Fills in the part's name and file name. A missing or unparsable disposition is no error and
// leaves both unset.
void ReadDisposition(Part& part) {
  if (!part.HasHeader("Content-Disposition")) return;
  auto mt = ParseMediaType(part.Header("Content-Disposition"));
  if (!mt) return;
  // Taken before the type is checked: a file name counts for any disposition type, the field name
  // only for form-data.
  if (const std::string* f = mt->Param("filename")) part.filename = *f;
  if (mt->type != "form-data") return;
  if (const std::string* n = mt->Param("name")) part.name = *n;
}

}  // namespace

std::string Part::Header(std::string_view field) const {
  for (const auto& [k, v] : headers)
    if (platform::http::IEquals(k, field)) return v;
  return {};
}

bool Part::HasHeader(std::string_view field) const {
  for (const auto& [k, v] : headers)
    if (platform::http::IEquals(k, field)) return true;
  return false;
}

std::string Part::FileName() const {
  // BaseName turns an empty path into ".", which would make IsFile true for a part with an empty
  // file name.
  if (!filename || filename->empty()) return {};
  return BaseName(*filename);
}

const Part* Form::File(std::string_view field) const {
  // The pointer refers into parts and holds only as long as the form lives and that vector is
  // unchanged. A part sent with filename="" is not a file and is found by Value instead.
  for (const auto& p : parts)
    if (p.name == field && p.IsFile()) return &p;
  return nullptr;
}

const Part* Form::Value(std::string_view field) const {
  for (const auto& p : parts)
    if (p.name == field && !p.IsFile()) return &p;
  return nullptr;
}

const std::string* MediaType::Param(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (k == key) return &v;
  return nullptr;
}

std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  mt.type = Lower(TrimSpace(v.substr(0, semi)));
  if (!CheckMediaType(mt.type)) return std::nullopt;
  // The semicolon stays at the front, because each round of the loop below expects to start on
  // one.
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi);

  std::map<std::string, std::string, std::less<>> plain;
  // Parameters named with a star, grouped by the name before the star.
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> starred;
  // The maps sort by name, so the order of first appearance is kept here. Names known only from
  // starred parameters follow the plain ones.
  std::vector<std::string> order;
  while (true) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    if (TrimSpace(v) == ";") break;  // a trailing semicolon
    if (v.front() != ';') return std::nullopt;
    std::string_view rest = TrimLeftSpace(v.substr(1));
    auto [tok, after] = ConsumeToken(rest);
    std::string key = Lower(tok);
    if (key.empty()) return std::nullopt;
    after = TrimLeftSpace(after);
    if (after.empty() || after.front() != '=') return std::nullopt;
    after = TrimLeftSpace(after.substr(1));
    auto value = ConsumeValue(after);
    if (!value) return std::nullopt;
    size_t star = key.find('*');
    // "filename*0*" is filed under "filename" with its full name as the key, so the pieces can be
    // looked up by number below.
    auto& target = star == std::string::npos ? plain : starred[key.substr(0, star)];
    if (auto it = target.find(key); it != target.end()) {
      // The same name twice with the same value is tolerated.
      if (it->second != value->first) return std::nullopt;  // a duplicate name with another value
    } else {
      target.emplace(key, value->first);
      if (star == std::string::npos) order.push_back(key);
    }
    v = value->second;
  }

  for (auto& [base, pieces] : starred) {
    // The single form "filename*" replaces a plain "filename" and makes numbered pieces ignored.
    // If it cannot be decoded, the plain value stands.
    if (auto it = pieces.find(base + "*"); it != pieces.end()) {
      if (auto dec = Decode2231(it->second)) {
        if (plain.find(base) == plain.end()) order.push_back(base);
        plain[base] = *dec;
      }
      continue;
    }
    std::string joined;
    bool valid = false;
    // Joins the numbered pieces from 0 up to the first gap: *0="re" and *1="port.pdf" give
    // "report.pdf", while a *3 without a *2 is ignored.
    for (int n = 0;; ++n) {
      std::string simple = base + "*" + std::to_string(n);
      if (auto p = pieces.find(simple); p != pieces.end()) {
        valid = true;
        joined += p->second;
        continue;
      }
      auto e = pieces.find(simple + "*");
      if (e == pieces.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language; later starred pieces are just
      // percent-encoded. A piece that cannot be decoded adds nothing, and the joining goes on.
      if (n == 0) {
        if (auto dec = Decode2231(e->second)) joined += *dec;
      } else if (auto dec = PercentDecode(e->second)) {
        joined += *dec;
      }
    }
    if (valid) {
      if (plain.find(base) == plain.end()) order.push_back(base);
      plain[base] = joined;
    }
  }
  for (const auto& key : order) mt.params.emplace_back(key, plain[key]);
  return mt;
}

platform::Expected<std::string> FormDataBoundary(std::string_view content_type) {
  if (content_type.empty()) return platform::Fail("request Content-Type isn't multipart/form-data");
  auto mt = ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") return platform::Fail("request Content-Type isn't multipart/form-data");
  const std::string* b = mt->Param("boundary");
  if (!b || b->empty()) return platform::Fail("no multipart boundary param in Content-Type");
  return *b;
}

platform::Expected<Form> Parse(std::string_view body, std::string_view boundary) {
  // An empty boundary would make a plain "--" the delimiter.
  if (boundary.empty()) return platform::Fail("no multipart boundary param in Content-Type");
  Scanner sc;
  sc.body = body;
  sc.dash = "--" + std::string(boundary);

  Form form;
  size_t pos = 0;
  // Skip the preamble up to the first boundary line.
  while (true) {
    if (pos >= body.size()) return Malformed("NextPart: EOF");
    std::string_view line = LineAt(body, pos);
    pos += line.size();
    if (sc.IsDelimiterLine(line)) break;
    if (sc.IsFinalLine(line)) return form;  // a form without parts
  }
  // From here on the kind of line end is settled for the whole body.
  sc.first = false;

  while (true) {
    Part part;
    // Moves pos to the first byte of the part's content.
    auto headers = ReadHeaders(body, pos);
    if (!headers) return std::unexpected(headers.error());
    part.headers = std::move(*headers);
    ReadDisposition(part);

    auto delim = sc.FindDelimiter(pos);
    if (!delim) return Malformed("NextPart: EOF");
    // A view that stops before the line end belonging to the delimiter, so the content does not
    // gain a trailing line break.
    part.data = body.substr(pos, delim->first - pos);
    std::string_view line = LineAt(body, delim->second);
    form.parts.push_back(std::move(part));
    if (sc.IsFinalLine(line)) return form;
    // FindDelimiter looks at only a character or two after the boundary. A line such as
    // "--boundary x" gets this far and fails here, instead of being taken as content.
    if (!sc.IsDelimiterLine(line)) return Malformed("NextPart: unexpected line after boundary");
    pos = delim->second + line.size();
  }
}

platform::Expected<Form> ParseFormData(std::string_view content_type, std::string_view body) {
  auto boundary = FormDataBoundary(content_type);
  if (!boundary) return std::unexpected(boundary.error());
  return Parse(body, *boundary);
}

std::string BaseName(std::string_view path) {
  // Trailing slashes go first, so "a/b/" gives "b". One character is always kept, which is why
  // "///" ends as "/".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace platform::multipart
