#pragma once
// Catches an exception that escapes the handlers (a "panic"), logs it with a
// stack trace and answers 500.
#include <exception>
#include <string>

#include "platform/http/http.hpp"

namespace middleware {

platform::http::Handler Recovery(platform::http::Handler next);

// The text of an exception: what() for std::exception, a description of the
// type otherwise.
std::string PanicText(const std::exception_ptr& e);
// The calling thread's stack as text, one frame a line.
std::string StackTrace();
// Logs error "Panic recovered" with error, stack, method, path and request_id.
void LogPanic(const platform::http::Request& req, const std::string& error, const std::string& stack);

}  // namespace middleware
