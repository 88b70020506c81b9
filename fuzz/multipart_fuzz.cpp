// multipart/form-data: the first input line is the request's Content-Type,
// the rest is the body. A Content-Type that names no boundary is taken as
// the boundary itself, so both the media type parser and the body parser
// see arbitrary text.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/multipart.hpp"
#include "support/check.hpp"

namespace mp = platform::multipart;

namespace {

bool Within(std::string_view inner, std::string_view outer) {
  if (inner.empty()) return true;
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

void Walk(const mp::Form& form, std::string_view body) {
  for (const mp::Part& p : form.parts) {
    FUZZ_CHECK(Within(p.data, body));
    (void)p.Header("Content-Type");
    if (p.HasHeader("Content-Type")) (void)mp::ParseMediaType(p.Header("Content-Type"));
    std::string file = p.FileName();
    FUZZ_CHECK(p.IsFile() == !file.empty());
    // A stored name keeps only the last path element.
    FUZZ_CHECK(file.empty() || file == "/" || file.find('/') == std::string::npos);
    if (!p.name.empty()) {
      const mp::Part* f = form.File(p.name);
      const mp::Part* v = form.Value(p.name);
      FUZZ_CHECK(f != nullptr || v != nullptr);
      FUZZ_CHECK(!f || f->IsFile());
      FUZZ_CHECK(!v || !v->IsFile());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  std::string_view content_type = fuzz::TakeLine(in);
  // The body ends where the input buffer ends: a read past it is caught.
  const std::string_view body = in;

  if (auto mt = mp::ParseMediaType(content_type)) FUZZ_CHECK(!mt->type.empty());
  auto boundary = mp::FormDataBoundary(content_type);
  if (boundary) {
    FUZZ_CHECK(!boundary->empty());
    auto form = mp::ParseFormData(content_type, body);
    if (form) Walk(*form, body);
  } else {
    auto form = mp::Parse(body, content_type);
    if (form) Walk(*form, body);
  }
  (void)mp::BaseName(content_type);
  return 0;
}
