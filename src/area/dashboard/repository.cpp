/*
 * Gathers one health centre's dashboard figures in a single transaction: four totals first, then
 * three grouped lists. Each query is bound to the scope's puskesmas_id as $1 and reads counts kept
 * per day or per centre instead of counting visits itself. The first failure ends the callback
 * with an error that names the figure, so the caller gets either the full set or none.
 */
#include "area/dashboard/repository.hpp"

#include <string>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"

namespace area::dashboard {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;

DashboardRepository::DashboardRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<DashboardStats> DashboardRepository::GetDashboardStats(const platform::Scope& s,
                                                                const platform::Date& today) const {
  // For 3 May the month starts on 1 May and the trend on 26 April. Going through day numbers lets
  // the trend cross a month or year border, and with today included it spans eight dates.
  const platform::Date month_start{today.year, today.month, 1};
  const platform::Date trend_start = platform::Date::FromDays(today.DaysFromEpoch() - 7);
  DashboardStats out;
  // The isolation level has to be set before the first query, as PostgreSQL refuses to change it
  // afterwards. At the default level each statement would see its own snapshot, and a visit saved
  // in between could be in the trend but not in today's total.
  auto r = pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    // One snapshot for every figure.
    if (auto set = tx.Exec(s.ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"); !set)
      return Fail(set.error().Wrap("failed to start the dashboard snapshot"));

    // Runs a query that yields one number. The centre is always $1, so the extra arguments start
    // at $2; what only serves the error text.
    auto count = [&](const char* what, std::string_view sql, const auto&... args) -> Expected<int64_t> {
      auto n = tx.SelectOne<int64_t>(s.ctx, sql, s.puskesmas_id, args...);
      if (!n) return Fail(n.error().Wrap(platform::Cat("failed to get ", what)));
      return n->value_or(0);
    };
    // The living patients are counted as the register changes; the visit
    // and diagnosis figures are sums of the per-day counts (a day or clinic
    // whose visits have all gone keeps a row of zeros, left out below).
    auto patients = count("total patients",
                          "SELECT COALESCE((SELECT live FROM patient_counts WHERE puskesmas_id = $1), 0)::bigint");
    // count has already added its context to the error, so it is passed on without a second Wrap.
    if (!patients) return Fail(patients.error());
    auto visits_today = count("visits today",
                              "SELECT COALESCE(SUM(visits), 0)::bigint FROM visit_day_counts"
                              " WHERE puskesmas_id = $1 AND visit_date = $2",
                              today);
    if (!visits_today) return Fail(visits_today.error());
    // With no upper bound, a visit dated tomorrow counts for the month but not for today.
    auto visits_month = count("visits month",
                              "SELECT COALESCE(SUM(visits), 0)::bigint FROM visit_day_counts"
                              " WHERE puskesmas_id = $1 AND visit_date >= $2",
                              month_start);
    if (!visits_month) return Fail(visits_month.error());
    // Sums the waiting column of the same rows, not visits.
    auto pending = count("pending queue",
                         "SELECT COALESCE(SUM(waiting), 0)::bigint FROM visit_day_counts"
                         " WHERE puskesmas_id = $1 AND visit_date = $2",
                         today);
    if (!pending) return Fail(pending.error());
    out.total_patients = *patients;
    out.total_visits_today = *visits_today;
    out.total_visits_month = *visits_month;
    out.pending_queue = *pending;

    // Groups by name, not id: two clinics of one name with 4 and 3 visits show as a single row of
    // 7. The join does not test is_active, so a deactivated clinic keeps its visits here. Ordering
    // ties by name makes it definite which rows the limit of 10 keeps.
    auto by_poli = tx.Select<PoliCount>(s.ctx,
                                        "SELECT pl.name AS poli_name, SUM(c.visits)::bigint AS count"
                                        " FROM visit_day_counts c JOIN polis pl ON pl.id = c.poli_id"
                                        " WHERE c.puskesmas_id = $1 AND c.visit_date >= $2"
                                        " GROUP BY pl.name HAVING SUM(c.visits) > 0"
                                        " ORDER BY count DESC, pl.name LIMIT 10",
                                        s.puskesmas_id, month_start);
    if (!by_poli) return Fail(by_poli.error().Wrap("failed to get visits by poli"));
    out.statistics.visits_by_poli = std::move(*by_poli);

    // Same pattern by diagnosis code: zero sums are dropped before the limit applies, and ties go
    // by code.
    auto diagnoses = tx.Select<DiagnosisCount>(s.ctx,
                                               "SELECT icd10_code, SUM(n)::bigint AS count FROM diagnosis_day_counts"
                                               " WHERE puskesmas_id = $1 AND visit_date >= $2"
                                               " GROUP BY icd10_code HAVING SUM(n) > 0"
                                               " ORDER BY count DESC, icd10_code LIMIT 10",
                                               s.puskesmas_id, month_start);
    if (!diagnoses) return Fail(diagnoses.error().Wrap("failed to get top diagnoses"));
    out.statistics.top_diagnoses = std::move(*diagnoses);

    // The table has rows per clinic, so they are summed per date. A date without visits has no
    // entry, so a reader of the trend must not expect consecutive days. Sorting uses the date
    // itself, not its text.
    auto trend = tx.Select<DateCount>(s.ctx,
                                      "SELECT to_char(visit_date, 'YYYY-MM-DD') AS date, SUM(visits)::bigint AS count"
                                      " FROM visit_day_counts WHERE puskesmas_id = $1 AND visit_date >= $2"
                                      " GROUP BY visit_date HAVING SUM(visits) > 0 ORDER BY visit_date",
                                      s.puskesmas_id, trend_start);
    if (!trend) return Fail(trend.error().Wrap("failed to get patient trend"));
    out.statistics.patient_trend = std::move(*trend);
    return {};
  });
  // Also covers a failure of the transaction itself, in which case the figures already in out are
  // dropped.
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace area::dashboard
