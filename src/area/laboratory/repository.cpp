/*
 * Reads and writes lab orders, their items and results as SQL with bound values. Order reads fetch
 * the order rows first, then LoadItems attaches the items of the whole batch with a second query.
 * Statements reach the centre through lab_orders or visits, except in FirstUnknownTest and
 * LoadItems, which take no centre: LoadItems relies on its callers having filtered the orders
 * already. A row that is absent or another centre's comes back as none or false, while a database
 * failure comes back as a wrapped error. Creating an order takes several statements in one
 * transaction; the other writes are single statements.
 */
#include "area/laboratory/repository.hpp"

#include <map>
#include <string>

#include "area/patient/face.hpp"
#include "area/visit/face.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::laboratory {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Wrapped;

namespace {

constexpr auto kOrderColumns = db::AllColumns<LabOrder>();
// order_date and created_at are left to the database and come back through RETURNING. The other
// described columns are taken from the order, so they must be set before the insert.
constexpr auto kOrderInsert = db::ColumnsExcept<LabOrder>({"order_date", "created_at"});
constexpr auto kItemColumns = db::AllColumns<LabOrderItem>();
constexpr auto kResultColumns = db::AllColumns<LabResult>();
// These seven columns match the members of LabTestBriefResponse. A member added to that answer
// must be added here too, or it is answered without its stored value.
constexpr auto kTestBrief =
    db::ColumnsOnly<master::LabTest>({"id", "code", "name", "result_type", "unit", "reference_min", "reference_max"});

// An item is seen with its test (an item whose test is gone is not shown)
// and its result when it has one.
std::string ItemSelect() {
  // The text ends after its joins, so callers can append a further JOIN, a WHERE or an ORDER BY
  // using the aliases i, t and r. The LEFT JOIN keeps items that have no result yet, and it does
  // not multiply items, since SaveResult keeps one result per item.
  return "SELECT " + db::Columns(kItemColumns, "i") + ", " + db::Columns(kTestBrief, "t", "lab_test") + ", " +
         db::Columns(kResultColumns, "r", "lab_result") +
         " FROM lab_order_items i JOIN lab_tests t ON t.id = i.lab_test_id"
         " LEFT JOIN lab_results r ON r.lab_order_item_id = i.id";
}

}  // namespace

LaboratoryRepository::LaboratoryRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

// Callers get the repository as const LabOrders, which offers the two reads and none of the
// writes.
std::shared_ptr<const LabOrders> NewLabOrders(std::shared_ptr<db::Pool> pool) {
  return std::make_shared<const LaboratoryRepository>(std::move(pool));
}

// Holds no lock, so the answer may be out of date by the time an order is inserted. CreateLabOrder
// therefore looks for the visit again inside its transaction.
Expected<bool> LaboratoryRepository::HasVisit(const platform::Scope& s, const platform::Uuid& visit_id) const {
  auto found =
      pool_->SelectOne<bool>(s.ctx,
                             "SELECT EXISTS(SELECT 1 FROM visits v JOIN patients p ON p.id = v.patient_id AND " +
                                 patient::LivingPatient("p") + " WHERE v.id = $1 AND v.puskesmas_id = $2)",
                             visit_id, s.puskesmas_id);
  if (!found) return Fail(found.error().Wrap("failed to get visit puskesmas"));
  return found->value_or(false);
}

Expected<std::optional<size_t>> LaboratoryRepository::FirstUnknownTest(const platform::Context& ctx,
                                                                       const std::vector<platform::Uuid>& ids) const {
  // WITH ORDINALITY numbers the ids from 1 in the order sent, and the lowest unmatched number
  // wins. For ids A, B, C with B and C unknown the query gives 2. Repeated ids keep their own
  // positions, and an empty list gives no row.
  auto first = pool_->SelectOne<int64_t>(ctx,
                                         "SELECT u.pos FROM unnest($1::uuid[]) WITH ORDINALITY AS u(id, pos)"
                                         " WHERE NOT EXISTS(SELECT 1 FROM lab_tests t WHERE t.id = u.id)"
                                         " ORDER BY u.pos LIMIT 1",
                                         ids);
  if (!first) return Fail(first.error().Wrap("failed to find lab tests"));
  if (!*first) return std::optional<size_t>();
  // Turns the 1-based SQL position into an index of ids: 2 becomes 1, the second element.
  return std::optional<size_t>(static_cast<size_t>(**first - 1));
}

// Has three kinds of ending: an error, a refusal told by the Created value, or kDone with o
// completed. The visit and medical record are checked before the number is drawn, so a refusal
// leaves before anything is written.
Expected<LaboratoryRepository::Created> LaboratoryRepository::CreateLabOrder(
    const platform::Actor& a, LabOrder& o, const std::vector<platform::Uuid>& test_ids) const {
  // A caller may choose the id; a nil one is replaced, and the caller can use o.id afterwards to
  // read the order. Centre and creator are taken from the actor, whatever o held.
  if (o.id.IsNil()) o.id = platform::Uuid::New();
  o.puskesmas_id = a.puskesmas_id;
  o.created_by = a.user_id;
  Created out = Created::kDone;
  auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    // The outcome lives outside the lambda, so it is set afresh at the start of the body; a
    // refusal noted by an earlier run could not survive into a later one.
    out = Created::kDone;
    auto visit = visit::HoldVisit(tx, a, o.visit_id);
    if (!visit) return Fail(visit.error());
    // A missing visit is no database error: the reason goes into out and the body ends normally
    // with nothing written.
    if (!*visit) {
      out = Created::kVisitNotFound;
      return {};
    }
    // The record belongs to a centre through its visit. FOR SHARE OF mr locks the record's row,
    // not the visit's, so the record can't be deleted or changed before the order that names it is
    // committed.
    if (o.medical_record_id.value) {
      auto record = tx.QueryRow(a.ctx,
                                "SELECT 1 FROM medical_records mr JOIN visits v ON v.id = mr.visit_id"
                                " WHERE mr.id = $1 AND v.puskesmas_id = $2 FOR SHARE OF mr",
                                *o.medical_record_id.value, a.puskesmas_id);
      if (!record) return Fail(record.error().Wrap("failed to find medical record"));
      if (!*record) {
        out = Created::kMedicalRecordNotFound;
        return {};
      }
    }
    // Drawn in the transaction: a refused or failed create gives it back.
    auto number =
        tx.SelectOne<std::optional<std::string>>(a.ctx, "SELECT get_next_lab_order_number($1)", a.puskesmas_id);
    if (!number) return Fail(number.error().Wrap("failed to get lab order number"));
    // There are two ways to have no number: the query gave no row, or the function returned NULL.
    // Both fail the transaction, so no order is stored without a number.
    if (!*number || !**number) return Fail("failed to get lab order number: no rows in result set");
    // The three stars unwrap the Expected, the row and the nullable column, in that order. The
    // check above must come first.
    o.order_number = ***number;
    db::Args args;
    // InsertList adds the order's values to args while it writes the column list, so args must be
    // passed on with this same text. WriteReturning then puts the two returned times into o.
    std::string sql =
        "INSERT INTO lab_orders " + db::InsertList(args, o, kOrderInsert) + " RETURNING order_date, created_at";
    if (auto created = db::WriteReturning(tx, a.ctx, o, "failed to create lab order", sql, args); !created)
      return created;
    // Three tests get priorities 0, 1 and 2, which LoadItems sorts by, so the items read back in
    // the order they were requested. A test named twice gives two items. One failed insert fails
    // the whole order. An empty list would store an order without items; the request's min=1 rule
    // is what excludes it.
    for (size_t i = 0; i < test_ids.size(); ++i) {
      auto item = tx.Exec(
          a.ctx, "INSERT INTO lab_order_items (id, lab_order_id, lab_test_id, priority) VALUES ($1, $2, $3, $4)",
          platform::Uuid::New(), o.id, test_ids[i], static_cast<int64_t>(i));
      if (!item) return Fail(item.error().Wrap("failed to create lab order item"));
    }
    return {};
  });
  // out says something only when the transaction succeeded, so the error is looked at first.
  if (!done) return Fail(done.error());
  return out;
}

// Serves one order or a whole page with a single query. It appends to each order's items, so the
// orders must arrive with none.
Expected<void> LaboratoryRepository::LoadItems(const platform::Context& ctx, std::vector<LabOrder>& orders) const {
  // No orders means no query, and an empty list is a success.
  if (orders.empty()) return {};
  std::vector<platform::Uuid> ids;
  ids.reserve(orders.size());
  for (const auto& o : orders) ids.push_back(o.id);
  // The sort runs across all the orders together, and appending keeps it within each. Rows A0, B0,
  // A1 give order A its items 0 and 1, and order B its item 0. The item id settles equal
  // priorities and names, so the order is stable between reads.
  auto items = pool_->Select<LabOrderItem>(
      ctx, ItemSelect() + " WHERE i.lab_order_id = ANY($1::uuid[]) ORDER BY i.priority, t.name, i.id", ids);
  if (!items) return Fail(items.error().Wrap("failed to get lab order items"));
  std::map<platform::Uuid, LabOrder*> by_id;
  // The map points into the vector's own elements, so orders must not grow, shrink or be reordered
  // until the items are handed out.
  for (auto& o : orders) by_id[o.id] = &o;
  for (auto& item : *items)
    if (auto it = by_id.find(item.lab_order_id); it != by_id.end())
      it->second->lab_order_items.push_back(std::move(item));
  return {};
}

Expected<std::optional<LabOrder>> LaboratoryRepository::FindLabOrder(const platform::Scope& s,
                                                                     const platform::Uuid& id) const {
  // Read as a vector because LoadItems takes one; the id narrows it to the order asked for.
  auto rows = pool_->Select<LabOrder>(
      s.ctx, "SELECT " + db::Columns(kOrderColumns) + " FROM lab_orders WHERE id = $1 AND puskesmas_id = $2", id,
      s.puskesmas_id);
  if (!rows) return Fail(rows.error().Wrap("failed to find lab order"));
  // Another centre's order and a missing one both end here, so the caller can't tell them apart.
  if (rows->empty()) return std::optional<LabOrder>();
  if (auto r = LoadItems(s.ctx, *rows); !r) return Fail(r.error());
  return std::optional<LabOrder>(std::move(rows->front()));
}

// created_at decides between orders with the same order_date.
Expected<std::vector<LabOrder>> LaboratoryRepository::ListLabOrdersByVisit(const platform::Scope& s,
                                                                           const platform::Uuid& visit_id) const {
  auto rows = pool_->Select<LabOrder>(s.ctx,
                                      "SELECT " + db::Columns(kOrderColumns) +
                                          " FROM lab_orders WHERE visit_id = $1 AND puskesmas_id = $2"
                                          " ORDER BY order_date DESC, created_at DESC",
                                      visit_id, s.puskesmas_id);
  if (!rows) return Fail(rows.error().Wrap("failed to list lab orders"));
  if (auto r = LoadItems(s.ctx, *rows); !r) return Fail(r.error());
  return rows;
}

Expected<std::pair<std::vector<LabOrder>, int64_t>> LaboratoryRepository::ListLabOrders(const platform::Scope& s,
                                                                                        const ListFilter& f,
                                                                                        int64_t limit,
                                                                                        int64_t offset) const {
  // args and where grow together: each Add returns the placeholder for the value it stores. With
  // only a status filter the centre is $1, the status $2, the limit $3 and the offset $4.
  db::Args args;
  std::string where = " WHERE puskesmas_id = " + args.Add(s.puskesmas_id);
  // Bounds are whole days in UTC: from its first instant to the end of to_date.
  if (f.from_date) where += " AND order_date >= (" + args.Add(*f.from_date) + "::date)::timestamp AT TIME ZONE 'UTC'";
  // Adding one day and comparing with < takes in the whole last day: a to_date of the 5th admits
  // everything before 00:00 UTC on the 6th.
  if (f.to_date) where += " AND order_date < (" + args.Add(*f.to_date) + "::date + 1)::timestamp AT TIME ZONE 'UTC'";
  if (!f.status.empty()) where += " AND status = " + args.Add(f.status);

  // The count must run before limit and offset are added, because its text has no placeholders for
  // them. Sharing where with the page query keeps the total and the rows under the same
  // conditions.
  auto total = pool_->SelectOne<int64_t>(s.ctx, "SELECT COUNT(*) FROM lab_orders" + where, args);
  if (!total) return Fail(total.error().Wrap("failed to count lab orders"));
  std::string sql = "SELECT " + db::Columns(kOrderColumns) + " FROM lab_orders" + where +
                    " ORDER BY order_date DESC, created_at DESC";
  sql += " LIMIT " + args.Add(limit);
  sql += " OFFSET " + args.Add(offset);
  auto rows = pool_->Select<LabOrder>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list lab orders"));
  if (auto r = LoadItems(s.ctx, *rows); !r) return Fail(r.error());
  return std::make_pair(std::move(*rows), total->value_or(0));
}

Expected<bool> LaboratoryRepository::UpdateLabOrder(const platform::Scope& s, const platform::Uuid& id,
                                                    const std::optional<std::string>& status,
                                                    const std::optional<std::string>& notes) const {
  // Placeholders follow the order of the Add calls. With only notes given, notes is $1, the id $2
  // and the centre $3; with both given, the id moves to $3 and the centre to $4.
  db::Args args;
  std::string set;
  // Presence decides, not content: an empty string is written, and an absent value leaves its
  // column alone.
  if (status) set += "status = " + args.Add(*status);
  if (notes) set += (set.empty() ? "" : ", ") + std::string("notes = ") + args.Add(*notes);
  // An UPDATE with an empty SET is not valid SQL, so with nothing to change the statement becomes
  // a SELECT that only asks whether the centre has the order.
  std::string sql = set.empty() ? "SELECT 1 FROM lab_orders" : "UPDATE lab_orders SET " + set;
  sql += " WHERE id = " + args.Add(id);
  sql += " AND puskesmas_id = " + args.Add(s.puskesmas_id);
  auto n = pool_->Write(s.ctx, sql, args);
  if (!n) return Fail(n.error().Wrap("failed to update lab order"));
  // The SELECT answers by having a row. The UPDATE has no RETURNING, so its count of affected rows
  // is used instead.
  return set.empty() ? !n->empty() : n->Affected() > 0;
}

Expected<std::optional<LabOrderItem>> LaboratoryRepository::FindItem(const platform::Scope& s,
                                                                     const platform::Uuid& id) const {
  // The extra join to lab_orders brings in the centre, which an item does not carry itself. An
  // item without a result is still found, with lab_result empty.
  return Wrapped(pool_->SelectOne<LabOrderItem>(s.ctx,
                                                ItemSelect() + " JOIN lab_orders o ON o.id = i.lab_order_id"
                                                               " WHERE i.id = $1 AND o.puskesmas_id = $2",
                                                id, s.puskesmas_id),
                 "failed to find lab order item");
}

Expected<bool> LaboratoryRepository::RecordSpecimen(const platform::Actor& a, const platform::Uuid& item_id,
                                                    const std::optional<std::string>& notes) const {
  // A repeated call replaces the earlier time, collector and notes, and absent notes store NULL.
  // Only the item's status changes; the order's stays as it is.
  auto n = pool_->Exec(a.ctx,
                       "UPDATE lab_order_items i SET status = 'specimen_collected', specimen_collected_at = NOW(),"
                       " specimen_collected_by = $3, specimen_notes = $4 FROM lab_orders o"
                       " WHERE i.id = $1 AND o.id = i.lab_order_id AND o.puskesmas_id = $2",
                       item_id, a.puskesmas_id, a.user_id, notes);
  if (!n) return Fail(n.error().Wrap("failed to record specimen"));
  return *n > 0;
}

// INSERT takes its row from a SELECT on the item and its order, so an item outside the centre
// yields nothing to insert and the answer is none. ON CONFLICT relies on a unique constraint on
// lab_order_item_id. Re-entering a verified result sets its status back to the one passed in.
Expected<std::optional<LabResult>> LaboratoryRepository::SaveResult(const platform::Actor& a,
                                                                    const LabResult& r) const {
  // The row of the item's centre only; a re-entry keeps id, created_at and
  // the last verification stamp.
  const std::string sql =
      "INSERT INTO lab_results (id, lab_order_item_id, result_value_numeric, result_value_text,"
      " result_value_option, unit, abnormal_flag, reference_range, notes, status, entered_at, entered_by)"
      " SELECT $1, i.id, $3, $4, $5, $6, $7, $8, $9, $10, NOW(), $11"
      " FROM lab_order_items i JOIN lab_orders o ON o.id = i.lab_order_id"
      " WHERE i.id = $2 AND o.puskesmas_id = $12"
      " ON CONFLICT (lab_order_item_id) DO UPDATE SET result_value_numeric = EXCLUDED.result_value_numeric,"
      " result_value_text = EXCLUDED.result_value_text, result_value_option = EXCLUDED.result_value_option,"
      " unit = EXCLUDED.unit, abnormal_flag = EXCLUDED.abnormal_flag, reference_range = EXCLUDED.reference_range,"
      " notes = EXCLUDED.notes, status = EXCLUDED.status, entered_at = EXCLUDED.entered_at,"
      " entered_by = EXCLUDED.entered_by, updated_at = CURRENT_TIMESTAMP"
      " RETURNING " +
      db::Columns(kResultColumns);
  // The arguments must follow the placeholders: $1 the new id, $2 the item, $3 to $9 the seven
  // values, $10 the status, $11 the user and $12 the centre. On a re-entry the new id is dropped
  // and the stored one is returned.
  return Wrapped(pool_->WriteOne<LabResult>(
                     a.ctx, sql, platform::Uuid::New(), r.lab_order_item_id, r.result_value_numeric.value,
                     r.result_value_text.value, r.result_value_option.value, r.unit.value, r.abnormal_flag.value,
                     r.reference_range.value, r.notes.value, r.status, a.user_id, a.puskesmas_id),
                 "failed to save lab result");
}

Expected<std::optional<LabResult>> LaboratoryRepository::FindResult(const platform::Scope& s,
                                                                    const platform::Uuid& id) const {
  // A result has no centre of its own, so the query climbs from result to item to order to compare
  // it.
  return Wrapped(
      pool_->SelectOne<LabResult>(s.ctx,
                                  "SELECT " + db::Columns(kResultColumns, "r") +
                                      " FROM lab_results r JOIN lab_order_items i ON i.id = r.lab_order_item_id"
                                      " JOIN lab_orders o ON o.id = i.lab_order_id"
                                      " WHERE r.id = $1 AND o.puskesmas_id = $2",
                                  id, s.puskesmas_id),
      "failed to find lab result");
}

Expected<std::optional<LabResult>> LaboratoryRepository::VerifyResult(const platform::Actor& a,
                                                                      const platform::Uuid& id) const {
  // PostgreSQL does not let a join condition inside FROM refer to the updated table, so r is tied
  // to its item in WHERE. The returned columns carry the r prefix because the joined tables also
  // have columns such as id, status and notes. Verifying again stamps a new time and user.
  return Wrapped(pool_->WriteOne<LabResult>(
                     a.ctx,
                     "UPDATE lab_results r SET status = 'verified', verified_at = NOW(), verified_by = $3,"
                     " updated_at = CURRENT_TIMESTAMP FROM lab_order_items i JOIN lab_orders o ON o.id = i.lab_order_id"
                     " WHERE r.id = $1 AND i.id = r.lab_order_item_id AND o.puskesmas_id = $2 RETURNING " +
                         db::Columns(kResultColumns, "r"),
                     id, a.puskesmas_id, a.user_id),
                 "failed to verify lab result");
}

}  // namespace area::laboratory
