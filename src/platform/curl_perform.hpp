#pragma once
// Runs one libcurl transfer under a request's context, for the callers that
// set up transfers of their own (HTTP in outbound.cpp, SMTP for mail). Only
// for .cpp files that use libcurl themselves.
#include <curl/curl.h>

#include "platform/context.hpp"

namespace platform::outbound {

// The transfer's result, or CURLE_ABORTED_BY_CALLBACK when the context ended
// first: a cancellation wakes the wait for the peer, so the transfer ends at
// once; a deadline is for the caller to set as the transfer's own time-out.
CURLcode Perform(CURL* easy, const Context& ctx);

}  // namespace platform::outbound
