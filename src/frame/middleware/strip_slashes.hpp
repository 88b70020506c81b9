#pragma once
// Routes "/x/" as "/x": one trailing slash is dropped from the routing path.
// The URL path (req.path) stays as received.
#include "platform/http/http.hpp"

namespace middleware {

platform::http::Handler StripSlashes(platform::http::Handler next);

}  // namespace middleware
