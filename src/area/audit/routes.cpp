// The audit trail of the caller's centre. The handler writes its own
// envelope (handler/audit) until the area moves to the route adapter.
#include <memory>

#include "handler/audit/handler.hpp"
#include "kit/area.hpp"

namespace area::audit {

void Register(kit::Area& a) {
  using H = handler::audit::Handler;
  std::shared_ptr<H> h = handler::audit::NewHandler(a.handles.audit);
  a.Staff("/audit-logs", "audit").Raw("GET", "/", kit::Bind(h, &H::List));
}

}  // namespace area::audit
