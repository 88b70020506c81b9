/*
 * Turns a JSON text into one normal spelling, so that values differing only in spacing, key order,
 * repeated keys or number notation come out alike. NormalizeJsonValue parses the text into a flat
 * node table, and WriteNormal walks it recursively from node 0, appending to one shared string. A
 * false from any depth stops the walk, and the half-written string is thrown away.
 */
#include "model/setting.hpp"

#include <algorithm>
#include <vector>

#include "platform/json/decode.hpp"
#include "platform/json/writer.hpp"

namespace model {

namespace {

using platform::json::Document;
using platform::json::NodeKind;

// Writes the value at node i in normal form; false on a number out of range.
bool WriteNormal(const Document& doc, uint32_t i, std::string& out) {
  switch (doc.Kind(i)) {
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
      double v = 0;
      if (!platform::json::detail::ParseFloat64(doc.Text(i), v)) return false;
      platform::json::AppendDouble(out, v);
      return true;
    }
    case NodeKind::kString:
      platform::json::AppendString(out, doc.Text(i));
      return true;
    case NodeKind::kArray: {
      out.push_back('[');
      const uint32_t count = doc.At(i).n;
      // A container's first child sits right after it at i + 1, and Next steps over a child with
      // everything nested in it.
      uint32_t e = i + 1;
      for (uint32_t k = 0; k < count; ++k) {
        if (k > 0) out.push_back(',');
        if (!WriteNormal(doc, e, out)) return false;
        e = doc.Next(e);
      }
      out.push_back(']');
      return true;
    }
    case NodeKind::kObject: {
      struct Member {
        std::string_view key;
        uint32_t value;
        uint32_t order;
      };
      std::vector<Member> members;
      const uint32_t count = doc.At(i).n;
      members.reserve(count);
      uint32_t j = i + 1;
      for (uint32_t k = 0; k < count; ++k) {
        // A member is a key node at j followed by its value at j + 1.
        members.push_back({doc.Text(j), j + 1, k});
        j = doc.Next(j + 1);
      }
      // Ascending keys; of a repeated key the last one written wins.
      std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.order > b.order;
      });
      out.push_back('{');
      bool first = true;
      std::string_view previous;
      for (const auto& m : members) {
        // {"b":null,"a":true,"a":false} sorts to a (order 2), a (order 1), b and gives
        // {"a":false,"b":null}. A skipped duplicate's value is not visited, so a bad number there
        // raises no error.
        if (!first && m.key == previous) continue;
        if (!first) out.push_back(',');
        first = false;
        previous = m.key;
        platform::json::AppendString(out, m.key);
        out.push_back(':');
        if (!WriteNormal(doc, m.value, out)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

platform::Expected<std::string> NormalizeJsonValue(std::string_view json_text) {
  auto doc = platform::json::ParseDocument(json_text);
  if (!doc) return std::unexpected(doc.error());
  std::string out;
  if (!WriteNormal(*doc, 0, out)) return platform::Fail("json: number out of the range of a double");
  return out;
}

}  // namespace model
