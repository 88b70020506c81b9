/*
 * Keeps a visit's stored totals and payment status in step with its charge and payment rows. Each
 * write locks the visit, inserts its row and has Recompute sum all the rows again, within one
 * transaction, so a failure at any step must undo the whole. Charges from HTTP and from other
 * areas meet in AddChargeOnTx, which leaves the transaction to its caller; AddCharge and
 * CreatePayment open their own. The read path sums the rows with the same helpers, so both sides
 * apply the same status rule.
 */
#include "area/billing/service.hpp"

#include <utility>
#include <vector>

#include "area/billing/face.hpp"
#include "area/billing/repository.hpp"
#include "area/visit/face.hpp"
#include "frame/kit/bounds.hpp"
#include "platform/clock.hpp"
#include "platform/db/db.hpp"
#include "platform/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/records.hpp"

namespace area::billing {

namespace log = platform::log;
using platform::Expected;
using platform::Fail;
using platform::Internal;

namespace {

std::shared_ptr<const platform::AppError> VisitNotFound() { return platform::NewNotFoundError("Visit"); }

// Sums in creation order, the order the rows are read in.
double SumCharges(const std::vector<VisitCharge>& charges) {
  double t = 0;
  for (const auto& c : charges) t += c.total_amount;
  return t;
}
double SumPayments(const std::vector<Payment>& payments) {
  double p = 0;
  for (const auto& x : payments) p += x.amount;
  return p;
}

// The sum a request raises: the visit's total (a charge) or its amount paid
// (a payment).
enum class Raised { kTotal, kPaid };

// Rewrites the visit's summary from its rows; the raised sum past the money
// bound is refused on the request's field.
Expected<void> Recompute(platform::db::Tx& tx, const platform::Context& ctx, const platform::Uuid& visit_id,
                         Raised raised) {
  // Reads on the caller's transaction, after its insert, so the new row is part of the sums.
  // Adding the new amount to the stored total instead would carry any earlier difference forward.
  auto charges = BillingRepository::GetVisitCharges(tx, ctx, visit_id);
  if (!charges) return Fail(charges.error());
  auto payments = BillingRepository::GetPaymentsByVisit(tx, ctx, visit_id);
  if (!payments) return Fail(payments.error());
  VisitTotals t;
  t.total_amount = SumCharges(*charges);
  t.paid_amount = SumPayments(*payments);
  // Only the sum this request raises is checked, so the error names a field of that request. The
  // row is already inserted by now, so the refusal relies on the transaction being rolled back.
  auto within = raised == Raised::kTotal ? kit::WithinMoney(t.total_amount, "total_amount")
                                         : kit::WithinMoney(t.paid_amount, "amount");
  if (!within) return within;
  t.payment_status = PaymentStatusOf(t.total_amount, t.paid_amount);
  return BillingRepository::UpdateVisitPayment(tx, ctx, visit_id, t);
}

// A charge on the visit within the caller's transaction; see
// BillingService::AddChargeInTx.
Expected<VisitChargeResponse> AddChargeOnTx(platform::db::Tx& tx, const platform::Scope& s,
                                            const platform::Uuid& visit_id, const AddChargeRequest& req) {
  if (req.quantity < 0) return Fail(platform::NewValidationError("quantity must not be negative"));
  if (req.unit_price < 0) return Fail(platform::NewValidationError("unit_price must not be negative"));
  // The request's rules hold these for HTTP; another area's charge is bound
  // all the same, and so is the product.
  if (auto ok = kit::WithinQuantity(req.quantity, "quantity"); !ok) return Fail(ok.error());
  if (auto ok = kit::WithinMoney(req.unit_price, "unit_price"); !ok) return Fail(ok.error());
  if (req.bpjs_amount.value) {
    if (auto ok = kit::WithinMoney(*req.bpjs_amount.value, "bpjs_amount"); !ok) return Fail(ok.error());
  }
  // Two values within their own limits can still give a huge product: the HTTP rules accept a
  // quantity of 1000000 and a unit price of 1000000000000, which multiply to 10^18.
  if (auto ok = kit::WithinMoney(req.quantity * req.unit_price, "total_amount"); !ok) return Fail(ok.error());
  // The lock must come before the insert and the sums. With 100 on the visit and charges of 20 and
  // 30 arriving together, unlocked transactions could store 120 or 130; with the lock the second
  // waits, sees the first and stores 150.
  auto locked = BillingRepository::LockVisit(tx, s, visit_id);
  if (!locked) return Fail(locked.error());
  if (!*locked) return Fail(VisitNotFound());
  // A tariff the charge names must be one of the caller's centre; another
  // centre's answers as an unknown one.
  if (req.tariff_id.value) {
    auto tariff = BillingRepository::HasTariff(tx, s, *req.tariff_id.value);
    if (!tariff) return Fail(tariff.error());
    if (!*tariff) return Fail(platform::NewNotFoundError("Tariff"));
  }

  auto c = platform::Copied<VisitCharge>(req);
  // The visit and the centre come from the arguments, not from the request body. CreateVisitCharge
  // fills the id, total_amount and created_at in c, which the response then copies.
  c.visit_id = visit_id;
  c.puskesmas_id = s.puskesmas_id;
  if (auto r = BillingRepository::CreateVisitCharge(tx, s.ctx, c); !r) return Fail(r.error());
  if (auto r = Recompute(tx, s.ctx, visit_id, Raised::kTotal); !r) return Fail(r.error());
  return platform::Copied<VisitChargeResponse>(c);
}

}  // namespace

// Paid needs a total above zero, so a visit without charges is not paid by default: (0, 0) is
// unpaid and (0, 50) partial. With a total of 100, a payment of 40 is partial, and 100 or 150 is
// paid.
std::string PaymentStatusOf(double total, double paid) {
  if (total > 0 && total <= paid) return visit::PaymentStatusPaid;
  if (paid > 0) return visit::PaymentStatusPartial;
  return visit::PaymentStatusUnpaid;
}

BillingService::BillingService(std::shared_ptr<BillingRepository> repo, std::shared_ptr<platform::db::Pool> pool)
    : repo_(std::move(repo)), pool_(std::move(pool)) {}

Expected<VisitBillingSummaryResponse> BillingService::GetVisitBilling(const platform::Scope& s,
                                                                      const platform::Uuid& visit_id) const {
  auto found = repo_->HasVisit(s, visit_id);
  if (!found) return Internal(found.error(), "Failed to get visit");
  if (!*found) return Fail(VisitNotFound());
  auto charges = repo_->GetVisitCharges(*pool_, s.ctx, visit_id);
  if (!charges) return Internal(charges.error(), "Failed to get charges", {{"visit_id", visit_id.String()}});
  auto payments = repo_->GetPaymentsByVisit(*pool_, s.ctx, visit_id);
  if (!payments) return Internal(payments.error(), "Failed to get payments", {{"visit_id", visit_id.String()}});
  VisitBillingSummaryResponse r;
  r.visit_id = visit_id;
  r.total_charges = SumCharges(*charges);
  r.total_paid = SumPayments(*payments);
  // Not cut off at zero: charges of 100 against payments of 150 give -50.
  r.balance_due = r.total_charges - r.total_paid;
  r.payment_status = PaymentStatusOf(r.total_charges, r.total_paid);
  r.charges.reserve(charges->size());
  for (const auto& c : *charges) r.charges.push_back(platform::Copied<VisitChargeResponse>(c));
  r.payments.reserve(payments->size());
  for (const auto& p : *payments) r.payments.push_back(platform::Copied<PaymentResponse>(p));
  return r;
}

Expected<VisitChargeResponse> BillingService::AddChargeInTx(platform::db::Tx& tx, const platform::Scope& s,
                                                            const platform::Uuid& visit_id,
                                                            const AddChargeRequest& req) const {
  return AddChargeOnTx(tx, s, visit_id, req);
}

Expected<void> AddProcedureCharge(platform::db::Tx& tx, const platform::Scope& s, const platform::Uuid& visit_id,
                                  const ProcedureCharge& charge) {
  // Works without a BillingService, on the caller's transaction. The tariff and the insurer's
  // amount stay unset, so their checks are skipped, and with a quantity of 1 the total equals the
  // unit price.
  AddChargeRequest req;
  req.charge_type = ChargeTypeProcedure;
  req.charge_code = charge.code;
  req.charge_name = charge.name;
  req.quantity = 1;
  req.unit_price = charge.unit_price;
  req.is_bpjs_covered = false;
  req.notes = charge.notes;
  auto added = AddChargeOnTx(tx, s, visit_id, req);
  if (!added) return Fail(added.error());
  return {};
}

Expected<VisitChargeResponse> BillingService::AddCharge(const platform::Actor& a, const platform::Uuid& visit_id,
                                                        const AddChargeRequest& req) const {
  VisitChargeResponse out;
  auto r = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    auto added = AddChargeInTx(tx, a, visit_id, req);
    if (!added) return Fail(added.error());
    // Carries the answer out of the lambda; it is returned only once InTx has reported success.
    out = std::move(*added);
    return {};
  });
  if (!r) return platform::PassOrInternal(r.error(), "Failed to add charge");
  return out;
}

Expected<PaymentResponse> BillingService::CreatePayment(const platform::Actor& a, const platform::Uuid& visit_id,
                                                        const CreatePaymentRequest& req) const {
  Payment p;
  auto r = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    auto locked = repo_->LockVisit(tx, a, visit_id);
    if (!locked) return Fail(locked.error());
    if (!*locked) return Fail(VisitNotFound());
    // One clock reading serves both the payment number and payment_date, so the two cannot fall on
    // different days around midnight. The number is drawn after the visit is found, so an unknown
    // visit uses none.
    const platform::Time now = platform::ClockNow();
    auto number = repo_->NextPaymentNumber(tx, a, now);
    if (!number) return Fail(number.error());

    platform::CopyMembers(p, req);
    p.visit_id = visit_id;
    p.puskesmas_id = a.puskesmas_id;
    p.payment_number = std::move(*number);
    p.payment_date = now;
    p.created_by = a.user_id;
    if (auto c = repo_->CreatePayment(tx, a.ctx, p); !c) return Fail(c.error());
    // An overpayment is accepted, since nothing here compares the amount with what is due; the
    // limit is the money bound on the sum of all payments.
    return Recompute(tx, a.ctx, visit_id, Raised::kPaid);
  });
  if (!r) return platform::PassOrInternal(r.error(), "Failed to record payment");
  // Logged after InTx has succeeded, so a payment that was rolled back leaves no such entry.
  log::Info()
      .Str("visit_id", visit_id.String())
      .Str("payment_number", p.payment_number)
      .Float("amount", p.amount)
      .Msg("Payment recorded");
  return platform::Copied<PaymentResponse>(p);
}

}  // namespace area::billing
