#pragma once
// Outbound HTTP calls to outside services, over libcurl. A call belongs to
// the request that makes it: it ends when the request's context is done (its
// deadline passed or it was cancelled), and its own time limit is the smaller
// of the given limit and the time the request has left. TLS certificates are
// always verified; plain http is accepted only for a loopback host (local
// test peers). Redirects are not followed. Only the headers the caller gives
// are sent (no default Accept, no "Expect: 100-continue"); one with an empty
// value is sent empty.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::outbound {

// The longest answer an outside service may give.
inline constexpr size_t kMaxAnswerBytes = 16u << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, in this order; names are not changed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty
  std::chrono::milliseconds limit = std::chrono::seconds(30);
  size_t max_body = kMaxAnswerBytes;  // a longer answer fails the call
  bool path_as_is = false;            // true: dot segments of the path are sent, not resolved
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

// Why an exchange failed, for callers that word their own errors.
enum class Failure {
  kAddress,   // the URL does not parse or names no host
  kScheme,    // neither https nor http to a loopback host
  kContext,   // the context ended before or during the call
  kSetup,     // no transfer could be made
  kTooLarge,  // the answer is longer than max_body
  kTransfer,  // the peer could not be reached or the exchange broke off
};
struct CallError {
  Failure kind;
  std::string text;   // what Call fails with
  std::string cause;  // kContext: the context's error; kTransfer: libcurl's text of its code
};

// Call, with the failure told apart.
std::expected<Response, CallError> Exchange(const Context& ctx, const Request& req);

}  // namespace platform::outbound
