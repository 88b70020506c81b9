#pragma once
// The rules of a visit's bill: charges, payments with their numbers, and the
// visit's summary columns (total, amount paid, payment status). Adding a
// charge or a payment stores the row and rewrites the summary in one
// transaction that holds the visit's row lock, so after any set of
// simultaneous charges and payments the stored totals are the sums of the
// stored rows. Everything keeps to the caller's centre; a visit of another
// centre answers as a missing one.
#include <memory>
#include <string>

#include "area/billing/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Tx;
}  // namespace platform::db

namespace area::billing {

class BillingRepository;

// The payment status of a total and an amount paid: "paid" when the total is
// above 0 and the amount paid reaches it, else "partial" when something was
// paid, else "unpaid".
std::string PaymentStatusOf(double total, double paid);

class BillingService {
 public:
  // A charge or a payment of its own runs in a transaction of the pool.
  BillingService(std::shared_ptr<BillingRepository> repo, std::shared_ptr<platform::db::Pool> pool);

  platform::Expected<VisitBillingSummaryResponse> GetVisitBilling(const platform::Scope& s,
                                                                  const platform::Uuid& visit_id) const;
  // Adds the charge in a transaction of its own.
  platform::Expected<VisitChargeResponse> AddCharge(const platform::Actor& a, const platform::Uuid& visit_id,
                                                    const AddChargeRequest& req) const;
  // Adds the charge inside the caller's transaction (the step behind
  // AddProcedureCharge of area/billing/face.hpp, which other areas call):
  // locks the visit's row, stores the charge as the request gives it and rewrites the visit's summary. 404 for a visit
  // the centre does not have, 422 for a negative quantity or unit price, and
  // 422 on its field for a quantity, price, total or visit total past the
  // bounds of frame/kit/bounds.hpp; any failure leaves the transaction to be rolled
  // back by the caller.
  platform::Expected<VisitChargeResponse> AddChargeInTx(platform::db::Tx& tx, const platform::Scope& s,
                                                        const platform::Uuid& visit_id,
                                                        const AddChargeRequest& req) const;
  // Records the payment with the centre's next payment number of today; 422
  // on amount when the visit's amount paid would pass the money bound.
  platform::Expected<PaymentResponse> CreatePayment(const platform::Actor& a, const platform::Uuid& visit_id,
                                                    const CreatePaymentRequest& req) const;

 private:
  std::shared_ptr<BillingRepository> repo_;
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::billing
