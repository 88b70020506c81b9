/*
 * Turns an exception that escapes the wrapped handler into one log entry and, if no answer was
 * begun, a plain 500. Recovery catches it, has PanicText and StackTrace render the exception and
 * the stack as text, and passes both to LogPanic. The time limit step calls the same three helpers
 * for exceptions it catches itself.
 */
#include "frame/middleware/recovery.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "frame/middleware/auth.hpp"
#include "frame/middleware/logger.hpp"
#include "frame/response/response.hpp"
#include "platform/log/log.hpp"

namespace middleware {

namespace {

// __cxa_demangle allocates its result with malloc, hence free as the deleter. A name it rejects
// comes back unchanged.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string PanicText(const std::exception_ptr& e) {
  // Rethrowing lets the catch clauses find the type held by e, so e must not be null.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("(null)");
  } catch (...) {
    // Works only while an exception is being handled; a thrown int gives "exception of type int".
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? "exception of type " + Demangle(t->name()) : std::string("unknown exception");
  }
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // One malloc block holds the pointers and their strings, so a single free releases both; on null
  // the loop prints raw addresses.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (symbols) {
      // "binary(mangled+0x12) [0x...]": show the function demangled when there is one.
      std::string line = symbols.get()[i];
      size_t open = line.find('(');
      size_t plus = line.find('+', open == std::string::npos ? 0 : open);
      // "app(_Z3foov+0x12)" becomes "app(foo()+0x12)"; "app(+0x12)" has no name to demangle and
      // stays as it is.
      if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
        std::string mangled = line.substr(open + 1, plus - open - 1);
        line = line.substr(0, open + 1) + Demangle(mangled.c_str()) + line.substr(plus);
      }
      out.append(line);
    } else {
      char buf[32];
      snprintf(buf, sizeof buf, "%p", frames[i]);
      out.append(buf);
    }
    out.push_back('\n');
  }
  return out;
}

void LogPanic(const platform::http::Request& req, const std::string& error, const std::string& stack) {
  platform::log::Error()
      .Str("error", error)
      .Str("stack", stack)
      .Str("method", req.method)
      .Str("path", LoggedPath(req.path))
      .Str("request_id", GetRequestID(req.Ctx()))
      .Msg("Panic recovered");
}

platform::http::Handler Recovery(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& req) {
    platform::http::StatusRecorder rec(w);
    try {
      next(rec, req);
    } catch (...) {
      LogPanic(req, PanicText(std::current_exception()), StackTrace());
      // An answer already begun cannot be replaced.
      if (rec.Status() == 0) response::UnexpectedError(w);
    }
  };
}

}  // namespace middleware
