#include "frame/server/work_gate.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include "frame/response/response.hpp"
#include "platform/memory.hpp"
#include "platform/slots.hpp"

namespace server {

namespace {
// The lanes and the gate empty within a few seconds.
const std::string kBusy(platform::http::kBusyMessage);
const std::string kBusyRetryAfter = "5";
}  // namespace

void AnswerBusy(platform::http::ResponseWriter& w) {
  w.Header().Set("Retry-After", kBusyRetryAfter);
  response::ServiceUnavailable(w, kBusy);
}

WorkGate::WorkGate(size_t running, size_t waiting) : places_(std::make_unique<platform::Slots>(running, waiting)) {}

WorkGate::~WorkGate() = default;

std::shared_ptr<WorkGate> WorkGate::ForThisMachine() {
  const size_t running = std::max<size_t>(2, std::thread::hardware_concurrency() / 2);
  return std::make_shared<WorkGate>(running, 2 * running);
}

platform::http::Handler WorkGate::InTurn(platform::http::Handler h) {
  return [gate = shared_from_this(), h = std::move(h)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    gate->Run(h, w, r);
  };
}

void WorkGate::Run(const platform::http::Handler& h, platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto place = places_->Enter(r.Ctx());
  switch (place.outcome()) {
    case platform::Slots::Outcome::Entered:
      h(w, r);
      // What the work took (rows, a file's making) goes back to the system;
      // a large answer's own memory goes once it is sent.
      return platform::ReturnFreeMemory();
    case platform::Slots::Outcome::Busy:
      return AnswerBusy(w);
    case platform::Slots::Outcome::Ended:
      return response::Err(w, 504, "Request timeout", {});
  }
}

}  // namespace server
