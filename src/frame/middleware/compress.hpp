#pragma once
// Response compression at level 5: gzip (preferred) or deflate, for the text
// and JSON content types only.
#include "platform/http/http.hpp"

namespace middleware {

// "deflate" is the raw deflate stream (no zlib wrapper), as Go's compress/flate
// writes it; browsers accept either form.
platform::http::Handler Compress(platform::http::Handler next);

}  // namespace middleware
