/*
 * Builds the immutable, shared application errors that an Error carries up to the answer, and
 * writes single error entries as JSON. The builders end in one of two places: NewAppError leaves
 * the entry list unset and takes its code from the caller, while NewListedError sets the list and
 * derives the code from the status. The predefined errors at the end are built once, through
 * NewAppError, during static initialization.
 */
#include "platform/error.hpp"

#include "platform/json/writer.hpp"

namespace platform {

void ErrorEntry::EncodeJSON(json::Writer& w) const {
  w.BeginObject();
  if (!field.empty()) {
    w.Key("field");
    w.String(field);
  }
  w.Key("code");
  w.String(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
}

namespace {

// The code of an answer that lists its own entries; no answer shows it.
const char* StatusCode(int status) {
  switch (status) {
    case 400:
      return "BAD_REQUEST";
    case 401:
      return "UNAUTHORIZED";
    case 403:
      return "FORBIDDEN";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "CONFLICT";
    case 422:
      return "VALIDATION_ERROR";
    case 429:
      return "TOO_MANY_REQUESTS";
    case 502:
      return "BAD_GATEWAY";
    case 503:
      return "SERVICE_UNAVAILABLE";
    default:
      // Unlisted statuses still get a code: 504 gives INTERNAL_ERROR, 418 gives ERROR.
      return status >= 500 ? "INTERNAL_ERROR" : "ERROR";
  }
}

}  // namespace

std::shared_ptr<const AppError> NewAppError(std::string code, std::string message, int status,
                                            std::optional<Error> cause) {
  auto e = std::make_shared<AppError>();
  e->code = std::move(code);
  e->message = std::move(message);
  e->status_code = status;
  e->err = std::move(cause);
  return e;
}
std::shared_ptr<const AppError> NewNotFoundError(const std::string& resource) {
  return NewAppError("NOT_FOUND", resource + " not found", 404);
}
std::shared_ptr<const AppError> NewConflictError(std::string message) {
  return NewAppError("CONFLICT", std::move(message), 409);
}
std::shared_ptr<const AppError> NewValidationError(std::string message) {
  return NewAppError("VALIDATION_ERROR", std::move(message), 422);
}
// The cause shows up only in AppError::Text(), as "Internal server error: cause"; the message
// field stays generic.
std::shared_ptr<const AppError> NewInternalError(Error cause) {
  return NewAppError("INTERNAL_ERROR", std::string(kInternalErrorMessage), 500, std::move(cause));
}
std::shared_ptr<const AppError> NewListedError(int status, std::string message, std::vector<ErrorEntry> entries) {
  auto e = std::make_shared<AppError>();
  e->code = StatusCode(status);
  e->message = std::move(message);
  e->status_code = status;
  // Engages the optional even for an empty vector: an empty list means no entries, whereas an
  // unset one means a single entry of code and message.
  e->entries = std::move(entries);
  return e;
}
std::shared_ptr<const AppError> NewBareError(int status, std::string message) {
  return NewListedError(status, std::move(message), {});
}
std::shared_ptr<const AppError> NewFieldErrors(std::vector<ErrorEntry> entries) {
  return NewListedError(422, "Validation failed", std::move(entries));
}
std::shared_ptr<const AppError> NewFieldError(std::string field, std::string rule, std::string message) {
  // The rule's name becomes the entry's code.
  return NewFieldErrors({{std::move(field), std::move(rule), std::move(message)}});
}

// Error::Is compares pointers, not codes, so an error from NewNotFoundError never matches
// ErrNotFound. These are set by dynamic initialization: a static initializer in another source
// file may still see them null.
const std::shared_ptr<const AppError> ErrForbidden = NewAppError("FORBIDDEN", "Access denied", 403);
const std::shared_ptr<const AppError> ErrNotFound = NewAppError("NOT_FOUND", "Resource not found", 404);
const std::shared_ptr<const AppError> ErrInternal =
    NewAppError("INTERNAL_ERROR", std::string(kInternalErrorMessage), 500);
const std::shared_ptr<const AppError> ErrInvalidCredentials = NewAppError("UNAUTHORIZED", "Invalid credentials", 401);
const std::shared_ptr<const AppError> ErrTokenInvalid = NewAppError("UNAUTHORIZED", "Invalid token", 401);
const std::shared_ptr<const AppError> ErrUserNotFound = NewAppError("NOT_FOUND", "User not found", 404);

}  // namespace platform
