#pragma once
// The gate of bounded work, beside the hashing lane: the requests of the
// routes declared .Bounded() (work that holds much memory or a core while it
// runs, such as a file built whole) take turns here. A few run at once, a
// few more wait for a place in the order they came, within their time
// limit; beyond that a request gets the server's busy answer at once, and
// one whose time limit passes while it waits answers 504, as the time limit
// step does. What the work took goes back to the system once it ends.
#include <cstddef>
#include <memory>

#include "platform/http/http.hpp"

namespace platform {
class Slots;
}

namespace server {

// The server's answer for a request it has no room for now: 503 "Server
// busy, try again later" with "Retry-After: 5" (the hashing lane's and this
// gate's; the listener words a full body budget alike).
void AnswerBusy(platform::http::ResponseWriter& w);

class WorkGate : public std::enable_shared_from_this<WorkGate> {
 public:
  // At most `running` at once (at least one), at most `waiting` waiting.
  WorkGate(size_t running, size_t waiting);
  ~WorkGate();
  WorkGate(const WorkGate&) = delete;
  WorkGate& operator=(const WorkGate&) = delete;

  // The gate of this machine: one for every two cores run at once (at least
  // two), twice as many wait. A PDF of 10,000 rows takes some 17 MiB while
  // it is built.
  static std::shared_ptr<WorkGate> ForThisMachine();

  // The handler run in its turn; the gate lives as long as the handler.
  platform::http::Handler InTurn(platform::http::Handler h);

  // The places, for tests that hold them.
  platform::Slots& Places() { return *places_; }

 private:
  void Run(const platform::http::Handler& h, platform::http::ResponseWriter& w, platform::http::Request& r);
  std::unique_ptr<platform::Slots> places_;
};

}  // namespace server
