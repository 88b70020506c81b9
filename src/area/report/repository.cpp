#include "area/report/repository.hpp"

#include <chrono>
#include <string>

#include "platform/db/db.hpp"

namespace area::report {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;

namespace {

platform::Date DayOf(const platform::Time& t) {
  return platform::Date::FromDays(t.sec >= 0 ? t.sec / 86400 : (t.sec - 86399) / 86400);
}

// visit_date is a calendar date: the period's days, both ends included. A
// start later than its day's first instant (the present moment) leaves that
// day out, as the day's first instant lies before it.
std::string VisitConditions(db::Args& args, const platform::Scope& s, const Period& p, const std::string& v) {
  platform::Date first = DayOf(p.from);
  if (platform::Time::FromUnix(first.DaysFromEpoch() * 86400) < p.from)
    first = platform::Date::FromDays(first.DaysFromEpoch() + 1);
  std::string sql = v + "puskesmas_id = " + args.Add(s.puskesmas_id);
  sql += " AND " + v + "visit_date >= " + args.Add(first);
  sql += " AND " + v + "visit_date <= " + args.Add(DayOf(p.to));
  return sql;
}

// payment_date is an instant: a named last day is included whole.
std::string PaymentConditions(db::Args& args, const platform::Scope& s, const Period& p, const std::string& t) {
  std::string sql = t + "puskesmas_id = " + args.Add(s.puskesmas_id);
  sql += " AND " + t + "payment_date >= " + args.Add(p.from);
  if (p.to_whole_day) {
    sql += " AND " + t + "payment_date < " + args.Add(p.to.Add(std::chrono::hours(24)));
  } else {
    sql += " AND " + t + "payment_date <= " + args.Add(p.to);
  }
  return sql;
}

// The sum of a money column, added as numeric and brought back within the
// range of a double: no stored amount, however large or infinite, makes the
// sum overflow.
std::string MoneySum(const std::string& column) {
  return "LEAST(GREATEST(COALESCE(SUM(" + column +
         "::numeric), 0), -1.7976931348623157e308), 1.7976931348623157e308)::float8";
}

}  // namespace

ReportRepository::ReportRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<ReportPage<VisitReportRow>> ReportRepository::GetVisitReport(const platform::Scope& s, const Period& p,
                                                                      const std::optional<platform::Uuid>& poli,
                                                                      int64_t limit, int64_t offset, bool count) const {
  db::Args args;
  std::string where = VisitConditions(args, s, p, "v.");
  if (poli) where += " AND v.poli_id = " + args.Add(*poli);
  const std::string from =
      " FROM visits v"
      " INNER JOIN patients p ON p.id = v.patient_id AND p.deleted_at IS NULL"
      " INNER JOIN polis pol ON pol.id = v.poli_id"
      " WHERE " +
      where;
  ReportPage<VisitReportRow> out;
  if (count) {
    // The same rows as the joins below: a visit's patient and clinic always
    // exist (NOT NULL foreign keys), so only deleted patients drop a visit.
    auto n = pool_->SelectOne<int64_t>(s.ctx,
                                       "SELECT COUNT(*) FROM visits v WHERE " + where +
                                           " AND NOT EXISTS (SELECT 1 FROM patients p"
                                           " WHERE p.id = v.patient_id AND p.deleted_at IS NOT NULL)",
                                       args);
    if (!n) return Fail(n.error().Wrap("failed to count"));
    out.total = n->value_or(0);
  }
  std::string sql =
      "SELECT v.visit_date, v.visit_number, p.full_name AS patient_name, p.medical_record_number AS mrn,"
      " pol.name AS poli_name, v.visit_status, v.payment_status,"
      " COALESCE(v.total_amount, 0) AS total_amount, COALESCE(v.paid_amount, 0) AS paid_amount" +
      from + " ORDER BY v.visit_date DESC, v.visit_number";
  sql += " LIMIT " + args.Add(limit) + " OFFSET " + args.Add(offset);
  auto rows = pool_->Select<VisitReportRow>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to query"));
  out.rows = std::move(*rows);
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
      " INNER JOIN patients pt ON pt.id = v.patient_id AND pt.deleted_at IS NULL"
      " WHERE " +
      PaymentConditions(args, s, p, "p.");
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
  SummaryReport out;
  {
    db::Args args;
    auto row = pool_->QueryRow(s.ctx,
                               "SELECT COUNT(*), COUNT(DISTINCT patient_id), " + MoneySum("total_amount") +
                                   " FROM visits WHERE " + VisitConditions(args, s, p, ""),
                               args);
    if (!row) return Fail(row.error());
    if (*row) {
      if (auto r = (*row)->Scan(out.total_visits, out.total_patients, out.total_revenue); !r) return Fail(r.error());
    }
  }
  {
    db::Args args;
    auto sum = pool_->SelectOne<double>(
        s.ctx, "SELECT " + MoneySum("amount") + " FROM payments WHERE " + PaymentConditions(args, s, p, ""), args);
    if (!sum) return Fail(sum.error());
    out.total_payments = sum->value_or(0);
  }
  return out;
}

}  // namespace area::report
