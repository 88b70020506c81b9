#pragma once
// The pharmacy in PostgreSQL: stock entries and their ledger, dispensings and
// purchase orders. Every method keeps to the scope's centre in its SQL.
//
// A stock entry's quantity only changes by a relative update under the row's
// lock, in the transaction that writes its movement: concurrent changes never
// overwrite each other, the quantity never goes below 0, and every change has
// exactly one movement with the exact quantities before and after.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "area/pharmacy/model.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Tx;
}  // namespace platform::db

namespace area::pharmacy {

// The stock list's filters ready for the query.
struct StockFilter {
  std::string search;
  std::optional<platform::Uuid> category_id;
  std::optional<platform::Uuid> medicine_reference_id;
  bool low_stock = false;
  std::optional<platform::Date> expiring_until;  // set: expiring from today to this day
  std::string sort_by;
  std::string sort_order;
  int64_t limit = 20;
  int64_t offset = 0;
};

struct POFilter {
  std::string status;
  std::optional<platform::Date> date_from;
  std::optional<platform::Date> date_to;
  std::string sort_by;
  std::string sort_order;
  int64_t limit = 20;
  int64_t offset = 0;
};

// A quantity booked into a stock entry: the entry and its quantity around it.
struct Booking {
  platform::Uuid stock_id;
  double before = 0;
  double after = 0;
  bool created = false;
};

// What an adjustment did.
struct Adjusted {
  enum class Outcome { kDone, kNotFound, kInsufficient } outcome = Outcome::kDone;
  MedicineStock stock;  // after the change (kDone)
};

// What the dispensing of one item did.
struct DispenseOutcome {
  enum class Outcome { kDone, kAlreadyDispensed, kStockNotFound, kInsufficient } outcome = Outcome::kDone;
  std::string medicine_name;  // of the stock entry (kInsufficient)
};

// The writes of a receipt, made by the service from the locked order: the
// lines' new received totals, the goods booked into stock, and whether the
// order is complete afterwards.
struct ReceiptPlan {
  struct Line {
    platform::Uuid item_id;
    double quantity_received = 0;  // the line's new total
  };
  struct Goods {
    MedicineStock candidate;  // the stock entry to book into (its key) or create
    double quantity = 0;
  };
  std::vector<Line> lines;
  std::vector<Goods> goods;
  bool complete = false;
};
// Checks the locked order and gives the plan, or the refusal that ends the
// receipt with nothing written.
using ReceiptPlanner = std::function<platform::Expected<ReceiptPlan>(const PurchaseOrder&)>;

class PharmacyRepository {
 public:
  explicit PharmacyRepository(std::shared_ptr<platform::db::Pool> pool);

  // ---------------------------------------------------------------- stock

  // A page of the centre's active stock entries of active medicines and the
  // count of all that match.
  platform::Expected<std::pair<std::vector<MedicineStock>, int64_t>> ListStocks(const platform::Scope& s,
                                                                                const StockFilter& f) const;
  // The centre's stock entry with its medicine, active or not.
  platform::Expected<std::optional<MedicineStock>> FindStockByID(const platform::Scope& s,
                                                                 const platform::Uuid& id) const;
  // Books the candidate's quantity into the stock entry of its key (centre,
  // medicine, batch, expiry date), creating the entry from the candidate
  // when there is none, and writes the "in" movement (its quantities and
  // stock filled here) in the same transaction. An entry that would hold
  // more than the quantity bound (frame/kit/bounds.hpp) is refused on quantity.
  platform::Expected<Booking> StockIn(const platform::Actor& a, MedicineStock& candidate, StockMovement m) const;
  // Changes the centre's stock entry by delta with its adjustment movement;
  // past the quantity bound it is refused on quantity.
  platform::Expected<Adjusted> AdjustStock(const platform::Actor& a, const platform::Uuid& id, double delta,
                                           const std::optional<std::string>& notes, const platform::Time& now) const;
  // The centre's movements of the stock entry (or, without one, of the
  // medicine), newest first.
  platform::Expected<std::vector<StockMovement>> GetStockMovements(const platform::Scope& s,
                                                                   const std::optional<platform::Uuid>& stock_id,
                                                                   const std::optional<platform::Uuid>& medicine_id,
                                                                   int64_t limit) const;

  // ---------------------------------------------------------------- dispensing

  // A dispense is one transaction (PharmacyService::DispensePrescription):
  // its items and the prescription's status together.
  // The status of the centre's prescription under its row lock (a
  // simultaneous dispense of it waits), or none.
  static platform::Expected<std::optional<std::string>> LockPrescription(platform::db::Tx& tx, const platform::Scope& s,
                                                                         const platform::Uuid& id);
  // Sets the centre's prescription "dispensed".
  static platform::Expected<void> MarkDispensed(platform::db::Tx& tx, const platform::Scope& s,
                                                const platform::Uuid& id);
  // Locks the centre's stock entries of the ids, all in one statement in the
  // order of their ids, before the dispense changes any of them: the writes
  // that lock several stock entries take them in that one order, so that two
  // of them never wait for each other in turn.
  static platform::Expected<void> LockStocks(platform::db::Tx& tx, const platform::Scope& s,
                                             const std::vector<platform::Uuid>& ids);
  // Dispenses one prescription item from the centre's stock entry d.stock_id
  // in the transaction: the dispensing row (once per item), the lowered
  // quantity and the "out" movement. Nothing is written unless kDone.
  static platform::Expected<DispenseOutcome> DispenseItem(platform::db::Tx& tx, const platform::Actor& a,
                                                          Dispensing& d);

  // ---------------------------------------------------------------- purchase orders

  platform::Expected<std::pair<std::vector<PurchaseOrder>, int64_t>> ListPurchaseOrders(const platform::Scope& s,
                                                                                        const POFilter& f) const;
  // The centre's order with its lines (by creation), each with its medicine.
  platform::Expected<std::optional<PurchaseOrder>> FindPurchaseOrderByID(const platform::Scope& s,
                                                                         const platform::Uuid& id) const;
  // Draws the number and inserts the order of the actor's centre with its
  // lines in one transaction.
  platform::Expected<void> CreatePurchaseOrder(const platform::Actor& a, PurchaseOrder& o) const;
  // Rewrites the header and replaces the lines of the centre's order while it
  // is a draft, in one transaction under the order's lock; false when it is
  // not (or there is none). With keep_order_date the stored order date stays.
  platform::Expected<bool> UpdatePurchaseOrder(const platform::Scope& s, PurchaseOrder& o, bool keep_order_date) const;
  // Sets the status of the centre's order when its status is one of from
  // (any status when from is empty), in one statement; false when not.
  platform::Expected<bool> UpdatePurchaseOrderStatus(const platform::Scope& s, const platform::Uuid& id,
                                                     const std::string& status,
                                                     const std::vector<std::string>& from) const;
  // Locks the centre's order, lets the planner check it and writes its plan
  // in one transaction: the lines' totals, the stock bookings with their
  // "purchase" movements, and "received" when complete. False when the
  // centre has no such order; a booking past the quantity bound is refused
  // on quantity_received and nothing is written.
  platform::Expected<bool> ReceivePurchaseOrder(const platform::Actor& a, const platform::Uuid& id,
                                                const ReceiptPlanner& plan, const platform::Time& now) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::pharmacy
