// GET /dashboard: the key figures of the caller's health centre, for any
// signed-in staff member (no permission code).
#include <memory>

#include "area/dashboard/repository.hpp"
#include "frame/kit/area.hpp"
#include "platform/internal.hpp"
#include "platform/time.hpp"

namespace area::dashboard {

void Register(kit::Area& a) {
  auto repo = std::make_shared<DashboardRepository>(a.handles.pool);
  a.Staff("", "").Get("/dashboard", kit::OK{"Dashboard data"},
                      [repo](const platform::Scope& s) -> platform::Expected<DashboardStats> {
                        auto stats = repo->GetDashboardStats(s, platform::Date::Today());
                        if (!stats) return platform::Unexpected(stats.error(), "Failed to get dashboard data");
                        return stats;
                      });
}

}  // namespace area::dashboard
