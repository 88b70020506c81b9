// The probes outside /api/v1 and the statistics of the staff group (any
// signed-in staff user, no code). The probes run on pools of their own; the
// liveness probe, polled every few seconds, is neither logged nor counted
// and is answered on the I/O thread.
#include <memory>

#include "area/health/service.hpp"
#include "frame/kit/area.hpp"

namespace area::health {

using platform::http::Request;
using platform::http::ResponseWriter;

void Register(kit::Area& a) {
  auto svc = std::make_shared<HealthService>(a.handles.pool, a.handles.redis);
  auto root = a.Root();
  // Unhealthy is answered by the record alone, no envelope.
  root.Raw("GET", "/health",
           [svc](ResponseWriter& w, Request& r) {
             HealthResponse h = svc->Check(r.Ctx());
             if (h.status == "unhealthy") return response::JSON(w, 503, h);
             response::OK(w, "Service is healthy", h);
           })
      .Probe()
      .Uncounted();
  root.Get("/health/ready", kit::OK{"Service is ready"},
           [svc](const platform::Context& ctx) -> kit::Result<StatusData> {
             if (!svc->Ready(ctx)) return kit::Refuse(503, "Database is not ready");
             return StatusData{"ready"};
           })
      .Probe()
      .Quiet();
  root.Get("/health/live", kit::OK{"Service is alive"}, [](const platform::Context&) { return StatusData{"alive"}; })
      .Live()
      .Inline()
      .Quiet();
  a.Staff("", "")
      .Get("/health/stats", kit::OK{"Service statistics"}, [svc](const platform::Context&) { return svc->Stats(); })
      .Unaudited();
}

}  // namespace area::health
