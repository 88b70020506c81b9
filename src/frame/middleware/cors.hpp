#pragma once
// Cross-origin resource sharing: answers preflight requests and adds the
// allow headers to the others (the browser enforces the policy).
#include "frame/config/config.hpp"
#include "platform/http/http.hpp"

namespace middleware {

platform::http::Middleware CORS(const config::CORSConfig& cfg);

}  // namespace middleware
