#pragma once
// The dashboard's figures of one health centre, from the counts that the
// database keeps as patients, visits and diagnoses change (patient_counts,
// visit_day_counts, diagnosis_day_counts) and the clinics' names.
#include <memory>

#include "area/dashboard/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"

namespace platform::db {
class Pool;
}

namespace area::dashboard {

class DashboardRepository {
 public:
  explicit DashboardRepository(std::shared_ptr<platform::db::Pool> pool);

  // Today is the given calendar date; the month starts on its day 1 and the
  // trend seven days before it. No range has an upper bound. The statements
  // run in one read-only snapshot.
  platform::Expected<DashboardStats> GetDashboardStats(const platform::Scope& s, const platform::Date& today) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::dashboard
