#include "platform/error.hpp"

namespace platform {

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
std::shared_ptr<const AppError> NewInternalError(Error cause) {
  return NewAppError("INTERNAL_ERROR", "Internal server error", 500, std::move(cause));
}
std::shared_ptr<const AppError> NewFieldError(std::string field, std::string rule, std::string message) {
  auto e = std::make_shared<AppError>();
  e->code = "VALIDATION_ERROR";
  e->message = "Validation failed";
  e->status_code = 422;
  e->entries = std::vector<ErrorEntry>{{std::move(field), std::move(rule), std::move(message)}};
  return e;
}
std::shared_ptr<const AppError> NewBareError(std::string code, std::string message, int status) {
  auto e = std::make_shared<AppError>();
  e->code = std::move(code);
  e->message = std::move(message);
  e->status_code = status;
  e->entries = std::vector<ErrorEntry>{};
  return e;
}

const std::shared_ptr<const AppError> ErrForbidden = NewAppError("FORBIDDEN", "Access denied", 403);
const std::shared_ptr<const AppError> ErrNotFound = NewAppError("NOT_FOUND", "Resource not found", 404);
const std::shared_ptr<const AppError> ErrInternal = NewAppError("INTERNAL_ERROR", "Internal server error", 500);
const std::shared_ptr<const AppError> ErrInvalidCredentials = NewAppError("UNAUTHORIZED", "Invalid credentials", 401);
const std::shared_ptr<const AppError> ErrTokenInvalid = NewAppError("UNAUTHORIZED", "Invalid token", 401);
const std::shared_ptr<const AppError> ErrUserNotFound = NewAppError("NOT_FOUND", "User not found", 404);

}  // namespace platform
