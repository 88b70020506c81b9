/*
 * Runs the SQL behind a visit's bill. A write follows one order on a single transaction:
 * LockVisit, the insert of a charge or payment, a fresh read of the visit's rows, then
 * UpdateVisitPayment with their sums. Reads for display go through the pool after HasVisit. The
 * statements keyed by visit id alone do not check the centre, so a caller must have passed
 * LockVisit or HasVisit first.
 */
#include "area/billing/repository.hpp"

#include <string>

#include "area/patient/face.hpp"
#include "area/visit/face.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::billing {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Wrapped;

namespace {

constexpr auto kCharge = db::AllColumns<VisitCharge>();
// created_at stays out of the insert lists because the inserts read it back through RETURNING. The
// lists come from the described row structs, so a member added there also needs its column in the
// table.
constexpr auto kChargeInsert = db::ColumnsExcept<VisitCharge>({"created_at"});
constexpr auto kPayment = db::AllColumns<Payment>();
constexpr auto kPaymentInsert = db::ColumnsExcept<Payment>({"created_at"});

}  // namespace

BillingRepository::BillingRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<bool> BillingRepository::LockVisit(db::Tx& tx, const platform::Scope& s, const platform::Uuid& id) {
  // A failed query is an error, while a visit that could not be held is a plain false, which lets
  // the caller answer 404 for the second alone.
  auto held = visit::HoldVisit(tx, s, id, visit::VisitHold::kVisit);
  if (!held) return Fail(held.error());
  return held->has_value();
}

Expected<bool> BillingRepository::HasTariff(db::Tx& tx, const platform::Scope& s, const platform::Uuid& id) {
  auto found = tx.SelectOne<bool>(s.ctx, "SELECT EXISTS(SELECT 1 FROM tariffs WHERE id = $1 AND puskesmas_id = $2)", id,
                                  s.puskesmas_id);
  if (!found) return Fail(found.error().Wrap("failed to get tariff"));
  return found->value_or(false);
}

// The join drops a visit whose patient fails the LivingPatient condition, so it answers false like
// an unknown id. Nothing is locked here; a write needs LockVisit instead.
Expected<bool> BillingRepository::HasVisit(const platform::Scope& s, const platform::Uuid& id) const {
  auto found =
      pool_->SelectOne<bool>(s.ctx,
                             "SELECT EXISTS(SELECT 1 FROM visits v JOIN patients p ON p.id = v.patient_id AND " +
                                 patient::LivingPatient("p") + " WHERE v.id = $1 AND v.puskesmas_id = $2)",
                             id, s.puskesmas_id);
  if (!found) return Fail(found.error().Wrap("failed to find visit"));
  return found->value_or(false);
}

Expected<void> BillingRepository::CreateVisitCharge(db::Tx& tx, const platform::Context& ctx, VisitCharge& c) {
  if (c.id.IsNil()) c.id = platform::Uuid::New();
  // Overwrites any total the caller left in c, so the stored total follows from the row's own
  // figures: a quantity of 3 at 2500 gives 7500.
  c.total_amount = c.quantity * c.unit_price;
  db::Args args;
  std::string sql = "INSERT INTO visit_charges " + db::InsertList(args, c, kChargeInsert) + " RETURNING created_at";
  if (auto row = db::WriteReturning(tx, ctx, c, "failed to create visit charge", sql, args); !row) return row;
  return {};
}

Expected<void> BillingRepository::CreatePayment(db::Tx& tx, const platform::Context& ctx, Payment& p) {
  if (p.id.IsNil()) p.id = platform::Uuid::New();
  db::Args args;
  std::string sql = "INSERT INTO payments " + db::InsertList(args, p, kPaymentInsert) + " RETURNING created_at";
  if (auto row = db::WriteReturning(tx, ctx, p, "failed to create payment", sql, args); !row) return row;
  return {};
}

Expected<std::string> BillingRepository::NextPaymentNumber(db::Tx& tx, const platform::Scope& s,
                                                           const platform::Time& date) {
  auto n = tx.SelectOne<std::optional<std::string>>(s.ctx, "SELECT get_next_payment_number($1, $2)", s.puskesmas_id,
                                                    date.FormatDate());
  if (!n) return Fail(n.error().Wrap("failed to get payment number"));
  // The outer optional is empty when no row came back, the inner one when the function returned
  // NULL. Both are failures, so no payment is stored without a number.
  if (!*n || !**n) return Fail("failed to get payment number: no rows in result set");
  return ***n;
}

Expected<std::vector<VisitCharge>> BillingRepository::GetVisitCharges(const db::Querier& q,
                                                                      const platform::Context& ctx,
                                                                      const platform::Uuid& visit_id) {
  // The id settles the order of rows with an equal created_at, so repeated reads list, and add up,
  // the charges in the same order. Given a transaction, the query also sees the charge just
  // inserted on it.
  return Wrapped(
      q.Select<VisitCharge>(
          ctx, "SELECT " + db::Columns(kCharge) + " FROM visit_charges WHERE visit_id = $1 ORDER BY created_at, id",
          visit_id),
      "failed to get visit charges");
}

Expected<std::vector<Payment>> BillingRepository::GetPaymentsByVisit(const db::Querier& q, const platform::Context& ctx,
                                                                     const platform::Uuid& visit_id) {
  return Wrapped(
      q.Select<Payment>(
          ctx, "SELECT " + db::Columns(kPayment) + " FROM payments WHERE visit_id = $1 ORDER BY created_at, id",
          visit_id),
      "failed to get payments");
}

Expected<void> BillingRepository::UpdateVisitPayment(db::Tx& tx, const platform::Context& ctx,
                                                     const platform::Uuid& visit_id, const VisitTotals& t) {
  auto n = tx.Exec(ctx,
                   "UPDATE visits SET total_amount = $2, paid_amount = $3, payment_status = $4, "
                   "updated_at = CURRENT_TIMESTAMP WHERE id = $1",
                   visit_id, t.total_amount, t.paid_amount, t.payment_status);
  if (!n) return Fail(n.error().Wrap("failed to update visit payment"));
  // A missing row is an error rather than a silent no-op, so a charge or payment is not committed
  // without the visit's new totals.
  if (*n != 1) return Fail("failed to update visit payment: visit not updated");
  return {};
}

}  // namespace area::billing
