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
// The status a request is logged and audited with. A request that stored
// something (its context settled) keeps the one written: the handler's,
// which tells what was stored, even when its client got a 504 or left. One
// that stored nothing carries what its client got: 499 when the client left
// (platform::Context::ClosedByClient), the answer given for it before its
// handler ended (AnsweredStatus: the time limit's 504), else the one written.
// So a handler's 500 written after the time limit answered is not what is
// logged or audited.
int LoggedStatus(const platform::http::Request& req, int written);
// A write of the request may have committed and the server could not learn
// whether (platform::Context::OutcomeUnknown), and nothing of it is known to
// be stored: its entry and its log line say so beside LoggedStatus.
bool OutcomeUnknown(const platform::http::Request& req);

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
