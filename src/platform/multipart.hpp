#pragma once
// multipart/form-data (RFC 7578) read from a body held in memory. Nothing is
// copied: each part's content is a view into the body, which must outlive
// the parsed form.
//
//   auto form = multipart::ParseFormData(req.Header("Content-Type"), req.Body());
//   if (!form) ...;                        // not multipart, malformed
//   const multipart::Part* f = form->File("file");
//
// Lines may end in CRLF or, when the first boundary line does, in LF alone.
// Text before the first boundary line and after the closing one is ignored.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::multipart {

struct Part {
  // Header fields of the part in their order, names as sent, values trimmed
  // (continuation lines joined with a space).
  std::vector<std::pair<std::string, std::string>> headers;
  // The "name" parameter of a form-data Content-Disposition; empty when the
  // part has none (such parts belong to no field).
  std::string name;
  // The "filename" parameter as sent (filename* decoded when given), absent
  // when the disposition has none.
  std::optional<std::string> filename;
  // The part's content.
  std::string_view data;

  // The first value of a header field (name compared without letter case);
  // empty when absent.
  [[nodiscard]] std::string Header(std::string_view field) const;
  [[nodiscard]] bool HasHeader(std::string_view field) const;
  // The last path element of the file name (a path sent by the client keeps
  // only its base); empty when the part carries no file name.
  [[nodiscard]] std::string FileName() const;
  // True for a file: the part has a non-empty file name.
  [[nodiscard]] bool IsFile() const { return !FileName().empty(); }
};

struct Form {
  std::vector<Part> parts;
  // The first file part of the field, or null.
  [[nodiscard]] const Part* File(std::string_view field) const;
  // The first plain value of the field (a part without a file name), or null.
  [[nodiscard]] const Part* Value(std::string_view field) const;
};

// The boundary of a "multipart/form-data" Content-Type; fails for any other
// media type or without a boundary parameter.
platform::Expected<std::string> FormDataBoundary(std::string_view content_type);

// Splits the body at the boundary; fails on a malformed body (a missing
// closing boundary, a part header line that is not "Name: value").
platform::Expected<Form> Parse(std::string_view body, std::string_view boundary);

// FormDataBoundary followed by Parse.
platform::Expected<Form> ParseFormData(std::string_view content_type, std::string_view body);

// A media type and its parameters as in a Content-Type or Content-Disposition
// value: the type and parameter names lower-cased, quoted values unquoted,
// RFC 2231 "name*=utf-8''..." values decoded into "name". Empty on failure.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  [[nodiscard]] const std::string* Param(std::string_view key) const;
};
std::optional<MediaType> ParseMediaType(std::string_view value);

// The last element of a slash-separated path ("a/b/c.pdf" -> "c.pdf",
// "a/b/" -> "b", "/" -> "/", "" -> ".").
std::string BaseName(std::string_view path);

}  // namespace platform::multipart
