#pragma once
// A failure of a layer below that the request cannot get past (a database
// read or write that failed): its cause goes to the log with the message and
// the fields, at the error level and from the line that failed; the answer
// is one of the two 500s and never shows the cause. A failing database is
// never absence.
//
//   if (!v) return platform::Internal(v.error(), "Failed to get visit", {{"visit_id", id.String()}});
//
// Inside a transaction's lambda, which runs again after a conflict, nothing
// is logged: the failure goes back with its cause, and the line it is to be
// logged with when that is its own (InternalLater); the caller settles it
// once the transaction is over, with PassOrInternal, which logs that line
// (or its own message) once.
//
//   auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
//     auto poli = HasPoli(tx, a, id);
//     if (!poli) return platform::InternalLater(poli.error(), "Failed to get poli");
//     ...
//   });
//   if (!done) return platform::PassOrInternal(done.error(), "Failed to update visit");
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string_view>
#include <type_traits>

#include "platform/error.hpp"

namespace platform {

// One field of the log line: a key and a text or an integer. It refers to
// its key and text, which live until the end of the call that takes it.
class LogField {
 public:
  LogField(std::string_view key, std::string_view text) : key_(key), text_(text) {}
  LogField(std::string_view key, const std::string& text) : key_(key), text_(text) {}
  LogField(std::string_view key, const char* text) : key_(key), text_(text) {}
  template <class N>
  requires(std::is_integral_v<N> && !std::is_same_v<N, bool> && !std::is_same_v<N, char>)
      LogField(std::string_view key, N number)
      : key_(key), number_(static_cast<int64_t>(number)), is_number_(true) {}

  [[nodiscard]] std::string_view Key() const { return key_; }
  [[nodiscard]] bool IsNumber() const { return is_number_; }
  [[nodiscard]] std::string_view Text() const { return text_; }
  [[nodiscard]] int64_t Number() const { return number_; }

 private:
  std::string_view key_;
  std::string_view text_;
  int64_t number_ = 0;
  bool is_number_ = false;
};
using LogFields = std::initializer_list<LogField>;

// Logs the cause, the fields and the message; fails with the application
// error given, which decides the answer. A cause that carries a noted line
// (InternalLater) is logged with that line instead.
std::unexpected<Error> Logged(std::shared_ptr<const AppError> answer, const Error& cause, std::string_view message,
                              LogFields fields = {}, std::source_location loc = std::source_location::current());

// Logs as Logged; answered 500 "Internal server error" with its error list
// ({"code":"INTERNAL_ERROR",...}), a noted cause as noted.
std::unexpected<Error> Internal(const Error& cause, std::string_view message, LogFields fields = {},
                                std::source_location loc = std::source_location::current());

// Logs as Logged (without a cause when none is given); the failure carries
// no application error, only the message as its text, and is answered 500
// "An unexpected error occurred" without an error list; a noted cause is
// answered as noted.
std::unexpected<Error> Unexpected(const Error& cause, std::string_view message, LogFields fields = {},
                                  std::source_location loc = std::source_location::current());
std::unexpected<Error> Unexpected(std::string_view message, LogFields fields = {},
                                  std::source_location loc = std::source_location::current());

// The failure Internal (or Unexpected) would give, not logged yet: the cause
// as it is (its SQLSTATE kept, so a conflict is still seen as one), carrying
// the message, the fields and the line. Whichever of Internal, Unexpected,
// Logged, PassOrInternal and PassOrUnexpected takes it later logs that
// line, in place of its own message, and answers as noted here. A cause
// noted already stays as it is (its first line is the one nearest the cause).
std::unexpected<Error> InternalLater(const Error& cause, std::string_view message, LogFields fields = {},
                                     std::source_location loc = std::source_location::current());
std::unexpected<Error> UnexpectedLater(const Error& cause, std::string_view message, LogFields fields = {},
                                       std::source_location loc = std::source_location::current());

// A refusal of the rules (an error that carries an application error) passes
// as it is, not logged; any other failure is Internal, or Unexpected (a
// noted one as noted).
std::unexpected<Error> PassOrInternal(const Error& e, std::string_view message, LogFields fields = {},
                                      std::source_location loc = std::source_location::current());
std::unexpected<Error> PassOrUnexpected(const Error& e, std::string_view message, LogFields fields = {},
                                        std::source_location loc = std::source_location::current());

}  // namespace platform
