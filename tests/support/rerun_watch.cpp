#include "support/rerun_watch.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace testsupport {

namespace {

// The "Failed to" lines of a failed run that this thread wrote since its
// last access line.
thread_local std::vector<std::string> t_failures;

// A failure that a conflict caused: the conflict itself (the forced one
// included), a statement after it in the transaction it aborted, or the
// COMMIT of that transaction.
bool FromAConflict(std::string_view error) {
  for (std::string_view mark :
       {"(SQLSTATE 40001)", "(SQLSTATE 40P01)", "(SQLSTATE 25P02)", "commit unexpectedly resulted in rollback"})
    if (error.find(mark) != std::string_view::npos) return true;
  return false;
}

}  // namespace

void CheckLineUnderForcedReruns(std::string_view line) {
  if (line.find("Failed to") == std::string_view::npos && line.find("HTTP Request") == std::string_view::npos) return;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return;  // readable mode: not checked
  const auto& o = v.as_object();
  const auto* message = o.if_contains("message");
  if (!message || !message->is_string()) return;
  const std::string_view text = message->as_string();
  if (text.starts_with("Failed to")) {
    const auto* error = o.if_contains("error");
    if (error && error->is_string() && FromAConflict(error->as_string())) t_failures.emplace_back(line);
    return;
  }
  if (text != "HTTP Request") return;
  const auto* status = o.if_contains("status");
  const int64_t code = status && status->is_int64() ? status->as_int64() : 0;
  if (code >= 200 && code < 300 && !t_failures.empty()) {
    std::string lines;
    for (const auto& f : t_failures) lines += "\n  " + f;
    ADD_FAILURE() << "a request answered " << code << " under DB_TEST_FORCE_RERUN=1 but logged a failure:\n  " << line
                  << lines;
  }
  t_failures.clear();
}

void WatchForcedReruns() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* on = std::getenv("DB_TEST_FORCE_RERUN");
    if (on != nullptr && std::string_view(on) == "1") platform::log::ObserveForTesting(CheckLineUnderForcedReruns);
  });
}

}  // namespace testsupport
