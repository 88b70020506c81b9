#pragma once
// The JSON envelope of every answer, the application errors and HandleError.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/json/encode.hpp"

namespace response {

using platform::AppError;
using platform::http::ResponseWriter;

struct Meta {
  int64_t page = 0;
  int64_t per_page = 0;
  int64_t total = 0;
  int64_t total_pages = 0;
};
BOOST_DESCRIBE_STRUCT(Meta, (), (page, per_page, total, total_pages))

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

// Builders.
std::shared_ptr<const AppError> NewAppError(std::string code, std::string message, int status,
                                            std::optional<platform::Error> cause = std::nullopt);
std::shared_ptr<const AppError> NewNotFoundError(const std::string& resource);
std::shared_ptr<const AppError> NewConflictError(std::string message);
std::shared_ptr<const AppError> NewValidationError(std::string message);
std::shared_ptr<const AppError> NewInternalError(platform::Error cause);

// The predefined errors, shared and never modified.
extern const std::shared_ptr<const AppError> ErrForbidden;
extern const std::shared_ptr<const AppError> ErrNotFound;
extern const std::shared_ptr<const AppError> ErrInternal;
extern const std::shared_ptr<const AppError> ErrInvalidCredentials;
extern const std::shared_ptr<const AppError> ErrTokenInvalid;
extern const std::shared_ptr<const AppError> ErrUserNotFound;

}  // namespace response
