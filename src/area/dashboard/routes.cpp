// GET /dashboard: the key figures of the caller's health centre, for any
// signed-in staff member (no permission code).
#include <memory>

#include "area/dashboard/repository.hpp"
#include "frame/kit/area.hpp"
#include "platform/clock.hpp"
#include "platform/internal.hpp"

namespace area::dashboard {

namespace {

// Today on the server's local calendar, the date visit and payment numbers
// are drawn for.
platform::Date LocalToday() {
  const platform::Time now = platform::ClockNow();
  int64_t wall = now.sec + now.offset;
  return platform::Date::FromDays(wall >= 0 ? wall / 86400 : (wall - 86399) / 86400);
}

}  // namespace

void Register(kit::Area& a) {
  auto repo = std::make_shared<DashboardRepository>(a.handles.pool);
  a.Staff("", "").Get("/dashboard", kit::OK{"Dashboard data"},
                      [repo](const platform::Scope& s) -> platform::Expected<DashboardStats> {
                        auto stats = repo->GetDashboardStats(s, LocalToday());
                        if (!stats) return platform::Unexpected(stats.error(), "Failed to get dashboard data");
                        return stats;
                      });
}

}  // namespace area::dashboard
