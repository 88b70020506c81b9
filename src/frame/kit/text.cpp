/*
 * Turns a JSON string into a kept text plus a parsed value, and hands the validator the text
 * alone. Both member types go through one decoding routine and differ only in the parser they pass
 * it.
 */
#include "frame/kit/text.hpp"

#include "platform/json/decode.hpp"
#include "platform/validator/validator.hpp"

namespace kit {

namespace {

template <class Self, class Parse>
platform::Expected<void> DecodeText(Self& self, const platform::json::Document& doc, uint32_t at, Parse parse) {
  using platform::json::NodeKind;
  const NodeKind kind = doc.Kind(at);
  if (kind == NodeKind::kNull) return {};
  if (kind != NodeKind::kString) return platform::Fail("cannot unmarshal a non-string into a text member");
  // Null and non-strings have returned by now, so text and value are only ever replaced together.
  self.text.assign(doc.Text(at));
  // A text that does not parse is no decoding error: "abc" for a UUID still succeeds here and
  // stays in text, where the validator's rules can judge it.
  self.value = parse(self.text);
  return {};
}

}  // namespace

validator::View UuidText::ValidationView() const { return validator::View::Text(text); }

platform::Expected<void> UuidText::DecodeJSON(const platform::json::Document& doc, uint32_t at) {
  return DecodeText(*this, doc, at, [](const std::string& t) { return platform::Uuid::Parse(t); });
}

validator::View DateText::ValidationView() const { return validator::View::Text(text); }

platform::Expected<void> DateText::DecodeJSON(const platform::json::Document& doc, uint32_t at) {
  return DecodeText(*this, doc, at, [](const std::string& t) { return platform::Date::Parse(t); });
}

}  // namespace kit
