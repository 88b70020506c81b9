#pragma once
// A failure of a layer below that the request cannot get past (a database
// read or write that failed): its cause goes to the log with the message and
// the fields, at the error level and from the line that failed; the answer
// is one of the two 500s and never shows the cause. A failing database is
// never absence.
//
//   if (!v) return platform::Internal(v.error(), "Failed to get visit", {{"visit_id", id.String()}});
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
// error given, which decides the answer.
std::unexpected<Error> Logged(std::shared_ptr<const AppError> answer, const Error& cause, std::string_view message,
                              LogFields fields = {}, std::source_location loc = std::source_location::current());

// Logs as Logged; answered 500 "Internal server error" with its error list
// ({"code":"INTERNAL_ERROR",...}).
std::unexpected<Error> Internal(const Error& cause, std::string_view message, LogFields fields = {},
                                std::source_location loc = std::source_location::current());

// Logs as Logged (without a cause when none is given); the failure carries
// no application error, only the message as its text, and is answered 500
// "An unexpected error occurred" without an error list.
std::unexpected<Error> Unexpected(const Error& cause, std::string_view message, LogFields fields = {},
                                  std::source_location loc = std::source_location::current());
std::unexpected<Error> Unexpected(std::string_view message, LogFields fields = {},
                                  std::source_location loc = std::source_location::current());

// A refusal of the rules (an error that carries an application error) passes
// as it is, not logged; any other failure is Internal, or Unexpected.
std::unexpected<Error> PassOrInternal(const Error& e, std::string_view message, LogFields fields = {},
                                      std::source_location loc = std::source_location::current());
std::unexpected<Error> PassOrUnexpected(const Error& e, std::string_view message, LogFields fields = {},
                                        std::source_location loc = std::source_location::current());

}  // namespace platform
