// The audit trail of the caller's centre under /audit-logs (audit:read). The
// recorder that writes it belongs to the route frame (frame/middleware/audit).
#include <memory>

#include "area/audit/repository.hpp"
#include "area/audit/service.hpp"
#include "frame/kit/area.hpp"

namespace area::audit {

void Register(kit::Area& a) {
  auto svc = std::make_shared<AuditService>(std::make_shared<AuditRepository>(a.handles.pool));
  a.Staff("/audit-logs", "audit")
      .Get("/", kit::OK{"Audit logs retrieved"},
           [svc](const platform::Scope& s, pagination::Params p, const kit::Query& q) {
             return svc->List(s, p,
                              {q.Get("user_id"), q.Get("action"), q.Get("resource_type"), q.Get("resource_id"),
                               q.Get("date_from"), q.Get("date_to"), q.Get("sort_by"), q.Get("sort_order")});
           });
}

}  // namespace area::audit
