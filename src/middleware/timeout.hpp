#pragma once
// The per-request time limit: the rest of the chain runs on a worker of the
// pool; when the limit passes before anything was written, the client gets 504.
#include <chrono>

#include "platform/http/http.hpp"
#include "platform/worker_pool.hpp"

namespace middleware {

// The pool must outlive every request served through the step.
platform::http::Middleware Timeout(std::chrono::nanoseconds limit, platform::WorkerPool& pool);

}  // namespace middleware
