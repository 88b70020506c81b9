/*
 * Applies the pharmacy's rules between incoming requests and the repository, turning what comes
 * back into response records. Reads pass a scope to the repository and convert the rows. Changes
 * check the request first, then either leave the locking and writing to a repository call or, for
 * a dispense, drive the repository's steps inside a transaction opened here. Purchase orders are
 * drafted, ordered and then received, and a status checked on an early read is checked again at
 * the write, because another request may have changed it in between. The service holds no mutable
 * state of its own, only shared pointers to its collaborators.
 */
#include "area/pharmacy/service.hpp"

#include <map>
#include <utility>
#include <vector>

#include "area/emr/face.hpp"
#include "area/master/face.hpp"
#include "area/pharmacy/repository.hpp"
#include "frame/kit/bounds.hpp"
#include "platform/db/db.hpp"
#include "platform/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/records.hpp"

namespace area::pharmacy {

namespace log = platform::log;
using platform::Expected;
using platform::Fail;
using platform::Internal;

namespace {

// Shared by the stock read, the adjustment and the dispense, so that a missing entry gives the
// same error from each of them.
std::shared_ptr<const platform::AppError> StockNotFound() { return platform::NewNotFoundError("Stock"); }
std::shared_ptr<const platform::AppError> OrderNotFound() { return platform::NewNotFoundError("Purchase order"); }

// Three calendar months on; a day the target month does not have runs on
// into the next month (31 January gives 1 May).
platform::Date ThreeMonthsOn(const platform::Date& d) {
  int month = d.month + 3;
  int year = d.year;
  // At most one year is crossed, since the month is at most 12 before 3 is added: November gives
  // 14, which becomes February of the next year.
  if (month > 12) {
    month -= 12;
    ++year;
  }
  // Counting days from the first of the target month avoids building a date that does not exist.
  // 30 November 2025 leads to 1 February 2026 plus 29 days, which is 2 March 2026.
  const platform::Date first{year, month, 1};
  return platform::Date::FromDays(first.DaysFromEpoch() + d.day - 1);
}

// Turns a filter text into an id, or into no filter at all. A text that does not parse and the nil
// id both give nullopt, so a bad filter widens the list instead of failing the request.
std::optional<platform::Uuid> FilterId(const std::string& text) {
  auto id = platform::Uuid::Parse(text);
  if (!id || id->IsNil()) return std::nullopt;
  return id;
}

}  // namespace

// An entry without an expiry date never counts as expired. The comparison is strict, so an expiry
// equal to now is not yet expired.
bool IsExpired(const MedicineStock& s, const platform::Time& now) {
  return s.expiry_date.value && *s.expiry_date.value < now;
}

// The expired flag is worked out against the clock at each conversion, so the same entry can
// answer differently later without having been changed.
MedicineStockResponse ToMedicineStockResponse(const MedicineStock& s) {
  auto out = platform::Copied<MedicineStockResponse>(s);
  out.is_expired = IsExpired(s, platform::Time::NowUTC());
  return out;
}

// The order's lines have a response type of their own, so they are converted one by one and keep
// the order they have in the record.
PurchaseOrderResponse ToPurchaseOrderResponse(const PurchaseOrder& o) {
  auto out = platform::Copied<PurchaseOrderResponse>(o);
  for (const auto& item : o.items) out.items.value.push_back(platform::Copied<PurchaseOrderItemResponse>(item));
  return out;
}

// Takes shared ownership of its four collaborators. The medicine references serve stock-in and
// order lines; the medical records and the pool are used here only by the dispense.
PharmacyService::PharmacyService(std::shared_ptr<PharmacyRepository> repo,
                                 std::shared_ptr<const master::MedicineReferences> master,
                                 std::shared_ptr<const emr::MedicalRecords> emr,
                                 std::shared_ptr<platform::db::Pool> pool)
    : repo_(std::move(repo)), master_(std::move(master)), emr_(std::move(emr)), pool_(std::move(pool)) {}

// ---------------------------------------------------------------- stock

Expected<pagination::Page<std::vector<MedicineStockResponse>>> PharmacyService::ListStocks(
    const platform::Scope& s, const pagination::Params& p, const StockListParams& f) const {
  // The request's texts become a typed filter here, and the page's limit and offset go with it, so
  // that the repository does the filtering and paging and this method only converts the rows it
  // gets.
  StockFilter filter;
  filter.search = f.search;
  filter.category_id = FilterId(f.category_id);
  filter.medicine_reference_id = FilterId(f.medicine_reference_id);
  filter.low_stock = f.low_stock;
  // Without the flag the bound stays unset. With it, the bound is counted from today's date at the
  // time of the call.
  if (f.expiring) filter.expiring_until = ThreeMonthsOn(platform::Date::Today());
  filter.sort_by = f.sort_by;
  filter.sort_order = f.sort_order;
  filter.limit = p.PerPage;
  filter.offset = p.Offset;
  auto page = repo_->ListStocks(s, filter);
  if (!page) return Internal(page.error(), "Failed to list stocks");
  std::vector<MedicineStockResponse> items;
  items.reserve(page->first.size());
  for (const auto& st : page->first) items.push_back(ToMedicineStockResponse(st));
  // The second half of the repository's pair is passed on as the count for the page; the items
  // themselves are only those of this page.
  return pagination::NewPage(p, page->second, std::move(items));
}

Expected<MedicineStockResponse> PharmacyService::GetStockByID(const platform::Scope& s,
                                                              const platform::Uuid& id) const {
  auto st = repo_->FindStockByID(s, id);
  // Two layers are unpacked: the outer one tells whether the query worked, the inner one whether a
  // row was found. Only the second case is answered as not found.
  if (!st) return Internal(st.error(), "Failed to get stock", {{"stock_id", id.String()}});
  if (!*st) return Fail(StockNotFound());
  return ToMedicineStockResponse(**st);
}

// Books goods in as one stock entry candidate and one ledger movement, handed to the repository
// together. The medicine is looked up first, so an unknown one is refused before anything is
// written.
Expected<MedicineStockResponse> PharmacyService::AddStock(const platform::Actor& a, const StockInRequest& req) const {
  if (!req.medicine_reference_id.value) return Fail(platform::NewValidationError("Invalid medicine ID"));
  auto medicine = master_->GetMedicineReferenceByID(a.ctx, *req.medicine_reference_id.value);
  if (!medicine) return Internal(medicine.error(), "Failed to get medicine");
  if (!*medicine) return Fail(platform::NewNotFoundError("Medicine"));

  // The entry as sent: an expiry text that is no date, or no cost, is none.
  auto candidate = platform::Copied<MedicineStock>(req);
  // The id comes from the medicine record just found, which ties the entry to a reference that
  // exists.
  candidate.medicine_reference_id = (*medicine)->id;
  candidate.is_active = true;

  StockMovement m;
  m.movement_type = MovementIn;
  m.quantity = req.quantity;
  m.batch_number = req.batch_number;
  // Taken from the candidate and not read from the request again, so the movement and the stock
  // entry carry the same expiry.
  m.expiry_date = candidate.expiry_date;
  m.unit_text = req.unit_text;
  m.notes = req.notes;
  m.movement_date = platform::Time::NowUTC();
  auto booked = repo_->StockIn(a, candidate, m);
  if (!booked) return platform::PassOrInternal(booked.error(), "Failed to add stock");

  // The entry is read again because the booking returns only its id and the quantity after it, not
  // the full record.
  auto stored = repo_->FindStockByID(a, booked->stock_id);
  if (!stored) return Internal(stored.error(), "Failed to get stock");
  MedicineStock out = *stored ? **stored : candidate;
  // The booking has already succeeded, so an empty read does not fail the request. The answer is
  // then built from the candidate with the booked id and the resulting quantity, which may differ
  // from the quantity sent: 20 added to an entry of 30 has to show 50.
  if (!*stored) {
    out.id = booked->stock_id;
    out.quantity = booked->after;
  }
  // Set on both paths, since the candidate was copied from the request and the medicine found
  // above is at hand either way.
  out.medicine_reference = platform::Copied<MedicineBrief>(**medicine);
  log::Info()
      .Str("stock_id", out.id.String())
      .Str("medicine", (*medicine)->name)
      .Float("quantity", out.quantity)
      .Msg("Stock added");
  return ToMedicineStockResponse(out);
}

// The check against the stock at hand and the change itself are left to one repository call, so no
// quantity read here can go stale between the two. The movement time is fixed by this call.
Expected<MedicineStockResponse> PharmacyService::AdjustStock(const platform::Actor& a,
                                                             const AdjustStockRequest& req) const {
  if (!req.stock_id.value) return Fail(platform::NewValidationError("Invalid stock ID"));
  auto adjusted = repo_->AdjustStock(a, *req.stock_id.value, req.quantity, req.notes, platform::Time::NowUTC());
  if (!adjusted) return platform::PassOrInternal(adjusted.error(), "Failed to adjust stock");
  // A missing entry and too little stock arrive as outcomes of a call that worked, not as its
  // error, so both have to be turned into refusals here before the returned stock may be used.
  switch (adjusted->outcome) {
    case Adjusted::Outcome::kNotFound:
      return Fail(StockNotFound());
    case Adjusted::Outcome::kInsufficient:
      return Fail(platform::NewValidationError("Insufficient stock for adjustment"));
    case Adjusted::Outcome::kDone:
      break;
  }
  log::Info().Str("stock_id", adjusted->stock.id.String()).Float("quantity", req.quantity).Msg("Stock adjusted");
  return ToMedicineStockResponse(adjusted->stock);
}

Expected<std::vector<StockMovementResponse>> PharmacyService::GetStockMovements(
    const platform::Scope& s, const std::optional<platform::Uuid>& stock_id,
    const std::optional<platform::Uuid>& medicine_id, int64_t limit) const {
  // Zero and negative limits are replaced before the query; a limit of 1 or more goes through as
  // given.
  if (limit < 1) limit = 50;
  auto rows = repo_->GetStockMovements(s, stock_id, medicine_id, limit);
  if (!rows) return Internal(rows.error(), "Failed to get stock movements");
  std::vector<StockMovementResponse> out;
  out.reserve(rows->size());
  for (const auto& m : *rows) out.push_back(platform::Copied<StockMovementResponse>(m));
  return out;
}

// ---------------------------------------------------------------- dispensing

Expected<DispenseResponse> PharmacyService::DispensePrescription(const platform::Actor& a,
                                                                 const DispenseRequest& req) const {
  // Dispenses the items of one prescription in the order sent. It works in three stages: read the
  // prescription and its items, lock and change within a transaction, then look at whether an item
  // was refused. Database failures leave the transaction as errors, while refusals of an item
  // leave it as a success with the reason kept aside.
  if (!req.prescription_id.value) return Fail(platform::NewValidationError("Invalid prescription ID"));
  const platform::Uuid prescription_id = *req.prescription_id.value;
  // Another centre's prescription is not found: the read keeps to the centre.
  auto rx = emr_->GetPrescriptionByID(a, prescription_id);
  if (!rx) return Internal(rx.error(), "Failed to get prescription");
  if (!*rx) return Fail(platform::NewNotFoundError("Prescription"));

  // Taken once, before the transaction, so that the items and the response share one time even
  // when the transaction body is run again.
  const platform::Time now = platform::Time::NowUTC();
  DispenseResponse out;
  out.prescription_id = prescription_id;
  out.dispensed_at = now;
  // The whole dispense is one transaction under the prescription's lock: the
  // items and the status "dispensed" are stored together, or (a failure, a
  // request cut off) nothing is. A refused item ends the request and keeps
  // the items before it dispensed, so that a retry names only what is left.
  std::optional<platform::Error> refused;
  // Returning success is deliberate: an error would roll the transaction back and undo the items
  // already dispensed. Of three items with the second refused, the first is committed, the third
  // is never tried, and the caller still gets the refusal after the commit.
  auto refuse = [&refused](std::shared_ptr<const platform::AppError> e) -> Expected<void> {
    refused = platform::Error::FromApp(std::move(e));
    return {};
  };
  auto done = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    // A run again after a conflict starts clean.
    refused.reset();
    // The response lives outside the transaction body, so items left from an earlier run would
    // otherwise be listed twice.
    out.items.clear();
    auto status = PharmacyRepository::LockPrescription(tx, a, prescription_id);
    if (!status) return platform::InternalLater(status.error(), "Failed to get prescription");
    if (!*status) return Fail(platform::NewNotFoundError("Prescription"));
    // Judged on the status returned by the lock, not on the prescription read before the
    // transaction, which another dispense may have overtaken. This check fails the transaction
    // outright, as no item has been touched yet.
    if (**status != "issued" && **status != "draft") {
      return Fail(platform::NewValidationError("Prescription is not available for dispensing"));
    }
    // Every stock entry the items name is locked before the first change, in
    // the one order of their ids (not the order the items come in).
    std::vector<platform::Uuid> stocks;
    // Items without a stock id are passed over here and refused in the loop below when their turn
    // comes, so the valid items ahead of them are still dispensed.
    for (const auto& item : req.items)
      if (item.stock_id.value) stocks.push_back(*item.stock_id.value);
    if (auto locked = PharmacyRepository::LockStocks(tx, a, stocks); !locked)
      return platform::InternalLater(locked.error(), "Failed to lock stock");
    for (const auto& item : req.items) {
      const std::string& item_text = item.prescription_item_id.text;
      const platform::Uuid item_id = item.prescription_item_id.Value();
      if (!item.stock_id.value) return refuse(platform::NewValidationError("Invalid stock ID for item " + item_text));
      // The item has to belong to this prescription. The search runs over the items read before
      // the transaction, which also supply the prescribed quantity and the medicine's name.
      const emr::PrescriptionItem* prescribed = nullptr;
      for (const auto& p : (*rx)->items)
        if (p.id == item_id) prescribed = &p;
      if (prescribed == nullptr)
        return refuse(platform::NewValidationError("Prescription item not found: " + item_text));
      // Dispensing less than prescribed is accepted, as is the exact amount: with 10 prescribed, 6
      // and 10 pass and 12 is refused.
      if (item.quantity_dispensed > prescribed->quantity) {
        return refuse(
            platform::NewValidationError("Quantity dispensed exceeds prescribed for " + prescribed->medicine_name));
      }

      Dispensing d;
      d.prescription_id = prescription_id;
      d.prescription_item_id = item_id;
      d.stock_id = *item.stock_id.value;
      d.quantity_dispensed = item.quantity_dispensed;
      d.status = "dispensed";
      d.dispensed_at = now;
      d.notes = req.notes;
      auto dispensed = PharmacyRepository::DispenseItem(tx, a, d);
      if (!dispensed) return platform::InternalLater(dispensed.error(), "Failed to dispense prescription item");
      // The repository reports what it found under the locks. Each outcome but kDone ends the loop
      // through refuse, so the status update after the loop is not reached and the prescription is
      // not marked dispensed.
      switch (dispensed->outcome) {
        case DispenseOutcome::Outcome::kAlreadyDispensed:
          return refuse(platform::NewValidationError("Item already dispensed: " + item_text));
        case DispenseOutcome::Outcome::kStockNotFound:
          return refuse(StockNotFound());
        case DispenseOutcome::Outcome::kInsufficient:
          return refuse(platform::NewValidationError("Insufficient stock for " + dispensed->medicine_name));
        case DispenseOutcome::Outcome::kDone:
          break;
      }
      // Added only once the item is done, so the response and the logged count cover just the
      // items dispensed by this run.
      DispensingResponse r;
      r.id = d.id;
      r.prescription_item_id = item_id;
      r.stock_id = *item.stock_id.value;
      r.quantity_dispensed = d.quantity_dispensed;
      r.status = d.status;
      r.dispensed_at = now;
      out.items.push_back(std::move(r));
    }
    // A draft passes through "issued" on its way to "dispensed", in this one
    // transaction: what is stored is "dispensed".
    if (auto marked = PharmacyRepository::MarkDispensed(tx, a, prescription_id); !marked)
      return platform::InternalLater(marked.error(), "Failed to update prescription status");
    return {};
  });
  if (!done) return platform::PassOrInternal(done.error(), "Failed to dispense prescription");
  // Looked at only after the transaction has ended well: by now the items before the refused one
  // are stored, and this error tells the caller why the rest were not.
  if (refused) return Fail(*refused);
  log::Info()
      .Str("prescription_id", prescription_id.String())
      .Int("items", static_cast<int64_t>(out.items.size()))
      .Msg("Prescription dispensed");
  return out;
}

// ---------------------------------------------------------------- purchase orders

Expected<pagination::Page<std::vector<PurchaseOrderResponse>>> PharmacyService::ListPurchaseOrders(
    const platform::Scope& s, const pagination::Params& p, const std::string& status, const std::string& date_from,
    const std::string& date_to, const std::string& sort_by, const std::string& sort_order) const {
  // Status and sorting go to the repository as the texts received; only the dates are parsed here.
  POFilter f;
  f.status = status;
  f.date_from = platform::Date::Parse(date_from);
  f.date_to = platform::Date::Parse(date_to);
  f.sort_by = sort_by;
  f.sort_order = sort_order;
  f.limit = p.PerPage;
  f.offset = p.Offset;
  auto page = repo_->ListPurchaseOrders(s, f);
  if (!page) return Internal(page.error(), "Failed to list purchase orders");
  std::vector<PurchaseOrderResponse> items;
  items.reserve(page->first.size());
  for (const auto& o : page->first) items.push_back(ToPurchaseOrderResponse(o));
  return pagination::NewPage(p, page->second, std::move(items));
}

Expected<PurchaseOrderResponse> PharmacyService::GetPurchaseOrderByID(const platform::Scope& s,
                                                                      const platform::Uuid& id) const {
  auto o = repo_->FindPurchaseOrderByID(s, id);
  if (!o) return Internal(o.error(), "Failed to get purchase order", {{"po_id", id.String()}});
  if (!*o) return Fail(OrderNotFound());
  return ToPurchaseOrderResponse(**o);
}

// Fills the caller's lines and returns their total. It goes through the request twice: first the
// sums alone, then the medicine of each line. A money error leaves the caller's list untouched,
// while a later failure can leave it partly filled, so callers must drop the order on an error, as
// both do.
Expected<double> PharmacyService::BuildItems(const platform::Context& ctx, const PurchaseOrderRequest& req,
                                             std::vector<PurchaseOrderItem>& items) const {
  // The lines' totals and the order's stay within the money bound; that is
  // known before any medicine is looked up.
  double sum = 0;
  for (const auto& in : req.items) {
    const double line = in.quantity_ordered * in.unit_price;
    if (auto ok = kit::WithinMoney(line, "total_price"); !ok) return Fail(ok.error());
    // The sum needs its own check because lines that each fit the bound can exceed it together.
    // Lines of 3 at 2000 and 2 at 500 give 6000 and 1000, and a sum of 7000.
    sum += line;
  }
  if (auto ok = kit::WithinMoney(sum, "total_amount"); !ok) return Fail(ok.error());

  double total = 0;
  // An update passes in the order with its stored lines; clearing them makes the request's lines
  // replace the old ones instead of being added to them.
  items.clear();
  items.reserve(req.items.size());
  for (const auto& in : req.items) {
    const std::string& text = in.medicine_reference_id.text;
    if (!in.medicine_reference_id.value) return Fail(platform::NewValidationError("Invalid medicine ID: " + text));
    auto medicine = master_->GetMedicineReferenceByID(ctx, *in.medicine_reference_id.value);
    if (!medicine) return Internal(medicine.error(), "Failed to get medicine");
    if (!*medicine) return Fail(platform::NewNotFoundError("Medicine: " + text));
    auto item = platform::Copied<PurchaseOrderItem>(in);  // the line as sent, nothing received
    item.medicine_reference_id = (*medicine)->id;
    // The same product, added up in the same order as in the first pass, so the returned total is
    // the sum already checked against the bound.
    item.total_price = in.quantity_ordered * in.unit_price;
    total += item.total_price;
    items.push_back(std::move(item));
  }
  return total;
}

// Gives update, submit and receipt their answer from the stored order, so that it shows what the
// repository wrote and not what this service assumed.
Expected<PurchaseOrderResponse> PharmacyService::ReadBack(const platform::Scope& s, const platform::Uuid& id) const {
  auto o = repo_->FindPurchaseOrderByID(s, id);
  if (!o) return Internal(o.error(), "Failed to get purchase order");
  // The change is made; an order that cannot be read back is a fault.
  if (!*o) return platform::Unexpected("Purchase order not found after its change", {{"po_id", id.String()}});
  return ToPurchaseOrderResponse(**o);
}

Expected<PurchaseOrderResponse> PharmacyService::CreatePurchaseOrder(const platform::Actor& a,
                                                                     const PurchaseOrderRequest& req) const {
  PurchaseOrder o;
  // The current time stands only when the request brings no readable order date.
  o.order_date = platform::Time::Now();
  if (req.order_date.value) o.order_date = req.order_date.Value();
  // Runs before anything is written, so an order with a bad line or an unknown medicine is never
  // stored, not even in part.
  auto total = BuildItems(a.ctx, req, o.items);
  if (!total) return Fail(total.error());
  o.supplier_name = req.supplier_name;
  o.supplier_address = req.supplier_address;
  o.notes = req.notes;
  o.status = POStatusDraft;
  o.total_amount = *total;
  if (auto r = repo_->CreatePurchaseOrder(a, o); !r) return Internal(r.error(), "Failed to create purchase order");
  auto stored = repo_->FindPurchaseOrderByID(a, o.id);
  if (!stored) return Internal(stored.error(), "Failed to get purchase order");
  // If the new order is not found on reading it again, the order as built here is the answer,
  // where ReadBack would report a fault.
  return ToPurchaseOrderResponse(*stored ? **stored : o);
}

// Replaces the header and the lines of a draft. The status is checked twice: here on a plain read,
// which refuses early and spares the medicine lookups, and again by the repository at the write.
Expected<PurchaseOrderResponse> PharmacyService::UpdatePurchaseOrder(const platform::Scope& s, const platform::Uuid& id,
                                                                     const PurchaseOrderRequest& req) const {
  auto found = repo_->FindPurchaseOrderByID(s, id);
  if (!found) return Internal(found.error(), "Failed to get purchase order");
  if (!*found) return Fail(OrderNotFound());
  auto not_draft = [] { return Fail(platform::NewValidationError("Only draft purchase orders can be updated")); };
  if ((*found)->status != POStatusDraft) return not_draft();

  // The stored order is moved out and serves as the base, so fields the request does not set keep
  // their values. The found record must not be read after this point.
  PurchaseOrder o = std::move(**found);
  if (req.order_date.value) o.order_date = req.order_date.Value();
  auto total = BuildItems(s.ctx, req, o.items);
  if (!total) return Fail(total.error());
  o.supplier_name = req.supplier_name;
  o.supplier_address = req.supplier_address;
  o.notes = req.notes;
  o.total_amount = *total;
  // An order date not sent stays the stored one, as read under the order's lock.
  auto updated = repo_->UpdatePurchaseOrder(s, o, !req.order_date.value);
  if (!updated) return Internal(updated.error(), "Failed to update purchase order");
  if (!*updated) return not_draft();  // submitted or cancelled since it was read
  return ReadBack(s, id);
}

Expected<PurchaseOrderResponse> PharmacyService::SubmitPurchaseOrder(const platform::Scope& s,
                                                                     const platform::Uuid& id) const {
  auto found = repo_->FindPurchaseOrderByID(s, id);
  if (!found) return Internal(found.error(), "Failed to get purchase order");
  if (!*found) return Fail(OrderNotFound());
  auto not_draft = [] { return Fail(platform::NewValidationError("Only draft purchase orders can be submitted")); };
  if ((*found)->status != POStatusDraft) return not_draft();
  // The last argument lists the statuses the change may start from. An order that has left draft
  // since the read above is therefore not changed, and the empty result gives the same refusal as
  // the early check.
  auto changed = repo_->UpdatePurchaseOrderStatus(s, id, POStatusOrdered, {POStatusDraft});
  if (!changed) return Internal(changed.error(), "Failed to submit purchase order");
  if (!*changed) return not_draft();
  return ReadBack(s, id);
}

Expected<PurchaseOrderResponse> PharmacyService::ReceivePurchaseOrder(const platform::Actor& a,
                                                                      const platform::Uuid& id,
                                                                      const ReceivePurchaseOrderRequest& req) const {
  // The plan is made from the order as locked by the receipt's transaction:
  // a simultaneous receipt or cancel is seen, never a state read before it.
  ReceiptPlanner planner = [&req](const PurchaseOrder& o) -> Expected<ReceiptPlan> {
    if (o.status != POStatusOrdered) {
      return Fail(platform::NewValidationError("Only ordered purchase orders can be received"));
    }
    ReceiptPlan plan;
    // Starts each line at its stored quantity and grows with the entries of this request, so
    // several entries for one line, such as separate batches, are checked together and not each
    // against the full remainder.
    std::map<platform::Uuid, double> received;  // the lines' totals with this receipt
    for (const auto& in : req.items) {
      const std::string& text = in.item_id.text;
      if (!in.item_id.value) return Fail(platform::NewValidationError("Invalid item ID: " + text));
      const PurchaseOrderItem* line = nullptr;
      for (const auto& l : o.items)
        if (l.id == *in.item_id.value) line = &l;
      if (line == nullptr) return Fail(platform::NewValidationError("Item not found in purchase order: " + text));
      // Only the first entry for a line inserts it and adds it to the plan; later ones find the
      // running total. With 10 ordered and 4 received, entries of 3 and 3 raise it to 7 and then
      // 10, while a further 1 is refused because nothing remains.
      auto [at, first] = received.try_emplace(line->id, line->quantity_received);
      if (first) plan.lines.push_back({line->id, 0});
      if (in.quantity_received > line->quantity_ordered - at->second) {
        return Fail(platform::NewValidationError("Quantity received exceeds remaining order for item"));
      }
      at->second += in.quantity_received;

      // Goods are kept per entry, not per line, since two entries for one line may differ in
      // batch, expiry or shelf. What the entry gives wins; a batch or a readable expiry it lacks
      // comes from the order line.
      ReceiptPlan::Goods g;
      g.quantity = in.quantity_received;
      g.candidate.medicine_reference_id = line->medicine_reference_id;
      g.candidate.batch_number = in.batch_number ? Opt<std::string>(in.batch_number) : line->batch_number;
      g.candidate.expiry_date = (in.expiry_date && in.expiry_date->value)
                                    ? Opt<platform::DayTime>(in.expiry_date->Value())
                                    : line->expiry_date;
      g.candidate.unit_id = line->unit_id;
      g.candidate.unit_text = line->unit_text;
      g.candidate.unit_cost = line->unit_price;
      g.candidate.shelf_location = in.shelf_location;
      g.candidate.is_active = true;
      plan.goods.push_back(std::move(g));
    }
    // The zeros put in above are replaced once the totals are final. Each line in the plan has an
    // entry in the map, so this lookup never adds one.
    for (auto& l : plan.lines) l.quantity_received = received[l.item_id];
    plan.complete = true;
    // Complete means that no line of the whole order is short, including lines this receipt does
    // not name, which count with their stored quantity. One line at 10 of 10 and another at 2 of 5
    // leave the order incomplete.
    for (const auto& l : o.items) {
      auto it = received.find(l.id);
      const double total = it == received.end() ? l.quantity_received : it->second;
      if (total < l.quantity_ordered) plan.complete = false;
    }
    return plan;
  };
  // The planner refers to the request by reference, which holds because it is used within this
  // call. Its refusals come back through the same error as database failures, while an empty
  // result stands for a missing order.
  auto received = repo_->ReceivePurchaseOrder(a, id, planner, platform::Time::NowUTC());
  if (!received) return platform::PassOrInternal(received.error(), "Failed to receive purchase order");
  if (!*received) return Fail(OrderNotFound());
  return ReadBack(a, id);
}

Expected<void> PharmacyService::CancelPurchaseOrder(const platform::Scope& s, const platform::Uuid& id) const {
  auto found = repo_->FindPurchaseOrderByID(s, id);
  if (!found) return Internal(found.error(), "Failed to get purchase order");
  if (!*found) return Fail(OrderNotFound());
  auto received = [] { return Fail(platform::NewValidationError("Received purchase orders cannot be cancelled")); };
  if ((*found)->status == POStatusReceived) return received();
  // Cancelled is among the allowed starting statuses, so cancelling an order a second time
  // succeeds instead of being refused. Received is left out, which keeps a receipt that slips in
  // after the read from being overwritten.
  auto changed =
      repo_->UpdatePurchaseOrderStatus(s, id, POStatusCancelled, {POStatusDraft, POStatusOrdered, POStatusCancelled});
  if (!changed) return platform::Unexpected(changed.error(), "Failed to cancel purchase order");
  if (!*changed) return received();  // received since it was read
  return {};
}

}  // namespace area::pharmacy
