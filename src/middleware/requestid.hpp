#pragma once
// Gives every request an identifier: the caller's "X-Request-ID" or a new UUID.
#include <string>

#include "platform/http/http.hpp"

namespace middleware {

// The request-context key of the identifier (a std::string).
inline constexpr const char* kRequestIDKey = "request_id";

platform::http::Handler RequestID(platform::http::Handler next);

// The identifier stored by RequestID, empty when there is none.
std::string GetRequestID(const platform::Context& ctx);

}  // namespace middleware
