/*
 * Builds the JSON envelope as text in one buffer and writes it with its status. BeginEnvelope
 * opens the object, AppendMember adds to it, and EndEnvelope closes it and hands the buffer to
 * WriteJSONText. The named error helpers go through the same path and differ only in status,
 * default text and error list.
 */
#include "frame/response/response.hpp"

namespace response {

namespace detail {

// The header is set before WriteHeader, since headers go out with the status. A null out sends no
// body; otherwise the caller's string is moved from and must not be read again.
void WriteJSONText(ResponseWriter& w, int status, std::string* out) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!out) return;
  out->push_back('\n');
  w.WriteOwned(std::move(*out));
}

// Leaves the object open. Since success is written first, AppendMember can start each later member
// with a comma.
void BeginEnvelope(std::string& out, bool success, const std::string& message) {
  out.reserve(256);
  out.append(success ? "{\"success\":true" : "{\"success\":false");
  if (!message.empty()) {
    out.append(",\"message\":");
    platform::json::AppendString(out, message);
  }
}

void EndEnvelope(ResponseWriter& w, int status, std::string& out, const pagination::Meta* meta,
                 const std::vector<ErrorEntry>& errors) {
  if (meta) AppendMember(out, "meta", *meta);
  if (!errors.empty()) AppendMember(out, "errors", errors);
  out.push_back('}');
  WriteJSONText(w, status, &out);
}

namespace {
// For answers without data: the text goes from BeginEnvelope straight to EndEnvelope, so an empty
// message and no errors leave just the success member.
void Envelope(ResponseWriter& w, int status, bool success, const std::string& message,
              const std::vector<ErrorEntry>& errors) {
  std::string out;
  BeginEnvelope(out, success, message);
  EndEnvelope(w, status, out, nullptr, errors);
}
}  // namespace

}  // namespace detail

void Message(ResponseWriter& w, int status, const std::string& message) {
  detail::Envelope(w, status, true, message, {});
}

// A 204 has no body, so a Content-Type set earlier is dropped.
void NoContent(ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.WriteHeader(204);
}

void Err(ResponseWriter& w, int status, const std::string& message, const std::vector<ErrorEntry>& errors) {
  detail::Envelope(w, status, false, message, errors);
}
void BadRequest(ResponseWriter& w, const std::string& message, const std::vector<ErrorEntry>& errors) {
  Err(w, 400, message, errors);
}
void ValidationError(ResponseWriter& w, const std::vector<ErrorEntry>& errors) {
  Err(w, 422, "Validation failed", errors);
}

// An empty message selects def, so callers can pass "" for the standard text.
static void Status(ResponseWriter& w, int status, const std::string& message, const char* def) {
  detail::Envelope(w, status, false, message.empty() ? std::string(def) : message, {});
}
void Unauthorized(ResponseWriter& w, const std::string& m) { Status(w, 401, m, "Unauthorized"); }
void Forbidden(ResponseWriter& w, const std::string& m) { Status(w, 403, m, "Forbidden"); }
void NotFound(ResponseWriter& w, const std::string& m) { Status(w, 404, m, "Resource not found"); }
void TooManyRequests(ResponseWriter& w, const std::string& m) { Status(w, 429, m, "Too many requests"); }
void InternalServerError(ResponseWriter& w, const std::string& m) {
  // data() is read as a C string here, so the constant must be null-terminated.
  Status(w, 500, m, platform::kInternalErrorMessage.data());
}
void UnexpectedError(ResponseWriter& w) {
  detail::Envelope(w, 500, false, std::string(platform::kUnexpectedErrorMessage), {});
}
void ServiceUnavailable(ResponseWriter& w, const std::string& m) { Status(w, 503, m, "Service unavailable"); }

// Retry-After has to be set before Err writes the status. A list in entries replaces the default
// single entry even when it is empty, and then the answer has no errors member.
void HandleError(ResponseWriter& w, const platform::Error& err) {
  if (const AppError* app = err.App()) {
    if (!app->retry_after.empty()) w.Header().Set("Retry-After", app->retry_after);
    if (app->entries) return Err(w, app->status_code, app->message, *app->entries);
    return Err(w, app->status_code, app->message, {{"", app->code, app->message}});
  }
  // Without an application error the client gets the fixed text; nothing of err itself is written
  // to the answer.
  UnexpectedError(w);
}

}  // namespace response
