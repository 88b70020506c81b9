#pragma once
// The access log: one "HTTP Request" line per request.
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace middleware {

// The status the access log and the audit trail give a request whose client
// left while nothing of it had committed, whatever the rest of the chain
// answered to no one. A statement that commits after the client left
// (it was running) counts as stored: the request is logged with its status.
inline constexpr int kStatusClientClosedRequest = 499;
// The status a request is logged and audited with: the one written, or 499
// for a request its client closed (platform::Context::ClosedByClient).
int LoggedStatus(const platform::http::Request& req, int written);

// Requests whose URL path is exactly one of `skip` are not logged. A request
// whose handler throws is not logged here (recovery logs it).
platform::http::Middleware LoggerWithSkipPaths(std::vector<std::string> skip);

// A path whose last part names a person (a card number, a NIK): below
// `prefix`, the log lines show `shown` in place of whatever follows.
struct PersonalTail {
  std::string prefix;  // the path up to the identifier
  std::string shown;   // what the log shows in its place
};
// The paths LoggedPath hides the tail of, as the routes declare them
// (kit::Route::PersonalTail); the server sets them once, before serving.
void SetPersonalTails(std::vector<PersonalTail> tails);

// A URL path as the log lines show it: below a personal tail's prefix the
// rest is replaced by the name of the route's parameter; every other path
// is shown as it is.
std::string LoggedPath(std::string_view path);

}  // namespace middleware
