/*
 * Builds JSON answers and sends them in the order headers, status, body. The error helpers and
 * Message go through WriteEnvelope, which joins the whole text in memory before WriteJSONText
 * touches the writer; NoContent bypasses both. HandleError turns a platform error into one of
 * these answers.
 */
#include "pkg/response/response.hpp"

namespace response {

void WriteJSONText(ResponseWriter& w, int status, const std::string* json_text) {
  // Set before WriteHeader, because a header changed after the status has gone out may no longer
  // reach the client. With a null json_text the answer ends at the status.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!json_text) return;
  std::string body;
  body.reserve(json_text->size() + 1);
  body.append(*json_text).push_back('\n');
  w.Write(body);
}

void WriteEnvelope(ResponseWriter& w, int status, bool success, const std::string& message,
                   const std::string* data_json, const Meta* meta, const std::vector<Error>& errors) {
  std::string out;
  out.reserve(64 + (data_json ? data_json->size() : 0));
  out.append(success ? "{\"success\":true" : "{\"success\":false");
  if (!message.empty()) {
    out.append(",\"message\":");
    platform::json::AppendString(out, message);
  }
  if (data_json) {
    out.append(",\"data\":");
    // The text goes in as it stands, so the caller must pass finished JSON; an empty string would
    // leave the key without a value.
    out.append(*data_json);
  }
  if (meta) {
    out.append(",\"meta\":");
    out.append(DataJSON(*meta));
  }
  if (!errors.empty()) {
    out.append(",\"errors\":");
    out.append(DataJSON(errors));
  }
  out.push_back('}');
  WriteJSONText(w, status, &out);
}

void Message(ResponseWriter& w, int status, const std::string& message) {
  WriteEnvelope(w, status, true, message, nullptr, nullptr, {});
}

void NoContent(ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.WriteHeader(204);
}

void Err(ResponseWriter& w, int status, const std::string& message, const std::vector<Error>& errors) {
  WriteEnvelope(w, status, false, message, nullptr, nullptr, errors);
}
void BadRequest(ResponseWriter& w, const std::string& message, const std::vector<Error>& errors) {
  Err(w, 400, message, errors);
}
void ValidationError(ResponseWriter& w, const std::vector<Error>& errors) {
  Err(w, 422, "Validation failed", errors);
}

// An empty message falls back to def, so these answers carry a message whatever the caller passes.
static void Status(ResponseWriter& w, int status, const std::string& message, const char* def) {
  WriteEnvelope(w, status, false, message.empty() ? std::string(def) : message, nullptr, nullptr, {});
}
void Unauthorized(ResponseWriter& w, const std::string& m) { Status(w, 401, m, "Unauthorized"); }
void Forbidden(ResponseWriter& w, const std::string& m) { Status(w, 403, m, "Forbidden"); }
void NotFound(ResponseWriter& w, const std::string& m) { Status(w, 404, m, "Resource not found"); }
void TooManyRequests(ResponseWriter& w, const std::string& m) { Status(w, 429, m, "Too many requests"); }
void InternalServerError(ResponseWriter& w, const std::string& m) { Status(w, 500, m, "Internal server error"); }
void ServiceUnavailable(ResponseWriter& w, const std::string& m) { Status(w, 503, m, "Service unavailable"); }

void HandleError(ResponseWriter& w, const platform::Error& err) {
  if (const AppError* app = err.App()) {
    // The application error shows up twice: its message heads the envelope and stands again, next
    // to the code, in the single entry of errors.
    Error e;
    e.code = app->code;
    e.message = app->message;
    Err(w, app->status_code, app->message, {e});
    return;
  }
  InternalServerError(w, "An unexpected error occurred");
}

}  // namespace response
