#include "platform/internal.hpp"

#include "platform/log/log.hpp"

namespace platform {

namespace {

void Write(const Error* cause, std::string_view message, LogFields fields, const std::source_location& loc) {
  log::Event ev = log::Error(loc);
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
