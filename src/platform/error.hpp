#pragma once
// Failures as values: an Error carries the wrapped message chain, the
// application error that decides the answer when one was raised, and the
// SQLSTATE and constraint of a database error. The builders of application
// errors live here too, so that services, repositories and routes fail alike
// and never need the HTTP layer to fail. An error without an application
// error is answered 500 "An unexpected error occurred"; the failures that log
// their cause first are in platform/internal.hpp.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace json {
class Writer;
}

struct AppError;
struct LogNote;

// The messages of the two 500 answers: an application error of the internal
// kind (ErrInternal, NewInternalError) and a failure that carries none.
inline constexpr std::string_view kInternalErrorMessage = "Internal server error";
inline constexpr std::string_view kUnexpectedErrorMessage = "An unexpected error occurred";

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error that carries an application error; its text is the AppError's text.
  static Error FromApp(std::shared_ptr<const AppError> app);

  // "context: cause", keeping the application error found in the cause.
  [[nodiscard]] Error Wrap(std::string_view context) const;

  [[nodiscard]] const std::string& Text() const { return text_; }
  // The first application error in the chain, or null.
  [[nodiscard]] const AppError* App() const { return app_.get(); }
  [[nodiscard]] std::shared_ptr<const AppError> AppPtr() const { return app_; }
  // True when this error or one it wraps is exactly the given error value.
  [[nodiscard]] bool Is(const std::shared_ptr<const AppError>& target) const { return target && app_ == target; }

  // The five-character SQLSTATE and the constraint name of a database
  // error, filled by the database layer and kept by every Wrap; empty
  // otherwise.
  [[nodiscard]] const std::string& SqlState() const { return sql_state_; }
  [[nodiscard]] const std::string& Constraint() const { return constraint_; }
  // A deadlock (40P01) or a serialization failure (40001): the database
  // ended the transaction to let another one through.
  [[nodiscard]] bool IsConflict() const { return sql_state_ == "40P01" || sql_state_ == "40001"; }
  // This error with the database's fields set.
  [[nodiscard]] Error WithDatabaseFields(std::string sql_state, std::string constraint) && {
    sql_state_ = std::move(sql_state);
    constraint_ = std::move(constraint);
    return std::move(*this);
  }

  // The line a failure is to be logged with once it is settled, when it was
  // raised where it may not log (InternalLater, platform/internal.hpp);
  // null otherwise. Kept by every Wrap.
  [[nodiscard]] const LogNote* Note() const { return note_.get(); }
  [[nodiscard]] Error WithNote(std::shared_ptr<const LogNote> note) && {
    note_ = std::move(note);
    return std::move(*this);
  }

 private:
  std::string text_;
  std::shared_ptr<const AppError> app_;
  std::string sql_state_;
  std::string constraint_;
  std::shared_ptr<const LogNote> note_;
};

// One entry of an answer's error list: the field it names (empty: none),
// the code and the message. Written {"field":...,"code":...,"message":...},
// the field left out when empty.
struct ErrorEntry {
  std::string field;
  std::string code;
  std::string message;

  void EncodeJSON(json::Writer& w) const;
};

// Application error: a code, a client-facing message, the HTTP status and
// the cause it wraps (never shown to the client). The answer lists one
// entry of the code and the message, unless entries says what it lists
// (the refused fields of a 422, or nothing at all).
struct AppError {
  std::string code;
  std::string message;
  int status_code = 500;
  std::optional<Error> err;
  std::optional<std::vector<ErrorEntry>> entries;
  // The answer's "Retry-After" (whole seconds); empty: none.
  std::string retry_after;

  // Message alone, or "message: cause".
  [[nodiscard]] std::string Text() const {
    if (!err) return message;
    return message + ": " + err->Text();
  }
};

inline Error Error::FromApp(std::shared_ptr<const AppError> app) {
  Error e;
  e.text_ = app ? app->Text() : std::string();
  // An AppError that wraps another AppError is still found first itself.
  e.app_ = std::move(app);
  return e;
}

inline Error Error::Wrap(std::string_view context) const {
  Error e;
  e.text_.reserve(context.size() + 2 + text_.size());
  e.text_.append(context).append(": ").append(text_);
  e.app_ = app_;
  e.sql_state_ = sql_state_;
  e.constraint_ = constraint_;
  e.note_ = note_;
  return e;
}

template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::shared_ptr<const AppError> app) {
  return std::unexpected<Error>(Error::FromApp(std::move(app)));
}

// The result as it is, its error wrapped with the context ("context: cause").
template <class T>
Expected<T> Wrapped(Expected<T> result, std::string_view context) {
  if (!result) return Fail(result.error().Wrap(context));
  return result;
}

// A row read back after the request's own write (the record it created or
// changed): none is the failure "no row returned", never an absence.
//
//   auto stored = platform::ReadBack(repo_->FindOrder(a, o.id));
//   if (!stored) return Internal(stored.error(), "Failed to read the created order", {{"order_id", ...}});
template <class T>
Expected<T> ReadBack(Expected<std::optional<T>> found) {
  if (!found) return Fail(std::move(found.error()));
  if (!*found) return Fail(std::string("no row returned"));
  return std::move(**found);
}

// ---------------------------------------------------------------- application errors
// The status is the kind of failure (400 refused request, 404 missing, 409
// conflict, 422 refused input, 500 internal); the envelope writer turns it
// into the answer.

// The answer lists one entry of the code and the message.
std::shared_ptr<const AppError> NewAppError(std::string code, std::string message, int status,
                                            std::optional<Error> cause = std::nullopt);
// 404 "<resource> not found".
std::shared_ptr<const AppError> NewNotFoundError(const std::string& resource);
// 409 with the message.
std::shared_ptr<const AppError> NewConflictError(std::string message);
// 422 with the message.
std::shared_ptr<const AppError> NewValidationError(std::string message);
// 500 "Internal server error" wrapping the cause (never shown).
std::shared_ptr<const AppError> NewInternalError(Error cause);
// The status with the message, the answer listing exactly the entries (none:
// no error list); the code is the status's ("BAD_REQUEST", "NOT_FOUND", ...).
std::shared_ptr<const AppError> NewListedError(int status, std::string message, std::vector<ErrorEntry> entries);
// The status with the message alone: an answer without an error list.
std::shared_ptr<const AppError> NewBareError(int status, std::string message);
// 422 "Validation failed" listing the refused fields, as the request
// validator's answers do.
std::shared_ptr<const AppError> NewFieldErrors(std::vector<ErrorEntry> entries);
// The same refusing one field by a rule.
std::shared_ptr<const AppError> NewFieldError(std::string field, std::string rule, std::string message);

// The predefined errors, shared and never modified.
extern const std::shared_ptr<const AppError> ErrForbidden;
extern const std::shared_ptr<const AppError> ErrNotFound;
extern const std::shared_ptr<const AppError> ErrInternal;
extern const std::shared_ptr<const AppError> ErrInvalidCredentials;
extern const std::shared_ptr<const AppError> ErrTokenInvalid;
extern const std::shared_ptr<const AppError> ErrUserNotFound;

// Concatenates its arguments into one text (g++ 12 has no std::format).
namespace detail {
inline void AppendPiece(std::string& out, std::string_view s) { out.append(s); }
inline void AppendPiece(std::string& out, const char* s) { out.append(s); }
inline void AppendPiece(std::string& out, const std::string& s) { out.append(s); }
inline void AppendPiece(std::string& out, char c) { out.push_back(c); }
template <class N>
requires std::is_arithmetic_v<N>
inline void AppendPiece(std::string& out, N n) {
  if constexpr (std::is_same_v<N, bool>) {
    out.append(n ? "true" : "false");
  } else {
    out.append(std::to_string(n));
  }
}
}  // namespace detail

template <class... A>
std::string Cat(const A&... a) {
  std::string out;
  (detail::AppendPiece(out, a), ...);
  return out;
}

}  // namespace platform
