/*
 * Adapts this area's request to the shared outbound call and turns the result back into this
 * area's response. CurlExchange copies the request over, adds the time limit and runs the
 * exchange; a failure is worded through Cause, and a success gets a status line made from its
 * code. Nothing is kept between calls.
 */
#include "area/satusehat/http_call.hpp"

#include <string_view>

#include "platform/http/http.hpp"
#include "platform/outbound.hpp"

namespace area::satusehat {

namespace {

namespace outbound = platform::outbound;

// This service's wording of a failed exchange's cause.
std::string Cause(const outbound::CallError& e) {
  switch (e.kind) {
    case outbound::Failure::kAddress:
      return "invalid URL";
    case outbound::Failure::kScheme:
      return "unsupported scheme or plain http to a host that is not loopback";
    case outbound::Failure::kSetup:
      return "cannot start a transfer";
    case outbound::Failure::kContext:
    case outbound::Failure::kTransfer:
      return e.cause;
    case outbound::Failure::kTooLarge:
      // Leaves the switch for the shared call's own text, as a kind without a case would.
      break;
  }
  return e.text;
}

}  // namespace

platform::Expected<OutboundResponse> CurlExchange(const platform::Context& ctx, const OutboundRequest& req) {
  outbound::Request call;
  call.method = req.method;
  call.url = req.url;
  call.headers = req.headers;
  call.body = req.body;
  call.limit = kCallLimit;
  call.path_as_is = true;  // the path as composed: no dot segments taken out
  auto got = outbound::Exchange(ctx, call);
  if (!got) return platform::Fail(req.method + " " + req.url + ": " + Cause(got.error()));
  OutboundResponse res;
  res.status = static_cast<int>(got->status);
  // Composed from the code, not read from the answer: 401 gives "401 Unauthorized", and a code
  // without a known phrase gives the number alone.
  res.status_line = std::to_string(got->status);
  std::string_view reason = platform::http::StatusText(res.status);
  if (!reason.empty()) res.status_line += " " + std::string(reason);
  res.body = std::move(got->body);
  return res;
}

}  // namespace area::satusehat
