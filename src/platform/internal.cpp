#include "platform/internal.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"

namespace platform {

// The line of a failure raised where it may not log, and how it is answered.
struct LogNote {
  struct Field {
    std::string key;
    std::string text;
    int64_t number = 0;
    bool is_number = false;
  };
  std::string message;
  std::vector<Field> fields;
  std::source_location loc;
  bool unexpected = false;  // answered 500 "An unexpected error occurred" (else Internal)
};

namespace {

// A request that ended because its caller left (its context cancelled), and
// a transaction the database ended for a conflict (run again by the
// transaction helper, which logs the conflict it gives up on), are no failure
// of the server: their lines are warnings.
bool NoServerFault(const Error* cause) {
  return cause && (cause->IsConflict() || std::string_view(cause->Text()).ends_with("context canceled"));
}

log::Event Start(const Error* cause, const std::source_location& loc) {
  log::Event ev = NoServerFault(cause) ? log::Warn(loc) : log::Error(loc);
  if (cause) ev.Err(*cause);
  return ev;
}

void Write(const Error* cause, std::string_view message, LogFields fields, const std::source_location& loc) {
  log::Event ev = Start(cause, loc);
  for (const LogField& f : fields) {
    if (f.IsNumber()) {
      ev.Int(f.Key(), f.Number());
    } else {
      ev.Str(f.Key(), f.Text());
    }
  }
  ev.Msg(message);
}

// The noted line of the failure, written as it was noted.
void WriteNoted(const Error& cause, const LogNote& note) {
  log::Event ev = Start(&cause, note.loc);
  for (const LogNote::Field& f : note.fields) {
    if (f.is_number) {
      ev.Int(f.key, f.number);
    } else {
      ev.Str(f.key, f.text);
    }
  }
  ev.Msg(note.message);
}

std::unexpected<Error> Noted(const LogNote& note) {
  if (note.unexpected) return Fail(note.message);
  return Fail(ErrInternal);
}

std::unexpected<Error> Later(const Error& cause, std::string_view message, LogFields fields,
                             const std::source_location& loc, bool unexpected) {
  // A failure noted already keeps its first line: the one nearest its cause.
  if (cause.Note()) return Fail(cause);
  auto note = std::make_shared<LogNote>();
  note->message = std::string(message);
  note->fields.reserve(fields.size());
  for (const LogField& f : fields)
    note->fields.push_back({std::string(f.Key()), std::string(f.Text()), f.Number(), f.IsNumber()});
  note->loc = loc;
  note->unexpected = unexpected;
  return Fail(Error(cause).WithNote(std::move(note)));
}

}  // namespace

std::unexpected<Error> Logged(std::shared_ptr<const AppError> answer, const Error& cause, std::string_view message,
                              LogFields fields, std::source_location loc) {
  if (const LogNote* note = cause.Note()) {
    WriteNoted(cause, *note);
  } else {
    Write(&cause, message, fields, loc);
  }
  return Fail(std::move(answer));
}

std::unexpected<Error> Internal(const Error& cause, std::string_view message, LogFields fields,
                                std::source_location loc) {
  if (const LogNote* note = cause.Note()) {
    WriteNoted(cause, *note);
    return Noted(*note);
  }
  return Logged(ErrInternal, cause, message, fields, loc);
}

std::unexpected<Error> Unexpected(const Error& cause, std::string_view message, LogFields fields,
                                  std::source_location loc) {
  if (const LogNote* note = cause.Note()) {
    WriteNoted(cause, *note);
    return Noted(*note);
  }
  Write(&cause, message, fields, loc);
  return Fail(std::string(message));
}

std::unexpected<Error> Unexpected(std::string_view message, LogFields fields, std::source_location loc) {
  Write(nullptr, message, fields, loc);
  return Fail(std::string(message));
}

std::unexpected<Error> InternalLater(const Error& cause, std::string_view message, LogFields fields,
                                     std::source_location loc) {
  return Later(cause, message, fields, loc, false);
}

std::unexpected<Error> UnexpectedLater(const Error& cause, std::string_view message, LogFields fields,
                                       std::source_location loc) {
  return Later(cause, message, fields, loc, true);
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
