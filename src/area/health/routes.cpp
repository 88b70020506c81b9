// The probes outside /api/v1 and the statistics of the staff group.
#include <memory>

#include "handler/health/handler.hpp"
#include "kit/area.hpp"

namespace area::health {

void Register(kit::Area& a) {
  using H = handler::health::Handler;
  auto h = std::make_shared<H>(a.handles.db, a.handles.redis);
  auto root = a.Root();
  root.Raw("GET", "/health", kit::Bind(h, &H::Health));
  root.Raw("GET", "/health/ready", kit::Bind(h, &H::Ready));
  root.Raw("GET", "/health/live", kit::Bind(h, &H::Live));
  // Any signed-in staff user, no code.
  a.Staff("", "").Raw("GET", "/health/stats", kit::Bind(h, &H::Stats));
}

}  // namespace area::health
