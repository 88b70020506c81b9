#pragma once
// The JSON envelope of every answer and HandleError, which answers a failure
// by its application error (platform/error.hpp).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/pagination/pagination.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/json/encode.hpp"

namespace response {

using platform::AppError;
using platform::ErrorEntry;
using platform::http::ResponseWriter;

// The paging numbers of a list answer.
using Meta = pagination::Meta;

namespace detail {
// Writes the status and, when given, the JSON text in out followed by a
// newline (appended to out, which is handed over).
void WriteJSONText(ResponseWriter& w, int status, std::string* out);
// Starts an envelope in out: success and message (when not empty).
void BeginEnvelope(std::string& out, bool success, const std::string& message);
// Appends `"key":` and the value, encoded in place.
template <class T>
void AppendMember(std::string& out, std::string_view key, const T& value) {
  out.push_back(',');
  platform::json::AppendString(out, key);
  out.push_back(':');
  platform::json::Writer jw(out);
  platform::json::Encode(jw, value);
}
// Ends the envelope in out (meta when given, errors when not empty) and
// writes it.
void EndEnvelope(ResponseWriter& w, int status, std::string& out, const pagination::Meta* meta,
                 const std::vector<ErrorEntry>& errors);
}  // namespace detail

// Writes the status and the value as JSON followed by a newline; the value is
// encoded completely, into the buffer that is written, before anything is
// written.
template <class T>
void JSON(ResponseWriter& w, int status, const T& value) {
  std::string text = platform::json::ToJSON(value);
  detail::WriteJSONText(w, status, &text);
}
inline void JSON(ResponseWriter& w, int status) { detail::WriteJSONText(w, status, nullptr); }

// The envelope, encoded once into the buffer that is written: success,
// message (when not empty), data, meta (when given).
template <class T>
void Success(ResponseWriter& w, int status, const std::string& message, const T& data) {
  std::string out;
  detail::BeginEnvelope(out, true, message);
  detail::AppendMember(out, "data", data);
  detail::EndEnvelope(w, status, out, nullptr, {});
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
  std::string out;
  detail::BeginEnvelope(out, true, message);
  detail::AppendMember(out, "data", data);
  detail::EndEnvelope(w, status, out, &meta, {});
}
// Success without data (the data key left out).
void Message(ResponseWriter& w, int status, const std::string& message);

void NoContent(ResponseWriter& w);
void Err(ResponseWriter& w, int status, const std::string& message, const std::vector<ErrorEntry>& errors);
void BadRequest(ResponseWriter& w, const std::string& message, const std::vector<ErrorEntry>& errors = {});
void ValidationError(ResponseWriter& w, const std::vector<ErrorEntry>& errors);
void Unauthorized(ResponseWriter& w, const std::string& message);
void Forbidden(ResponseWriter& w, const std::string& message);
void NotFound(ResponseWriter& w, const std::string& message);
void TooManyRequests(ResponseWriter& w, const std::string& message);
void InternalServerError(ResponseWriter& w, const std::string& message);
// 500 "An unexpected error occurred" without an error list: the answer of a
// failure that carries no application error.
void UnexpectedError(ResponseWriter& w);
void ServiceUnavailable(ResponseWriter& w, const std::string& message);

// Answers the first application error in the chain with its status and its
// error list (one entry of its code and message unless it lists its own), or
// UnexpectedError.
void HandleError(ResponseWriter& w, const platform::Error& err);

}  // namespace response
