#pragma once
// The access log: one "HTTP Request" line per request.
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace middleware {

// Requests whose URL path is exactly one of `skip` are not logged. A request
// whose handler throws is not logged here (recovery logs it).
platform::http::Middleware LoggerWithSkipPaths(std::vector<std::string> skip);

// A URL path as the log lines show it. Below the paths whose last part is a
// person's identifier (the insurer's member lookup by card number or NIK, a
// member's visit history by card number) that part is replaced by the name
// of the route's parameter; every other path is shown as it is.
std::string LoggedPath(std::string_view path);

}  // namespace middleware
