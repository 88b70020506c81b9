#include "platform/internal.hpp"

#include "platform/log/log.hpp"

namespace platform {

namespace {

// A request that ended because its caller left (its context cancelled), and
// a transaction the database ended for a conflict (run again by the
// transaction helper, which logs the conflict it gives up on), are no failure
// of the server: their lines are warnings.
bool NoServerFault(const Error* cause) {
  return cause && (cause->IsConflict() || std::string_view(cause->Text()).ends_with("context canceled"));
}

void Write(const Error* cause, std::string_view message, LogFields fields, const std::source_location& loc) {
  log::Event ev = NoServerFault(cause) ? log::Warn(loc) : log::Error(loc);
  if (cause) ev.Err(*cause);
  for (const LogField& f : fields) {
    if (f.IsNumber()) {
      ev.Int(f.Key(), f.Number());
    } else {
      ev.Str(f.Key(), f.Text());
    }
  }
  ev.Msg(message);
}

}  // namespace

std::unexpected<Error> Logged(std::shared_ptr<const AppError> answer, const Error& cause, std::string_view message,
                              LogFields fields, std::source_location loc) {
  Write(&cause, message, fields, loc);
  return Fail(std::move(answer));
}

std::unexpected<Error> Internal(const Error& cause, std::string_view message, LogFields fields,
                                std::source_location loc) {
  return Logged(ErrInternal, cause, message, fields, loc);
}

std::unexpected<Error> Unexpected(const Error& cause, std::string_view message, LogFields fields,
                                  std::source_location loc) {
  Write(&cause, message, fields, loc);
  return Fail(std::string(message));
}

std::unexpected<Error> Unexpected(std::string_view message, LogFields fields, std::source_location loc) {
  Write(nullptr, message, fields, loc);
  return Fail(std::string(message));
}

std::unexpected<Error> PassOrInternal(const Error& e, std::string_view message, LogFields fields,
                                      std::source_location loc) {
  if (e.App()) return Fail(e);
  return Internal(e, message, fields, loc);
}

std::unexpected<Error> PassOrUnexpected(const Error& e, std::string_view message, LogFields fields,
                                        std::source_location loc) {
  if (e.App()) return Fail(e);
  return Unexpected(e, message, fields, loc);
}

}  // namespace platform
