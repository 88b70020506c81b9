/*
 * Reads and writes stock, movements, dispensings and purchase orders in PostgreSQL, keeping to the
 * caller's centre. A change of stock locks its entry, checks the new balance, updates it and
 * writes a movement with the balance before and after, all in one transaction. Stock-in and
 * receipts share Book, which finds or creates the entry by its key. The dispensing methods run in
 * a transaction that the caller opens, while the other writes open their own or are a single
 * statement. Expected refusals come back as outcomes, empty values or false; database failures
 * come back as errors.
 */
#include "area/pharmacy/repository.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "frame/kit/bounds.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::pharmacy {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Wrapped;

namespace {

constexpr auto kStockColumns = db::AllColumns<MedicineStock>();
// The insert lists leave out the timestamps that the database fills in. Inserts whose caller needs
// them fetch them with RETURNING.
constexpr auto kStockInsert = db::ColumnsExcept<MedicineStock>({"created_at", "updated_at"});
constexpr auto kBrief = db::AllColumns<MedicineBrief>();
constexpr auto kMovementColumns = db::AllColumns<StockMovement>();
constexpr auto kMovementInsert = db::ColumnsExcept<StockMovement>({"created_at"});
constexpr auto kDispensingInsert = db::ColumnsExcept<Dispensing>({"created_at", "updated_at"});
constexpr auto kOrderColumns = db::AllColumns<PurchaseOrder>();
constexpr auto kOrderInsert = db::ColumnsExcept<PurchaseOrder>({"created_at", "updated_at"});
constexpr auto kItemColumns = db::AllColumns<PurchaseOrderItem>();
constexpr auto kItemInsert = db::ColumnsExcept<PurchaseOrderItem>({"created_at"});

// A page of what `select` (sorted, without its LIMIT and OFFSET) reads and the
// count of all that `count` finds, both under the same arguments; `what`
// names the rows in the failures.
template <class T>
Expected<std::pair<std::vector<T>, int64_t>> CountedPage(const db::Pool& pool, const platform::Context& ctx,
                                                         const std::string& count, std::string select, db::Args& args,
                                                         int64_t limit, int64_t offset, const std::string& what) {
  // The count has to run before the limit and offset are added: both statements share args, and
  // the count has no placeholders for those two.
  auto total = pool.SelectOne<int64_t>(ctx, count, args);
  if (!total) return Fail(total.error().Wrap("failed to count " + what));
  // Add stores the value and gives back its placeholder. After two filter arguments the limit
  // becomes $3 and the offset $4.
  select += " LIMIT " + args.Add(limit);
  select += " OFFSET " + args.Add(offset);
  auto rows = pool.Select<T>(ctx, select, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list " + what));
  return std::make_pair(std::move(*rows), total->value_or(0));
}

// A stock entry with its medicine (the foreign key keeps it there).
std::string StockSelect() {
  // Inactive entries and medicines are not filtered out here, unlike in ListStocks, so an entry
  // that has left the list can still be read, adjusted or dispensed by its id.
  return "SELECT " + db::Columns(kStockColumns, "s") + ", " + db::Columns(kBrief, "m", "medicine_reference") +
         " FROM medicine_stocks s JOIN medicine_references m ON m.id = s.medicine_reference_id";
}

// The stock-in key of a stock entry: an absent batch is the empty one, an
// absent expiry date the last day (as the unique index reads them).
std::string BatchKey(const MedicineStock& s) { return s.batch_number.value.value_or(""); }
// The last day stands for no expiry date. Book and LockStockKeys write the same substitute into
// their SQL, so the three places have to agree, or a lookup would miss the entry.
std::string ExpiryKey(const MedicineStock& s) {
  return s.expiry_date.value ? s.expiry_date.value->UTC().FormatDate() : "9999-12-31";
}

// Works in the caller's transaction, so that the movement and the change of stock it records are
// kept or undone together.
Expected<void> InsertMovement(const db::Tx& tx, const platform::Context& ctx, StockMovement& m) {
  if (m.id.IsNil()) m.id = platform::Uuid::New();
  db::Args args;
  auto n = tx.Exec(ctx, "INSERT INTO stock_movements " + db::InsertList(args, m, kMovementInsert), args);
  if (!n) return Fail(n.error().Wrap("failed to create stock movement"));
  return {};
}

// Adds qty to the stock entry of the candidate's key under its lock, or
// creates the entry from the candidate (quantity qty) when there is none. A
// simultaneous first booking of the same key makes the insert find the row
// the other one made, which is then locked and added to. An entry that would
// hold more than the quantity bound is refused on field.
Expected<Booking> Book(const db::Tx& tx, const platform::Context& ctx, MedicineStock& c, double qty,
                       const std::string& field) {
  // Another pass is needed only when the insert below met a row that the select had not seen. The
  // next select can then find and lock that row.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto found = tx.QueryRow(ctx,
                             "SELECT id, quantity FROM medicine_stocks WHERE puskesmas_id = $1"
                             " AND medicine_reference_id = $2 AND COALESCE(batch_number, '') = $3"
                             " AND COALESCE(expiry_date, DATE '9999-12-31') = $4::date FOR UPDATE",
                             c.puskesmas_id, c.medicine_reference_id, BatchKey(c), ExpiryKey(c));
    if (!found) return Fail(found.error().Wrap("failed to find stock"));
    if (*found) {
      Booking b;
      // From here on b describes the stored entry; the candidate's own id plays no part when an
      // entry exists.
      b.stock_id = (*found)->Get<platform::Uuid>(0);
      b.before = (*found)->Get<double>(1);
      // The row lock keeps the balance just read valid until the transaction ends, so the sum
      // checked here is the one the update stores.
      if (auto ok = kit::WithinQuantity(b.before + qty, field); !ok) return Fail(ok.error());
      auto after = tx.QueryRow(ctx,
                               "UPDATE medicine_stocks SET quantity = quantity + $2, updated_at = NOW()"
                               " WHERE id = $1 RETURNING quantity",
                               b.stock_id, qty);
      if (!after) return Fail(after.error().Wrap("failed to update stock"));
      if (!*after) return Fail("stock not found");
      // Taken from the database rather than added up here, so that the movement shows the balance
      // as stored.
      b.after = (*after)->Get<double>(0);
      return b;
    }
    // With no entry yet the balance starts at 0, so the quantity alone is held against the bound.
    if (auto ok = kit::WithinQuantity(qty, field); !ok) return Fail(ok.error());
    // The id is chosen once and kept over further passes. If one of them finds an existing row,
    // the candidate still carries this unused id, so callers should take the entry's id from the
    // booking.
    if (c.id.IsNil()) c.id = platform::Uuid::New();
    c.quantity = qty;
    db::Args args;
    // A skipped insert returns no row, which leads to the next pass instead of an error that would
    // abort the transaction.
    std::string sql = "INSERT INTO medicine_stocks " + db::InsertList(args, c, kStockInsert) +
                      " ON CONFLICT DO NOTHING RETURNING created_at, updated_at";
    auto created = tx.SelectInto(ctx, c, sql, args);
    if (!created) return Fail(created.error().Wrap("failed to create stock"));
    // A new entry: the balance was 0 before and is qty after, and the last member marks it as
    // created.
    if (*created) return Booking{c.id, 0, qty, true};
  }
  return Fail("failed to create stock: the stock entry kept changing");
}

}  // namespace

PharmacyRepository::PharmacyRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

// ---------------------------------------------------------------- stock

Expected<std::pair<std::vector<MedicineStock>, int64_t>> PharmacyRepository::ListStocks(const platform::Scope& s,
                                                                                        const StockFilter& f) const {
  db::Args args;
  // Each filter adds its value to args and its placeholder to the text, so the two stay in step
  // whichever filters are set.
  std::string where = " WHERE s.puskesmas_id = " + args.Add(s.puskesmas_id) + " AND s.is_active = true";
  if (!f.search.empty()) {
    // The text is a pattern: % and _ in it match as they do in ILIKE.
    const std::string p = args.Add("%" + f.search + "%");
    where += " AND (m.name ILIKE " + p + " OR m.code ILIKE " + p + " OR m.generic_name ILIKE " + p + ")";
  }
  if (f.category_id) where += " AND m.category_id = " + args.Add(*f.category_id);
  if (f.medicine_reference_id) where += " AND s.medicine_reference_id = " + args.Add(*f.medicine_reference_id);
  // Both ends are included: from today to the given day. Entries that have expired already are
  // left out, and so are those without an expiry date, since a comparison with NULL is not true.
  if (f.expiring_until) {
    where += " AND s.expiry_date <= " + args.Add(*f.expiring_until) + "::date AND s.expiry_date >= local_today()";
  }
  // The threshold is included: an entry of exactly 10 counts as low.
  if (f.low_stock) where += " AND s.quantity <= 10";
  // Used by the count and by the page, so that the total fits the rows. The count needs the join
  // as well, because the search and the category refer to the medicine.
  const std::string from =
      " FROM medicine_stocks s JOIN medicine_references m ON m.id = s.medicine_reference_id AND m.is_active = true";
  // The sort names offered to clients are paired with column expressions here, so a request need
  // not know the columns: "batch" stands for s.batch_number.
  std::string sql = "SELECT " + db::Columns(kStockColumns, "s") + ", " +
                    db::Columns(kBrief, "m", "medicine_reference") + from + where + " ORDER BY " +
                    db::OrderBy({{"name", "m.name"},
                                 {"quantity", "s.quantity"},
                                 {"expiry_date", "s.expiry_date"},
                                 {"batch", "s.batch_number"}},
                                f.sort_by, "m.name", f.sort_order, true);
  return CountedPage<MedicineStock>(*pool_, s.ctx, "SELECT COUNT(*)" + from + where, std::move(sql), args, f.limit,
                                    f.offset, "stocks");
}

Expected<std::optional<MedicineStock>> PharmacyRepository::FindStockByID(const platform::Scope& s,
                                                                         const platform::Uuid& id) const {
  // An entry of another centre gives the same empty result as an id that does not exist.
  return Wrapped(pool_->SelectOne<MedicineStock>(s.ctx, StockSelect() + " WHERE s.id = $1 AND s.puskesmas_id = $2", id,
                                                 s.puskesmas_id),
                 "failed to find stock");
}

// The caller prepares the movement's type, quantity, date and texts. Centre, entry, medicine,
// balances and user are set here and replace whatever the caller put there.
Expected<Booking> PharmacyRepository::StockIn(const platform::Actor& a, MedicineStock& candidate,
                                              StockMovement m) const {
  // Must be set before Book, which uses the candidate's centre as part of the key.
  candidate.puskesmas_id = a.puskesmas_id;
  Booking booked;
  auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    // When the entry exists already, only its quantity and update time change; the candidate's
    // unit cost, shelf and other details are used for a new entry alone.
    auto b = Book(tx, a.ctx, candidate, candidate.quantity, "quantity");
    if (!b) return Fail(b.error());
    booked = *b;
    m.puskesmas_id = a.puskesmas_id;
    m.stock_id = b->stock_id;
    m.medicine_reference_id = candidate.medicine_reference_id;
    m.quantity_before = b->before;
    m.quantity_after = b->after;
    m.created_by = a.user_id;
    return InsertMovement(tx, a.ctx, m);
  });
  if (!done) return Fail(done.error());
  return booked;
}

Expected<Adjusted> PharmacyRepository::AdjustStock(const platform::Actor& a, const platform::Uuid& id, double delta,
                                                   const std::optional<std::string>& notes,
                                                   const platform::Time& now) const {
  Adjusted out;
  auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    // Starts from a fresh result, so that nothing from an earlier run of this body could remain if
    // it were run again.
    out = Adjusted{};
    // OF s locks the stock entry only. A plain FOR UPDATE would lock the joined medicine too and
    // hold up work on other entries of the same medicine.
    auto locked = tx.SelectOne<MedicineStock>(
        a.ctx, StockSelect() + " WHERE s.id = $1 AND s.puskesmas_id = $2 FOR UPDATE OF s", id, a.puskesmas_id);
    if (!locked) return Fail(locked.error().Wrap("failed to find stock"));
    if (!*locked) {
      // A refusal is no failure: the transaction ends normally with nothing written, and the
      // outcome tells the caller why.
      out.outcome = Adjusted::Outcome::kNotFound;
      return {};
    }
    out.stock = std::move(**locked);
    // Kept apart because the update below overwrites out.stock.quantity with the new balance.
    const double before = out.stock.quantity;
    // Going down to exactly 0 is allowed. With 3 in stock, -3 passes and -5 is refused; out.stock
    // is filled by then, so the caller can still tell what there was.
    if (before + delta < 0) {
      out.outcome = Adjusted::Outcome::kInsufficient;
      return {};
    }
    if (auto ok = kit::WithinQuantity(before + delta, "quantity"); !ok) return Fail(ok.error());
    // Only the two returned columns are written back into out.stock; its medicine and the other
    // members stay as read above.
    auto updated = tx.SelectInto(a.ctx, out.stock,
                                 "UPDATE medicine_stocks SET quantity = quantity + $2, updated_at = NOW()"
                                 " WHERE id = $1 AND quantity + $2 >= 0 RETURNING quantity, updated_at",
                                 id, delta);
    if (!updated) return Fail(updated.error().Wrap("failed to update stock"));
    if (!*updated) return Fail("stock not found");

    StockMovement m;
    m.puskesmas_id = a.puskesmas_id;
    m.stock_id = id;
    m.medicine_reference_id = out.stock.medicine_reference_id;
    m.movement_type = delta > 0 ? MovementIn : MovementOut;
    // The sign is kept: removing 5 is stored as an "out" movement of -5.
    m.quantity = delta;
    m.quantity_before = before;
    m.quantity_after = out.stock.quantity;
    m.batch_number = out.stock.batch_number;
    m.expiry_date = out.stock.expiry_date;
    m.unit_text = out.stock.unit_text;
    m.reference_type = std::string(ReferenceAdjustment);
    m.notes = notes;
    m.movement_date = now;
    m.created_by = a.user_id;
    return InsertMovement(tx, a.ctx, m);
  });
  if (!done) return Fail(done.error());
  return out;
}

Expected<std::vector<StockMovement>> PharmacyRepository::GetStockMovements(
    const platform::Scope& s, const std::optional<platform::Uuid>& stock_id,
    const std::optional<platform::Uuid>& medicine_id, int64_t limit) const {
  // One of the two ids is needed to choose the column. When both are given, the stock entry wins
  // and the medicine is ignored.
  if (!stock_id && !medicine_id) return Fail("stock_id or medicine_id required");
  // One of two fixed column names, so joining it into the SQL brings in no text from the request.
  const std::string by = stock_id ? "stock_id" : "medicine_reference_id";
  return Wrapped(
      pool_->Select<StockMovement>(s.ctx,
                                   "SELECT " + db::Columns(kMovementColumns) + " FROM stock_movements WHERE " + by +
                                       " = $1 AND puskesmas_id = $2 ORDER BY created_at DESC LIMIT $3",
                                   stock_id ? *stock_id : *medicine_id, s.puskesmas_id, limit),
      "failed to get movements");
}

// ---------------------------------------------------------------- dispensing

Expected<std::optional<std::string>> PharmacyRepository::LockPrescription(db::Tx& tx, const platform::Scope& s,
                                                                          const platform::Uuid& id) {
  // The centre is reached through the visit, but OF p locks the prescription alone. The lock lasts
  // until the caller's transaction ends, so the status returned here holds until then unless the
  // caller changes it.
  auto row = tx.QueryRow(s.ctx,
                         "SELECT p.status FROM prescriptions p JOIN visits v ON v.id = p.visit_id"
                         " WHERE p.id = $1 AND v.puskesmas_id = $2 FOR UPDATE OF p",
                         id, s.puskesmas_id);
  if (!row) return Fail(row.error().Wrap("failed to get prescription"));
  // Empty when the centre has no such prescription; that is an answer, not an error.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*row)->Get<std::string>(0));
}

Expected<void> PharmacyRepository::MarkDispensed(db::Tx& tx, const platform::Scope& s, const platform::Uuid& id) {
  auto n = tx.Exec(s.ctx,
                   "UPDATE prescriptions p SET status = 'dispensed', updated_at = NOW() FROM visits v"
                   " WHERE v.id = p.visit_id AND p.id = $1 AND v.puskesmas_id = $2",
                   id, s.puskesmas_id);
  if (!n) return Fail(n.error().Wrap("failed to update prescription status"));
  // No row matches when the id or the centre does not fit. Reporting it as a failure lets the
  // caller's transaction be undone rather than keep dispensings under an unmarked prescription.
  if (*n != 1) return Fail("failed to update prescription status: prescription not updated");
  return {};
}

// Meant to run before the items of a dispense: taking the locks in the order of their ids keeps
// two dispenses with the same entries in opposite order from blocking each other. DispenseItem
// then locks rows that the transaction already holds. Ids that match nothing are passed over here,
// and DispenseItem reports them.
Expected<void> PharmacyRepository::LockStocks(db::Tx& tx, const platform::Scope& s,
                                              const std::vector<platform::Uuid>& ids) {
  if (ids.empty()) return {};
  auto n = tx.Exec(s.ctx,
                   "SELECT id FROM medicine_stocks WHERE id = ANY($1::uuid[]) AND puskesmas_id = $2"
                   " ORDER BY id FOR UPDATE",
                   ids, s.puskesmas_id);
  if (!n) return Fail(n.error().Wrap("failed to lock stock"));
  return {};
}

// Serves one item within the caller's transaction. Refusals come back in the outcome and leave the
// transaction usable for the next item; an error means that the whole dispense should be given up.
// On success d carries its id, the centre, the user and the timestamps.
Expected<DispenseOutcome> PharmacyRepository::DispenseItem(db::Tx& tx, const platform::Actor& a, Dispensing& d) {
  DispenseOutcome out;
  // The balance read here is compared, used up and recorded below, so the entry stays locked from
  // this point on.
  auto stock =
      tx.SelectOne<MedicineStock>(a.ctx, StockSelect() + " WHERE s.id = $1 AND s.puskesmas_id = $2 FOR UPDATE OF s",
                                  d.stock_id.value, a.puskesmas_id);
  if (!stock) return Fail(stock.error().Wrap("failed to find stock"));
  if (!*stock) {
    // An item dispensed already is told as such before the stock entry.
    auto done = tx.SelectOne<bool>(a.ctx, "SELECT EXISTS(SELECT 1 FROM dispensings WHERE prescription_item_id = $1)",
                                   d.prescription_item_id);
    if (!done) return Fail(done.error().Wrap("failed to get dispensing"));
    out.outcome =
        done->value_or(false) ? DispenseOutcome::Outcome::kAlreadyDispensed : DispenseOutcome::Outcome::kStockNotFound;
    return out;
  }
  const MedicineStock& st = **stock;

  // The unique item key makes a second (or simultaneous) dispensing of the
  // item insert nothing; it waits for the first one's end to know.
  if (d.id.IsNil()) d.id = platform::Uuid::New();
  // Used only when the caller has not chosen a status.
  if (d.status.empty()) d.status = "pending";
  // Centre, unit and user come from the actor and the stock entry, whatever d held before.
  d.puskesmas_id = a.puskesmas_id;
  d.unit_text = st.unit_text;
  d.dispensed_by = a.user_id;
  // A refused item takes its dispensing row back; the items before it stay.
  if (auto sp = tx.ExecScript(a.ctx, "SAVEPOINT dispense_item"); !sp)
    return Fail(sp.error().Wrap("failed to create dispensing"));
  db::Args args;
  auto inserted = tx.SelectInto(a.ctx, d,
                                "INSERT INTO dispensings " + db::InsertList(args, d, kDispensingInsert) +
                                    " ON CONFLICT (prescription_item_id) DO NOTHING RETURNING created_at, updated_at",
                                args);
  if (!inserted) return Fail(inserted.error().Wrap("failed to create dispensing"));
  // Nothing was inserted, so there is nothing to take back to the savepoint.
  if (!*inserted) {
    out.outcome = DispenseOutcome::Outcome::kAlreadyDispensed;
    return out;
  }
  // Tested after the insert, so that an item dispensed already is reported as such even when the
  // stock would no longer suffice. With 5 in stock, 5 can be dispensed and 8 is refused.
  if (d.quantity_dispensed > st.quantity) {
    out.outcome = DispenseOutcome::Outcome::kInsufficient;
    out.medicine_name = st.medicine_reference.value ? st.medicine_reference.value->name : "";
    // Undoes the insert just made. Otherwise the row would be stored with the rest of the
    // dispense, and a later attempt would find the item already dispensed although no stock was
    // taken.
    if (auto back = tx.ExecScript(a.ctx, "ROLLBACK TO SAVEPOINT dispense_item"); !back)
      return Fail(back.error().Wrap("failed to create dispensing"));
    return out;
  }
  // The condition repeats the test above in the database, so the balance cannot be stored below
  // zero.
  auto after = tx.QueryRow(a.ctx,
                           "UPDATE medicine_stocks SET quantity = quantity - $2, updated_at = NOW()"
                           " WHERE id = $1 AND quantity - $2 >= 0 RETURNING quantity",
                           st.id, d.quantity_dispensed);
  if (!after) return Fail(after.error().Wrap("failed to update stock"));
  if (!*after) return Fail("stock not found");

  StockMovement m;
  m.puskesmas_id = a.puskesmas_id;
  m.stock_id = st.id;
  m.medicine_reference_id = st.medicine_reference_id;
  m.movement_type = MovementOut;
  // Negative because stock leaves: dispensing 8 from 50 gives -8, 50 before and 42 after.
  m.quantity = -d.quantity_dispensed;
  // st still holds the balance as read under the lock, before the update.
  m.quantity_before = st.quantity;
  m.quantity_after = (*after)->Get<double>(0);
  m.batch_number = st.batch_number;
  m.expiry_date = st.expiry_date;
  m.unit_text = st.unit_text;
  m.reference_type = std::string(ReferenceDispensing);
  // Points to the dispensing row, which in turn names the prescription and its item.
  m.reference_id = d.id;
  // Uses the caller's dispensing time so that row and movement agree, and the current time when
  // there is none.
  m.movement_date = d.dispensed_at.value.value_or(platform::Time::NowUTC());
  m.created_by = a.user_id;
  if (auto r = InsertMovement(tx, a.ctx, m); !r) return Fail(r.error());
  return out;
}

// ---------------------------------------------------------------- purchase orders

Expected<std::pair<std::vector<PurchaseOrder>, int64_t>> PharmacyRepository::ListPurchaseOrders(
    const platform::Scope& s, const POFilter& f) const {
  db::Args args;
  std::string where = " WHERE po.puskesmas_id = " + args.Add(s.puskesmas_id);
  if (!f.status.empty()) where += " AND po.status = " + args.Add(f.status);
  // Both dates are included, so the same day in both gives the orders of that one day.
  if (f.date_from) where += " AND po.order_date >= " + args.Add(*f.date_from) + "::date";
  if (f.date_to) where += " AND po.order_date <= " + args.Add(*f.date_to) + "::date";
  std::string sql = "SELECT " + db::Columns(kOrderColumns, "po") + " FROM purchase_orders po" + where + " ORDER BY " +
                    db::OrderBy({{"order_date", "po.order_date"},
                                 {"order_number", "po.order_number"},
                                 {"status", "po.status"},
                                 {"total_amount", "po.total_amount"},
                                 {"created_at", "po.created_at"}},
                                f.sort_by, "po.order_date", f.sort_order, false);
  // Only the orders themselves are read; their items stay empty in a list.
  return CountedPage<PurchaseOrder>(*pool_, s.ctx, "SELECT COUNT(*) FROM purchase_orders po" + where, std::move(sql),
                                    args, f.limit, f.offset, "purchase orders");
}

namespace {

// Takes any querier: FindPurchaseOrderByID reads through the pool, while a receipt reads through
// its transaction and so under the order's lock.
Expected<void> LoadItems(const db::Querier& q, const platform::Context& ctx, PurchaseOrder& o) {
  // The id settles the order of lines with the same creation time, so repeated reads list them
  // alike.
  auto items = q.Select<PurchaseOrderItem>(
      ctx,
      "SELECT " + db::Columns(kItemColumns, "i") + ", " + db::Columns(kBrief, "m", "medicine_reference") +
          " FROM purchase_order_items i JOIN medicine_references m ON m.id = i.medicine_reference_id"
          " WHERE i.purchase_order_id = $1 ORDER BY i.created_at, i.id",
      o.id);
  if (!items) return Fail(items.error().Wrap("failed to get PO items"));
  o.items = std::move(*items);
  return {};
}

// Needs o.id to be set and the order's row to be in place. Each line gets a new id, so after an
// update the ids that clients knew from the earlier lines are no longer valid.
Expected<void> InsertItems(const db::Tx& tx, const platform::Context& ctx, PurchaseOrder& o) {
  for (auto& item : o.items) {
    item.id = platform::Uuid::New();
    item.purchase_order_id = o.id;
    // New lines start with nothing received, whatever the caller passed in.
    item.quantity_received = 0;
    db::Args args;
    auto n = tx.Exec(ctx, "INSERT INTO purchase_order_items " + db::InsertList(args, item, kItemInsert), args);
    if (!n) return Fail(n.error().Wrap("failed to create PO item"));
  }
  return {};
}

// Locks the centre's stock entries of the goods' keys that exist, in one
// statement in the order of their ids.
Expected<void> LockStockKeys(const db::Tx& tx, const platform::Scope& s, const std::vector<ReceiptPlan::Goods>& goods) {
  if (goods.empty()) return {};
  // Three parallel lists: the entries at one position form one key, and unnest puts them together
  // again as one row.
  std::vector<platform::Uuid> medicines;
  std::vector<std::string> batches, expiries;
  for (const auto& g : goods) {
    medicines.push_back(g.candidate.medicine_reference_id);
    batches.push_back(BatchKey(g.candidate));
    expiries.push_back(ExpiryKey(g.candidate));
  }
  // Keys without an entry match nothing and are left for Book to create. A key that occurs twice
  // among the goods still locks its entry just once.
  auto n = tx.Exec(s.ctx,
                   "SELECT id FROM medicine_stocks WHERE puskesmas_id = $1"
                   " AND (medicine_reference_id, COALESCE(batch_number, ''), COALESCE(expiry_date, DATE '9999-12-31'))"
                   " IN (SELECT * FROM unnest($2::uuid[], $3::text[], $4::date[])) ORDER BY id FOR UPDATE",
                   s.puskesmas_id, medicines, batches, expiries);
  if (!n) return Fail(n.error().Wrap("failed to lock stock"));
  return {};
}

}  // namespace

Expected<std::optional<PurchaseOrder>> PharmacyRepository::FindPurchaseOrderByID(const platform::Scope& s,
                                                                                 const platform::Uuid& id) const {
  auto o = pool_->SelectOne<PurchaseOrder>(
      s.ctx, "SELECT " + db::Columns(kOrderColumns) + " FROM purchase_orders WHERE id = $1 AND puskesmas_id = $2", id,
      s.puskesmas_id);
  if (!o) return Fail(o.error().Wrap("failed to find purchase order"));
  // No such order in this centre: the empty result is passed on and the items are not queried.
  if (!*o) return o;
  if (auto r = LoadItems(*pool_, s.ctx, **o); !r) return Fail(r.error());
  return o;
}

Expected<void> PharmacyRepository::CreatePurchaseOrder(const platform::Actor& a, PurchaseOrder& o) const {
  if (o.id.IsNil()) o.id = platform::Uuid::New();
  o.puskesmas_id = a.puskesmas_id;
  o.created_by = a.user_id;
  return pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    // Drawn inside the transaction, ahead of the insert that stores it.
    auto number =
        tx.SelectOne<std::optional<std::string>>(a.ctx, "SELECT get_next_purchase_order_number($1)", a.puskesmas_id);
    if (!number) return Fail(number.error().Wrap("failed to get PO number"));
    // The first test is for a missing row, the second for a NULL from the function; either way
    // there is no number to store.
    if (!*number || !**number) return Fail("failed to get PO number: no rows in result set");
    // Three layers to open: the call's result, the row and the nullable value.
    o.order_number = ***number;
    db::Args args;
    if (auto created = db::WriteReturning(tx, a.ctx, o, "failed to create purchase order",
                                          "INSERT INTO purchase_orders " + db::InsertList(args, o, kOrderInsert) +
                                              " RETURNING created_at, updated_at",
                                          args);
        !created)
      return created;
    // The order goes in first because the lines refer to its id. If a line fails, the order is
    // undone with it.
    return InsertItems(tx, a.ctx, o);
  });
}

// Rewrites a draft and all its lines. False means that the centre has no such order or that it is
// no longer a draft; nothing is changed then.
Expected<bool> PharmacyRepository::UpdatePurchaseOrder(const platform::Scope& s, PurchaseOrder& o,
                                                       bool keep_order_date) const {
  bool updated = false;
  auto done = pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    updated = false;
    // The order's lock holds off a simultaneous update, submit, receipt or
    // cancel; what this update keeps is read under it.
    auto locked = tx.QueryRow(s.ctx,
                              "SELECT order_date FROM purchase_orders WHERE id = $1 AND puskesmas_id = $2"
                              " AND status = 'draft' FOR UPDATE",
                              o.id, s.puskesmas_id);
    if (!locked) return Fail(locked.error().Wrap("failed to find purchase order"));
    if (!*locked) return {};
    // Puts the stored date into o, so the update below writes it back unchanged and the caller's
    // copy shows it too.
    if (keep_order_date) o.order_date = (*locked)->Get<platform::DayTime>(0);
    auto n = tx.Exec(s.ctx,
                     "UPDATE purchase_orders SET order_date = $3, supplier_name = $4, supplier_address = $5,"
                     " total_amount = $6, notes = $7, updated_at = CURRENT_TIMESTAMP"
                     " WHERE id = $1 AND puskesmas_id = $2 AND status = 'draft'",
                     o.id, s.puskesmas_id, o.order_date, o.supplier_name, o.supplier_address, o.total_amount, o.notes);
    if (!n) return Fail(n.error().Wrap("failed to update purchase order"));
    if (*n == 0) return {};
    // The lines are replaced as a whole rather than compared. Delete and insert share the
    // transaction, so other readers do not see the order without its lines.
    auto del = tx.Exec(s.ctx, "DELETE FROM purchase_order_items WHERE purchase_order_id = $1", o.id);
    if (!del) return Fail(del.error().Wrap("failed to delete PO items"));
    if (auto r = InsertItems(tx, s.ctx, o); !r) return r;
    // Set last, so that true is reported only after order and lines have been written.
    updated = true;
    return {};
  });
  if (!done) return Fail(done.error());
  return updated;
}

// Test and change are one statement, so of two simultaneous calls that both start from "draft"
// only the first succeeds. False does not tell a missing order from one in another status.
Expected<bool> PharmacyRepository::UpdatePurchaseOrderStatus(const platform::Scope& s, const platform::Uuid& id,
                                                             const std::string& status,
                                                             const std::vector<std::string>& from) const {
  db::Args args;
  std::string sql = "UPDATE purchase_orders SET status = " + args.Add(status) +
                    ", updated_at = CURRENT_TIMESTAMP WHERE id = " + args.Add(id) +
                    " AND puskesmas_id = " + args.Add(s.puskesmas_id);
  // An empty list sets the status whatever the present one is.
  if (!from.empty()) sql += " AND status = ANY(" + args.Add(from) + "::text[])";
  auto n = pool_->Exec(s.ctx, sql, args);
  if (!n) return Fail(n.error().Wrap("failed to update PO status"));
  return *n > 0;
}

// The planner decides what the receipt means and this method carries it out: lines, stock,
// movements and status in one transaction. An error at any step undoes them all.
Expected<bool> PharmacyRepository::ReceivePurchaseOrder(const platform::Actor& a, const platform::Uuid& id,
                                                        const ReceiptPlanner& planner,
                                                        const platform::Time& now) const {
  bool found = false;
  auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    found = false;
    // The order's lock holds off a simultaneous receipt, update or cancel
    // until this receipt has ended; they then see what it left.
    auto o = tx.SelectOne<PurchaseOrder>(
        a.ctx,
        "SELECT " + db::Columns(kOrderColumns) + " FROM purchase_orders WHERE id = $1 AND puskesmas_id = $2 FOR UPDATE",
        id, a.puskesmas_id);
    if (!o) return Fail(o.error().Wrap("failed to find purchase order"));
    if (!*o) return {};
    if (auto r = LoadItems(tx, a.ctx, **o); !r) return Fail(r.error());
    // Called under the order's lock with the lines just loaded, so it judges what earlier receipts
    // have left. Its refusal ends the transaction before anything is written.
    auto plan = planner(**o);
    if (!plan) return Fail(plan.error());

    // The plan's figure replaces the stored one and is not added to it. The order's id in the
    // condition keeps a line of another order from being changed.
    for (const auto& line : plan->lines) {
      auto n = tx.Exec(
          a.ctx, "UPDATE purchase_order_items SET quantity_received = $2 WHERE id = $1 AND purchase_order_id = $3",
          line.item_id, line.quantity_received, id);
      if (!n) return Fail(n.error().Wrap("failed to update PO item"));
      if (*n == 0) return Fail("PO item not found");
    }
    // The stock entries there are already are locked first, all in one
    // statement in the order of their ids, as a dispense locks them; those
    // still to be made are then made in the order of their keys, so that two
    // receipts, or a receipt and a dispense, never wait on each other in turn.
    auto goods = plan->goods;
    if (auto locked = LockStockKeys(tx, a, goods); !locked) return locked;
    // Goods with equal keys keep the plan's order. Two lines of 10 and 5 for a key without an
    // entry are booked as 0 to 10 and then 10 to 15, each with its own movement.
    std::stable_sort(goods.begin(), goods.end(), [](const ReceiptPlan::Goods& x, const ReceiptPlan::Goods& y) {
      return std::make_tuple(x.candidate.medicine_reference_id.String(), BatchKey(x.candidate),
                             ExpiryKey(x.candidate)) <
             std::make_tuple(y.candidate.medicine_reference_id.String(), BatchKey(y.candidate), ExpiryKey(y.candidate));
    });
    for (auto& g : goods) {
      // Book reads the centre from the candidate, so it has to be set before the call.
      g.candidate.puskesmas_id = a.puskesmas_id;
      // The field name makes a refusal point at the key of the receipt request, where stock-in
      // uses "quantity".
      auto b = Book(tx, a.ctx, g.candidate, g.quantity, "quantity_received");
      if (!b) return Fail(b.error());
      StockMovement m;
      m.puskesmas_id = a.puskesmas_id;
      m.stock_id = b->stock_id;
      m.medicine_reference_id = g.candidate.medicine_reference_id;
      m.movement_type = MovementIn;
      m.quantity = g.quantity;
      m.quantity_before = b->before;
      m.quantity_after = b->after;
      m.batch_number = g.candidate.batch_number;
      m.expiry_date = g.candidate.expiry_date;
      m.unit_text = g.candidate.unit_text;
      m.reference_type = std::string(ReferencePurchase);
      // All movements of a receipt point to the order, not to the single line.
      m.reference_id = id;
      m.movement_date = now;
      m.created_by = a.user_id;
      if (auto r = InsertMovement(tx, a.ctx, m); !r) return Fail(r.error());
    }
    // A partial receipt leaves the status as it is.
    if (plan->complete) {
      auto n = tx.Exec(
          a.ctx, "UPDATE purchase_orders SET status = 'received', updated_at = CURRENT_TIMESTAMP WHERE id = $1", id);
      if (!n) return Fail(n.error().Wrap("failed to update PO status"));
    }
    // False is left for an order that the centre does not have; refusals and failures come back as
    // errors instead.
    found = true;
    return {};
  });
  if (!done) return Fail(done.error());
  return found;
}

}  // namespace area::pharmacy
