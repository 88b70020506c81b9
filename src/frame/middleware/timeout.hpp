#pragma once
// The per-request time limit. The rest of the chain runs on the thread that
// serves the request; a timer answers 504 when the limit passes before
// anything was written, finishes the answer so that the connection sends it,
// and cancels the request's context (its queries and Redis calls). What the
// handler writes afterwards is dropped. A deadline already on the context
// (set when the request was queued) stays when it is earlier; one that has
// passed answers 504 before the rest of the chain runs.
#include <chrono>

#include "platform/http/http.hpp"
#include "platform/timers.hpp"

namespace middleware {

// The timers must outlive every request served through the step.
platform::http::Middleware Timeout(std::chrono::nanoseconds limit, platform::Timers& timers);

}  // namespace middleware
