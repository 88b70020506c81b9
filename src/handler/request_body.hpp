#pragma once
// Reading a JSON request body the way every handler answers it.
#include <optional>

#include "pkg/response/response.hpp"
#include "pkg/validator/validator.hpp"
#include "platform/http/http.hpp"
#include "platform/json/decode.hpp"

namespace handler {

// Decodes the body into T and, when a validator is given, validates it.
// Answers 400 "Invalid request body" or 422 itself and gives nothing then.
template <class T>
std::optional<T> ReadBody(platform::http::ResponseWriter& w, const platform::http::Request& r,
                          const validator::Validator* v) {
  auto req = platform::json::Decode<T>(r.Body());
  if (!req) {
    response::BadRequest(w, "Invalid request body");
    return std::nullopt;
  }
  if (v) {
    if (auto errs = v->Validate(*req); !errs.empty()) {
      response::ValidationError(w, validator::ToResponseErrors(errs));
      return std::nullopt;
    }
  }
  return std::move(*req);
}

}  // namespace handler
