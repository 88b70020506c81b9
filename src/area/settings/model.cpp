/*
 * Brings a JSON text to its normal form by parsing it into a node document and writing that out
 * again from node 0, the root.
 */
#include "area/settings/model.hpp"

#include "platform/json/decode.hpp"
#include "platform/json/writer.hpp"

namespace area::settings {

platform::Expected<std::string> NormalizeJsonValue(std::string_view json_text) {
  auto doc = platform::json::ParseDocument(json_text);
  if (!doc) return std::unexpected(doc.error());
  std::string out;
  if (!platform::json::AppendSortedValue(out, *doc, 0))
    return platform::Fail("json: number out of the range of a double");
  return out;
}

}  // namespace area::settings
