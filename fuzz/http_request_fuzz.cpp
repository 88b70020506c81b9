// libFuzzer target: the listener's request parsing (head limits, framing
// checks, path decoding, body limit) on arbitrary bytes, into our Request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  platform::http::Request req;
  int status = platform::http::ParseRequest(raw, req, 64 * 1024);
  if (status == 0) {
    // What a handler is given: a decoded path that starts with a slash, a
    // body within the limit; reading the query and headers must hold.
    if (req.path.empty() || req.path[0] != '/' || req.route_path != req.path) __builtin_trap();
    if (req.Body().size() > 64 * 1024) __builtin_trap();
    (void)req.QueryValues("q");
    (void)req.Header("Content-Type");
  } else if (status != 400 && status != 413 && status != 431) {
    __builtin_trap();
  }
  return 0;
}
