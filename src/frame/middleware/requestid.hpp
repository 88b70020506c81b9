#pragma once
// Gives every request an identifier: the caller's "X-Request-ID" or a new UUID,
// stored in the request context under kRequestID (read it with GetRequestID,
// both in frame/middleware/auth.hpp).
#include "platform/http/http.hpp"

namespace middleware {

platform::http::Handler RequestID(platform::http::Handler next);

}  // namespace middleware
