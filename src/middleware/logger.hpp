#pragma once
// The access log: one "HTTP Request" line per request.
#include <string>
#include <vector>

#include "platform/http/http.hpp"

namespace middleware {

// Requests whose URL path is exactly one of `skip` are not logged. A request
// whose handler throws is not logged here (recovery logs it).
platform::http::Middleware LoggerWithSkipPaths(std::vector<std::string> skip);

}  // namespace middleware
