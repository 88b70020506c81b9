#pragma once
// One outbound HTTP exchange with an outside service, through the shared
// outbound call (platform/outbound.hpp): TLS certificates and host names are
// verified for https; plain http is allowed only to a loopback host (a local
// stand-in of the service). The call ends with the context it is given (its
// deadline or its cancellation) and in any case after the limit; no redirect
// is followed and the path is sent as given. An answer longer than the
// outbound cap (platform::outbound::kMaxAnswerBytes) fails the exchange.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace area::satusehat {

struct OutboundRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty
};

struct OutboundResponse {
  int status = 0;
  std::string status_line;  // the code and its reason phrase: "401 Unauthorized"
  std::string body;
};

// The overall limit of one exchange (connecting, sending, reading the answer).
inline constexpr std::chrono::seconds kCallLimit{30};

// What sends an exchange; the client takes one, so tests and a shared
// helper can take the place of the libcurl one.
using Transport =
    std::function<platform::Expected<OutboundResponse>(const platform::Context& ctx, const OutboundRequest& req)>;

// The libcurl transport: limit min(kCallLimit, the context's time left). A
// failure reads "<METHOD> <url>: <cause>", the cause being the context's
// error when the context ended the call, libcurl's text of its code when the
// exchange broke off.
platform::Expected<OutboundResponse> CurlExchange(const platform::Context& ctx, const OutboundRequest& req);

}  // namespace area::satusehat
