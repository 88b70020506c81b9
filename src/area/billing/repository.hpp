#pragma once
// The charges and payments of visits in PostgreSQL, and the visit's summary
// columns. The writes run inside a transaction that first locks the visit's
// row (LockVisit), so that the summary written after a charge or a payment
// is computed from every row stored before it. The steps on a transaction
// or a given querier hold no state: they are static.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/billing/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Querier;
class Tx;
}  // namespace platform::db

namespace area::billing {

// The summary columns of a visit.
struct VisitTotals {
  double total_amount = 0;
  double paid_amount = 0;
  std::string payment_status;
};

class BillingRepository {
 public:
  explicit BillingRepository(std::shared_ptr<platform::db::Pool> pool);

  // Locks the visit's row of the centre and holds its living patient until
  // the transaction ends (visit::HoldVisit); false when there is none
  // (absent, of another centre, or of a deleted patient: what HasVisit does
  // not show is not written either).
  static platform::Expected<bool> LockVisit(platform::db::Tx& tx, const platform::Scope& s, const platform::Uuid& id);
  // Whether the centre has the tariff (active or not).
  static platform::Expected<bool> HasTariff(platform::db::Tx& tx, const platform::Scope& s, const platform::Uuid& id);
  // Whether the centre has the visit with its patient not deleted.
  platform::Expected<bool> HasVisit(const platform::Scope& s, const platform::Uuid& id) const;

  // Inserts the charge (a random id when it has none; total_amount set to
  // quantity × unit_price); fills created_at.
  static platform::Expected<void> CreateVisitCharge(platform::db::Tx& tx, const platform::Context& ctx, VisitCharge& c);
  // Inserts the payment (a random id when it has none); fills created_at.
  static platform::Expected<void> CreatePayment(platform::db::Tx& tx, const platform::Context& ctx, Payment& p);
  // The next payment number of the centre on the date (its YYYY-MM-DD in the
  // date's own zone); given back when the transaction rolls back.
  static platform::Expected<std::string> NextPaymentNumber(platform::db::Tx& tx, const platform::Scope& s,
                                                           const platform::Time& date);

  // The rows of a visit in creation order, on the transaction or the pool.
  static platform::Expected<std::vector<VisitCharge>> GetVisitCharges(const platform::db::Querier& q,
                                                                      const platform::Context& ctx,
                                                                      const platform::Uuid& visit_id);
  static platform::Expected<std::vector<Payment>> GetPaymentsByVisit(const platform::db::Querier& q,
                                                                     const platform::Context& ctx,
                                                                     const platform::Uuid& visit_id);

  // Writes the visit's summary columns.
  static platform::Expected<void> UpdateVisitPayment(platform::db::Tx& tx, const platform::Context& ctx,
                                                     const platform::Uuid& visit_id, const VisitTotals& totals);

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::billing
