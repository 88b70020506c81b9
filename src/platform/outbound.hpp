#pragma once
// Outbound HTTP calls to outside services, over libcurl. A call belongs to
// the request that makes it: it ends when the request's context is done (its
// deadline passed or it was cancelled), and its own time limit is the smaller
// of the given limit and the time the request has left. TLS certificates are
// always verified; plain http is accepted only for a loopback host (local
// test peers). Redirects are not followed.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::outbound {

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, in this order; names are not changed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty
  std::chrono::milliseconds limit = std::chrono::seconds(30);
  size_t max_body = 16u << 20;  // a longer answer fails the call
};

struct Response {
  long status = 0;
  std::string body;
};

// One exchange. A failure to reach the peer, a time-out, a cancelled context
// or an answer beyond max_body is an error; any HTTP status is a response.
// A call whose context ends fails with the context's error ("context
// canceled", "context deadline exceeded").
Expected<Response> Call(const Context& ctx, const Request& req);

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool IsLoopbackHost(std::string_view host);

}  // namespace platform::outbound
