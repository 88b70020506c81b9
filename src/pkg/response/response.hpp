#pragma once
// The JSON envelope of every answer and HandleError. The application errors
// are platform's (platform/error.hpp); their names are repeated here for the
// code that still spells them response::.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/pagination/pagination.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/json/encode.hpp"

namespace response {

using platform::AppError;
using platform::http::ResponseWriter;

// The paging numbers of a list answer.
using Meta = pagination::Meta;

struct Error {
  platform::OmitEmpty<std::string> field;
  std::string code;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(Error, (), (field, code, message))

// Writes the status and the value as JSON followed by a newline; the value is
// encoded completely before anything is written.
void WriteJSONText(ResponseWriter& w, int status, const std::string* json_text);

template <class T>
void JSON(ResponseWriter& w, int status, const T& value) {
  std::string text;
  platform::json::Writer jw(text);
  platform::json::Encode(jw, value);
  WriteJSONText(w, status, &text);
}
inline void JSON(ResponseWriter& w, int status) { WriteJSONText(w, status, nullptr); }

// The envelope written directly: success, message (when not empty), data
// (when given), meta (when given), errors (when not empty).
void WriteEnvelope(ResponseWriter& w, int status, bool success, const std::string& message,
                   const std::string* data_json, const Meta* meta, const std::vector<Error>& errors);

template <class T>
std::string DataJSON(const T& data) {
  std::string text;
  platform::json::Writer jw(text);
  platform::json::Encode(jw, data);
  return text;
}

template <class T>
void Success(ResponseWriter& w, int status, const std::string& message, const T& data) {
  std::string d = DataJSON(data);
  WriteEnvelope(w, status, true, message, &d, nullptr, {});
}
template <class T>
void OK(ResponseWriter& w, const std::string& message, const T& data) {
  Success(w, 200, message, data);
}
template <class T>
void Created(ResponseWriter& w, const std::string& message, const T& data) {
  Success(w, 201, message, data);
}
template <class T>
void SuccessWithMeta(ResponseWriter& w, int status, const std::string& message, const T& data, const Meta& meta) {
  std::string d = DataJSON(data);
  WriteEnvelope(w, status, true, message, &d, &meta, {});
}
// Success without data (the data key left out).
void Message(ResponseWriter& w, int status, const std::string& message);

void NoContent(ResponseWriter& w);
void Err(ResponseWriter& w, int status, const std::string& message, const std::vector<Error>& errors);
void BadRequest(ResponseWriter& w, const std::string& message, const std::vector<Error>& errors = {});
void ValidationError(ResponseWriter& w, const std::vector<Error>& errors);
void Unauthorized(ResponseWriter& w, const std::string& message);
void Forbidden(ResponseWriter& w, const std::string& message);
void NotFound(ResponseWriter& w, const std::string& message);
void TooManyRequests(ResponseWriter& w, const std::string& message);
void InternalServerError(ResponseWriter& w, const std::string& message);
void ServiceUnavailable(ResponseWriter& w, const std::string& message);

// Answers the first application error in the chain with its status, or 500
// "An unexpected error occurred".
void HandleError(ResponseWriter& w, const platform::Error& err);

// The application errors under their former names.
using platform::ErrForbidden;
using platform::ErrInternal;
using platform::ErrInvalidCredentials;
using platform::ErrNotFound;
using platform::ErrTokenInvalid;
using platform::ErrUserNotFound;
using platform::NewAppError;
using platform::NewConflictError;
using platform::NewInternalError;
using platform::NewNotFoundError;
using platform::NewValidationError;

}  // namespace response
