#pragma once
// Generic JSON decoding of described records (BOOST_DESCRIBE_STRUCT), with
// the rules of the usual struct decoding:
//  - only the first JSON value of the body is read; bytes after it are not
//    looked at (an empty body, malformed JSON or a value cut short fail);
//  - object keys name members: an exact match first, then a match ignoring
//    case; unknown keys are skipped; a repeated key is decoded again, in order;
//  - JSON null leaves a plain member as it was, empties a std::optional,
//    a std::vector or std::map, and makes a platform::List null;
//  - a value of the wrong kind (a string for a number, 1.5 or 300 for an
//    int8_t, an unparsable UUID or time) fails the whole decode;
//  - a NUL character (\u0000) in a text member, a map key or anywhere in a
//    RawJson value fails the whole decode: the database cuts text at a NUL
//    (or refuses it in jsonb), so such a value could never be stored as sent;
//  - a time or date outside the years 1 to 9999 (UTC) fails: the database
//    would refuse it.
// The parse itself lives in decode.cpp; this header only walks the parsed
// tape, so it does not pull in Boost.JSON.
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::json {

enum class NodeKind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// One value of a parsed document. A scalar is one node; an array is its node
// followed by its elements; an object is its node followed by, per member, a
// kString node for the key and then the value.
struct Node {
  NodeKind kind = NodeKind::kNull;
  uint32_t a = 0;  // number, string: offset into the text; array, object: index just past the value
  uint32_t n = 0;  // number, string: length in bytes; array: elements; object: members
};

// A parsed JSON value as a flat tape. Strings are unescaped (invalid UTF-8
// replaced by U+FFFD); numbers keep the text they were written with.
class Document {
 public:
  [[nodiscard]] const Node& At(uint32_t i) const { return nodes_[i]; }
  [[nodiscard]] NodeKind Kind(uint32_t i) const { return nodes_[i].kind; }
  // The text of a string or number node.
  [[nodiscard]] std::string_view Text(uint32_t i) const {
    return std::string_view(text_.data() + nodes_[i].a, nodes_[i].n);
  }
  // The index of the value after the one at i (skips a whole array or object).
  [[nodiscard]] uint32_t Next(uint32_t i) const {
    const Node& n = nodes_[i];
    return (n.kind == NodeKind::kArray || n.kind == NodeKind::kObject) ? n.a : i + 1;
  }
  [[nodiscard]] uint32_t Size() const { return static_cast<uint32_t>(nodes_.size()); }
  // Compact JSON text of the value at i: strings written with our escaping,
  // numbers as they were written.
  [[nodiscard]] std::string Serialize(uint32_t i) const;

 private:
  friend struct DocumentBuilder;
  std::vector<Node> nodes_;
  std::string text_;
};

// Parses the first JSON value of body (leading blanks allowed); whatever
// follows that value is not read. Fails on an empty body, malformed JSON or a
// value cut short.
Expected<Document> ParseDocument(std::string_view body);
// As ParseDocument, but the text must be exactly one JSON value: only blanks
// may follow it.
Expected<Document> ParseWholeDocument(std::string_view body);

namespace detail {

using platform::traits::IsList;
using platform::traits::IsOmit;
using platform::traits::IsOptional;
using platform::traits::IsStringMap;
using platform::traits::IsVector;
using platform::traits::Members;

// State of one decode: the document and, after a failure, what went wrong
// and where (innermost path segment first).
struct DecodeState {
  const Document& doc;
  std::string what;
  std::vector<std::string> where;
};

// Integer and float texts of JSON numbers, read as the usual decoder does:
// an integer member takes only an integer literal within its range.
bool ParseInt64(std::string_view text, int64_t& out);
bool ParseUint64(std::string_view text, uint64_t& out);
bool ParseFloat64(std::string_view text, double& out);  // false when out of range
bool ParseFloat32(std::string_view text, float& out);
// Records the failure "cannot unmarshal <kind of node i> into <want>".
bool TypeMismatch(DecodeState& st, uint32_t i, std::string_view want);
bool Invalid(DecodeState& st, std::string what);
// Records the failure for a NUL character in text.
bool NulInText(DecodeState& st);
// True when no string (key or value) of the value at i holds a NUL;
// otherwise records the failure.
bool NoNulInside(DecodeState& st, uint32_t i);
// True when the instant lies in the years 1 to 9999 (UTC).
bool StorableTime(const Time& t);
// Member lookup over a record's member names: exact match, else a match
// ignoring case. -1 when no member is named.
int FindMember(const std::string_view* names, const std::string* folded, size_t count, std::string_view key);
std::string FoldName(std::string_view name);
Error MakeDecodeError(DecodeState& st);

template <class T>
struct MemberTable {
  static constexpr size_t kCount = boost::mp11::mp_size<Members<T>>::value;
  std::array<std::string_view, kCount> names{};
  std::array<std::string, kCount> folded{};
  MemberTable() {
    size_t k = 0;
    boost::mp11::mp_for_each<Members<T>>([&](auto D) {
      names[k] = D.name;
      folded[k] = FoldName(D.name);
      ++k;
    });
  }
};

template <class T>
const MemberTable<T>& MembersOf() {
  static const MemberTable<T> table;
  return table;
}

template <class T>
bool DecodeValue(DecodeState& st, uint32_t i, T& out);

template <class I>
bool DecodeInteger(DecodeState& st, uint32_t i, I& out, std::string_view want) {
  const Document& d = st.doc;
  if (d.Kind(i) == NodeKind::kNull) return true;
  if (d.Kind(i) != NodeKind::kNumber) return TypeMismatch(st, i, want);
  std::string_view text = d.Text(i);
  if constexpr (std::is_signed_v<I>) {
    int64_t v;
    if (!ParseInt64(text, v) || v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<I>::max()))
      return TypeMismatch(st, i, want);
    out = static_cast<I>(v);
  } else {
    uint64_t v;
    if (!ParseUint64(text, v) || v > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      return TypeMismatch(st, i, want);
    out = static_cast<I>(v);
  }
  return true;
}

template <class T>
bool DecodeRecord(DecodeState& st, uint32_t i, T& out) {
  const Document& d = st.doc;
  const Node& node = d.At(i);
  if (node.kind == NodeKind::kNull) return true;
  if (node.kind != NodeKind::kObject) return TypeMismatch(st, i, "object");
  using Ms = Members<T>;
  constexpr size_t kCount = boost::mp11::mp_size<Ms>::value;
  if constexpr (kCount == 0) {
    return true;
  } else {
    const MemberTable<T>& table = MembersOf<T>();
    uint32_t j = i + 1;
    for (uint32_t m = 0; m < node.n; ++m) {
      std::string_view key = d.Text(j);
      uint32_t v = j + 1;
      int idx = FindMember(table.names.data(), table.folded.data(), kCount, key);
      if (idx >= 0) {
        bool ok = boost::mp11::mp_with_index<kCount>(static_cast<size_t>(idx), [&](auto I) {
          using D = boost::mp11::mp_at_c<Ms, decltype(I)::value>;
          return DecodeValue(st, v, out.*D::pointer);
        });
        if (!ok) {
          st.where.emplace_back(table.names[static_cast<size_t>(idx)]);
          return false;
        }
      }
      j = d.Next(v);
    }
    return true;
  }
}

template <class T>
bool DecodeValue(DecodeState& st, uint32_t i, T& out) {
  const Document& d = st.doc;
  const NodeKind kind = d.Kind(i);
  if constexpr (std::is_same_v<T, bool>) {
    if (kind == NodeKind::kTrue || kind == NodeKind::kFalse) {
      out = kind == NodeKind::kTrue;
      return true;
    }
    return kind == NodeKind::kNull || TypeMismatch(st, i, "bool");
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    if (!DecodeInteger(st, i, raw, "integer")) return false;
    if (kind != NodeKind::kNull) out = static_cast<T>(raw);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInteger(st, i, out, std::is_signed_v<T> ? "integer" : "unsigned integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (kind == NodeKind::kNull) return true;
    if (kind != NodeKind::kNumber) return TypeMismatch(st, i, "number");
    if constexpr (std::is_same_v<T, float>) {
      float v;
      if (!ParseFloat32(d.Text(i), v)) return TypeMismatch(st, i, "number");
      out = v;
    } else {
      double v;
      if (!ParseFloat64(d.Text(i), v)) return TypeMismatch(st, i, "number");
      out = static_cast<T>(v);
    }
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kind == NodeKind::kString) {
      if (d.Text(i).find('\0') != std::string_view::npos) return NulInText(st);
      out.assign(d.Text(i));
      return true;
    }
    return kind == NodeKind::kNull || TypeMismatch(st, i, "string");
  } else if constexpr (std::is_same_v<T, Uuid>) {
    if (kind == NodeKind::kNull) return true;
    if (kind != NodeKind::kString) return TypeMismatch(st, i, "UUID");
    auto u = Uuid::Parse(d.Text(i));
    if (!u) return Invalid(st, Cat("invalid UUID \"", d.Text(i), "\""));
    out = *u;
    return true;
  } else if constexpr (std::is_same_v<T, Time>) {
    if (kind == NodeKind::kNull) return true;
    if (kind != NodeKind::kString) return TypeMismatch(st, i, "time");
    auto t = Time::ParseRFC3339(d.Text(i));
    if (!t) return Invalid(st, Cat("cannot parse \"", d.Text(i), "\" as an RFC 3339 time"));
    if (!StorableTime(*t)) return Invalid(st, Cat("time \"", d.Text(i), "\" is outside the years 1 to 9999"));
    out = *t;
    return true;
  } else if constexpr (std::is_same_v<T, Date>) {
    if (kind == NodeKind::kNull) return true;
    if (kind != NodeKind::kString) return TypeMismatch(st, i, "date");
    auto t = Date::Parse(d.Text(i));
    if (!t) return Invalid(st, Cat("cannot parse \"", d.Text(i), "\" as a date (YYYY-MM-DD)"));
    out = *t;
    return true;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (!NoNulInside(st, i)) return false;
    out.text = d.Serialize(i);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (kind == NodeKind::kNull) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return DecodeValue(st, i, *out);
  } else if constexpr (IsOmit<T>::value) {
    return DecodeValue(st, i, out.value);
  } else if constexpr (IsVector<T>::value || IsList<T>::value) {
    if (kind == NodeKind::kNull) {
      out.clear();
      if constexpr (IsList<T>::value) out.is_null = true;
      return true;
    }
    if (kind != NodeKind::kArray) return TypeMismatch(st, i, "array");
    const uint32_t count = d.At(i).n;
    // Elements already there are decoded into, as the usual decoder does.
    out.resize(count);
    if constexpr (IsList<T>::value) out.is_null = false;
    uint32_t e = i + 1;
    for (uint32_t k = 0; k < count; ++k) {
      bool ok;
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        bool b = out[k];
        ok = DecodeValue(st, e, b);
        out[k] = b;
      } else {
        ok = DecodeValue(st, e, out[k]);
      }
      if (!ok) {
        st.where.push_back(Cat("[", static_cast<uint64_t>(k), "]"));
        return false;
      }
      e = d.Next(e);
    }
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (kind == NodeKind::kNull) {
      out.clear();
      return true;
    }
    if (kind != NodeKind::kObject) return TypeMismatch(st, i, "object");
    const uint32_t count = d.At(i).n;
    uint32_t j = i + 1;
    for (uint32_t k = 0; k < count; ++k) {
      if (d.Text(j).find('\0') != std::string_view::npos) return NulInText(st);
      typename T::mapped_type value{};
      if (!DecodeValue(st, j + 1, value)) {
        st.where.push_back(Cat("[", d.Text(j), "]"));
        return false;
      }
      out.insert_or_assign(std::string(d.Text(j)), std::move(value));
      j = d.Next(j + 1);
    }
    return true;
  } else if constexpr (requires(T & t, const Document& doc, uint32_t at) {
                         { t.DecodeJSON(doc, at) } -> std::same_as<Expected<void>>;
                       }) {
    // A type that reads itself from the tape.
    auto r = out.DecodeJSON(d, i);
    if (!r) return Invalid(st, r.error().Text());
    return true;
  } else {
    static_assert(platform::traits::kIsRecord<T>, "decoded type must be a described record or a supported value type");
    return DecodeRecord(st, i, out);
  }
}

}  // namespace detail

// Decodes the value at index i of a parsed document into out.
template <class T>
Expected<void> DecodeNode(const Document& doc, uint32_t i, T& out) {
  detail::DecodeState st{doc, {}, {}};
  if (!detail::DecodeValue(st, i, out)) return std::unexpected(detail::MakeDecodeError(st));
  return {};
}

// Decodes the first JSON value of body into out. On failure out may be
// partly filled.
template <class T>
Expected<void> DecodeInto(T& out, std::string_view body) {
  auto doc = ParseDocument(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return DecodeNode(*doc, 0, out);
}

// A new T decoded from the first JSON value of body.
template <class T>
Expected<T> Decode(std::string_view body) {
  T out{};
  auto r = DecodeInto(out, body);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace platform::json
