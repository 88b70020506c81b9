#include "area/report/repository.hpp"

#include <algorithm>
#include <string>

#include "area/patient/face.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"

namespace area::report {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;

namespace {

// Visits of one day of a report.
struct DayCount {
  platform::Date visit_date;
  int64_t visits = 0;
};
BOOST_DESCRIBE_STRUCT(DayCount, (), (visit_date, visits))

// The day of a period's instant on the UTC calendar its bounds are drawn on.
platform::Date UtcDay(const platform::Time& t) { return platform::DayOf(t.UTC()); }

// The first day whose first instant is at or after t.
platform::Date FirstDayFrom(const platform::Time& t) {
  platform::Date first = UtcDay(t);
  if (platform::Time::FromUnix(first.DaysFromEpoch() * 86400) < t)
    first = platform::Date::FromDays(first.DaysFromEpoch() + 1);
  return first;
}

// visit_date is a calendar date: the period's days, both ends included. A
// start later than its day's first instant (the present moment) leaves that
// day out, as the day's first instant lies before it.
std::string VisitDays(db::Args& args, const Period& p, const std::string& v) {
  return v + "visit_date >= " + args.Add(FirstDayFrom(p.from)) + " AND " + v +
         "visit_date <= " + args.Add(UtcDay(p.to));
}

std::string VisitConditions(db::Args& args, const platform::Scope& s, const Period& p, const std::string& v) {
  return v + "puskesmas_id = " + args.Add(s.puskesmas_id) + " AND " + VisitDays(args, p, v);
}

// The first instant after the whole day d, reckoned by the database: the day
// after 9999-12-31 has no YYYY-MM-DD of its own here.
std::string DayAfter(db::Args& args, const platform::Date& d) { return "(" + args.Add(d) + "::date + 1)"; }

// payment_date is an instant: a named last day is included whole.
std::string PaymentConditions(db::Args& args, const platform::Scope& s, const Period& p, const std::string& t) {
  std::string sql = t + "puskesmas_id = " + args.Add(s.puskesmas_id);
  sql += " AND " + t + "payment_date >= " + args.Add(p.from);
  if (p.to_whole_day) {
    sql += " AND " + t + "payment_date < " + DayAfter(args, UtcDay(p.to));
  } else {
    sql += " AND " + t + "payment_date <= " + args.Add(p.to);
  }
  return sql;
}

// One amount as the kept sums hold it: the finite part as numeric, and
// whether it is +infinity, -infinity or NaN.
std::string MoneyParts(const std::string& column) {
  return "SELECT CASE WHEN " + column + " IN ('Infinity', '-Infinity', 'NaN') THEN 0 ELSE " + column +
         "::numeric END, (" + column + " = 'Infinity')::int, (" + column + " = '-Infinity')::int, (" + column +
         " = 'NaN')::int";
}

// The sum of money amounts, added as numeric and brought back within the
// range of a double: no stored amount, however large or infinite, makes the
// sum overflow. The statement `parts` gives the amounts' parts (finite sum,
// +infinities, -infinities, NaNs), from kept sums or rows; they add up to
// what the amounts themselves would have as numeric.
std::string MoneyOfSums(const std::string& parts) {
  return "(SELECT LEAST(GREATEST(CASE WHEN SUM(na) > 0 OR (SUM(pi) > 0 AND SUM(ni) > 0) THEN 'NaN'::numeric"
         " WHEN SUM(pi) > 0 THEN 'Infinity'::numeric WHEN SUM(ni) > 0 THEN '-Infinity'::numeric"
         " ELSE COALESCE(SUM(f), 0) END, -1.7976931348623157e308), 1.7976931348623157e308)::float8"
         " FROM (" +
         parts + ") x (f, pi, ni, na))";
}

}  // namespace

ReportRepository::ReportRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<ReportPage<VisitReportRow>> ReportRepository::GetVisitReport(const platform::Scope& s, const Period& p,
                                                                      const std::optional<platform::Uuid>& poli,
                                                                      int64_t limit, int64_t offset, bool count) const {
  // The period's (and clinic's) conditions on the visits (v.) or on their
  // per-day counts (c.), whose columns have the same names.
  auto conditions = [&](db::Args& args, const std::string& t) {
    std::string sql = VisitConditions(args, s, p, t);
    if (poli) sql += " AND " + t + "poli_id = " + args.Add(*poli);
    return sql;
  };
  // The page in one pass over the index in the report's order, each row's
  // patient and clinic found by primary key (a visit's patient and clinic
  // always exist, NOT NULL foreign keys, so only a deleted patient drops a
  // visit). With a last day the page starts on that day, `skip` visits into
  // it. A visit's patient is looked up by its key alone (a subquery, never
  // a join against the deleted patients, nor the page joined back to the
  // centre's visits): however few rows the planner expects of a centre, no
  // plan of this statement matches every visit against every other row. (The
  // subquery is a truth value rather than "IS NULL", which the planner
  // takes for a rare outcome.)
  auto page = [&](const db::Querier& q, const std::optional<platform::Date>& last_day,
                  int64_t skip) -> Expected<std::vector<VisitReportRow>> {
    db::Args args;
    std::string where = conditions(args, "v.");
    if (last_day) where += " AND v.visit_date <= " + args.Add(*last_day);
    std::string sql =
        "SELECT v.visit_date, v.visit_number, p.full_name AS patient_name, p.medical_record_number AS mrn,"
        " pol.name AS poli_name, v.visit_status, v.payment_status,"
        " COALESCE(v.total_amount, 0) AS total_amount, COALESCE(v.paid_amount, 0) AS paid_amount"
        " FROM (SELECT v.visit_date, v.visit_number, v.patient_id, v.poli_id, v.visit_status, v.payment_status,"
        " v.total_amount, v.paid_amount FROM visits v WHERE " +
        where + " AND (SELECT " + patient::LivingPatient("p") +
        " FROM patients p WHERE p.id = v.patient_id)"
        " ORDER BY v.visit_date DESC, v.visit_number LIMIT " +
        args.Add(limit) + " OFFSET " + args.Add(skip) +
        ") v"
        " INNER JOIN patients p ON p.id = v.patient_id"
        " INNER JOIN polis pol ON pol.id = v.poli_id"
        " ORDER BY v.visit_date DESC, v.visit_number";
    auto rows = q.Select<VisitReportRow>(s.ctx, sql, args);
    if (!rows) return Fail(rows.error().Wrap("failed to query"));
    return std::move(*rows);
  };

  // The visits of each day from the kept counts, less those of deleted
  // patients (few; each one's visits of this centre read through the index
  // by patient: OFFSET 0 keeps that lookup a subquery for each deleted
  // patient, planned without the centre's own figures, which the planner
  // may take for a handful): the total, and the day
  // the page starts on. Counts and page come from one snapshot, each planned
  // for its own period and page (a plan made once for any period would walk
  // the whole history for the deleted patients' visits or sort the period).
  ReportPage<VisitReportRow> out;
  auto r = pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    out = ReportPage<VisitReportRow>{};  // a run again starts clean
    if (auto set = tx.ExecScript(s.ctx,
                                 "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY;"
                                 " SET LOCAL plan_cache_mode = force_custom_plan");
        !set)
      return Fail(set.error().Wrap("failed to query"));
    std::optional<platform::Date> last_day;
    int64_t skip = 0;
    if (count || offset > 0) {
      db::Args args;
      std::string sql =
          "SELECT visit_date, SUM(n)::bigint AS visits FROM (SELECT c.visit_date, SUM(c.visits) AS n"
          " FROM visit_day_counts c WHERE " +
          conditions(args, "c.") +
          " GROUP BY c.visit_date"
          " UNION ALL SELECT v.visit_date, -COUNT(*) FROM patients p CROSS JOIN LATERAL (SELECT v.visit_date"
          " FROM visits v WHERE v.patient_id = p.id AND " +
          conditions(args, "v.") + " OFFSET 0) v WHERE " + patient::DeletedPatient("p") +
          " GROUP BY v.visit_date) d GROUP BY visit_date"
          " HAVING SUM(n) > 0 ORDER BY visit_date DESC";
      auto days = tx.Select<DayCount>(s.ctx, sql, args);
      if (!days) return Fail(days.error().Wrap("failed to count"));
      int64_t before = 0;  // visits of the days after the one looked at
      for (const DayCount& d : *days) {
        if (!last_day && before + d.visits > offset) {
          last_day = d.visit_date;
          skip = offset - before;
        }
        before += d.visits;
      }
      out.total = before;
      if (!last_day) return {};  // nothing from the offset on
    }
    auto rows = page(tx, last_day, skip);
    if (!rows) return Fail(rows.error());
    out.rows = std::move(*rows);
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

Expected<std::vector<StockReportRow>> ReportRepository::GetPharmacyStockReport(const platform::Scope& s,
                                                                               bool low_stock_only) const {
  std::string sql =
      "SELECT m.name AS medicine_name, COALESCE(s.batch_number, '-') AS batch_number, s.expiry_date, s.quantity,"
      " COALESCE(s.unit_text, '-') AS unit_text"
      " FROM medicine_stocks s"
      " INNER JOIN medicine_references m ON m.id = s.medicine_reference_id AND m.is_active = true"
      " WHERE s.puskesmas_id = $1 AND s.is_active = true";
  if (low_stock_only) sql += " AND s.quantity < 10";
  sql += " ORDER BY m.name, s.expiry_date NULLS LAST";
  auto rows = pool_->Select<StockReportRow>(s.ctx, sql, s.puskesmas_id);
  if (!rows) return Fail(rows.error().Wrap("failed to query"));
  return std::move(*rows);
}

Expected<ReportPage<BillingReportRow>> ReportRepository::GetBillingReport(const platform::Scope& s, const Period& p,
                                                                          int64_t limit, int64_t offset,
                                                                          bool count) const {
  db::Args args;
  const std::string from =
      " FROM payments p"
      " INNER JOIN visits v ON v.id = p.visit_id"
      " INNER JOIN patients pt ON pt.id = v.patient_id AND " +
      patient::LivingPatient("pt") + " WHERE " + PaymentConditions(args, s, p, "p.");
  ReportPage<BillingReportRow> out;
  if (count) {
    auto n = pool_->SelectOne<int64_t>(s.ctx, "SELECT COUNT(*)" + from, args);
    if (!n) return Fail(n.error().Wrap("failed to count"));
    out.total = n->value_or(0);
  }
  std::string sql =
      "SELECT p.payment_date AS date, p.payment_number, v.visit_number, pt.full_name AS patient_name, p.amount,"
      " p.payment_method" +
      from + " ORDER BY p.payment_date DESC, p.payment_number";
  sql += " LIMIT " + args.Add(limit) + " OFFSET " + args.Add(offset);
  auto rows = pool_->Select<BillingReportRow>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to query"));
  out.rows = std::move(*rows);
  return out;
}

Expected<SummaryReport> ReportRepository::GetSummaryReport(const platform::Scope& s, const Period& p) const {
  // The payments of whole UTC days from the kept sums: the days from the
  // first midnight at or after the start to the last midnight at or before
  // the end (the period's own condition decides about that instant). The
  // part days before and after them come from the rows.
  const platform::Date first_day = FirstDayFrom(p.from);
  const platform::Time first_midnight = platform::Time::FromUnix(first_day.DaysFromEpoch() * 86400);
  // The day after the last whole day: the one after a named last day, or
  // the end's own day (never before the first).
  auto last_day = [&](db::Args& a) {
    return p.to_whole_day ? DayAfter(a, UtcDay(p.to)) : a.Add(std::max(first_day, UtcDay(p.to)));
  };

  // All four figures in one statement, so from one snapshot. The visits are
  // all of the period's (a deleted patient's included), counted per day and
  // clinic. The distinct patients of a period shorter than 400 days are
  // those whose first visit day within it has the day of their visit before
  // it (kept back to 400 days) before the period's start; a longer period's
  // are read from the visits' index.
  db::Args args;
  std::string patients;
  if (UtcDay(p.to).DaysFromEpoch() - first_day.DaysFromEpoch() < 400) {
    patients = "SELECT COALESCE(SUM(patients), 0)::bigint FROM visit_patient_days WHERE " +
               VisitConditions(args, s, p, "") + " AND prior_date < " + args.Add(first_day);
  } else {
    patients =
        "SELECT COUNT(*) FROM (SELECT DISTINCT patient_id FROM visits WHERE " + VisitConditions(args, s, p, "") + ") d";
  }
  std::string sql =
      "SELECT (SELECT COALESCE(SUM(visits), 0)::bigint FROM visit_day_counts WHERE " + VisitConditions(args, s, p, "") +
      "), (" + patients + "), " +
      MoneyOfSums("SELECT revenue, pos_inf, neg_inf, nan FROM visit_day_sums WHERE " +
                  VisitConditions(args, s, p, "")) +
      ", " +
      MoneyOfSums("SELECT amount, pos_inf, neg_inf, nan FROM payment_day_sums WHERE puskesmas_id = " +
                  args.Add(s.puskesmas_id) + " AND payment_day >= " + args.Add(first_day) + " AND payment_day < " +
                  last_day(args) + " UNION ALL " + MoneyParts("amount") + " FROM payments WHERE " +
                  PaymentConditions(args, s, p, "") + " AND payment_date < " + args.Add(first_midnight) +
                  " UNION ALL " + MoneyParts("amount") + " FROM payments WHERE " + PaymentConditions(args, s, p, "") +
                  " AND payment_date >= " + last_day(args));
  // Planned for its own period: a plan made once for any period would hash
  // a year's patients, or read a centre's whole history for a day's.
  SummaryReport out;
  auto r = pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    if (auto set = tx.ExecScript(s.ctx, "SET TRANSACTION READ ONLY; SET LOCAL plan_cache_mode = force_custom_plan");
        !set)
      return Fail(set.error());
    auto row = tx.QueryRow(s.ctx, sql, args);
    if (!row) return Fail(row.error());
    if (*row) {
      if (auto scan = (*row)->Scan(out.total_visits, out.total_patients, out.total_revenue, out.total_payments); !scan)
        return Fail(scan.error());
    }
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace area::report
