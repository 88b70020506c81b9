/*
 * Stores radiology orders with their examinations in PostgreSQL and reads them back. A create
 * writes the order first and its examinations after it in one transaction, and hands the generated
 * keys back through the caller's objects. Both reads share one SELECT, which joins the creator
 * and, for a single order, the visit with its patient; a second query then adds the examinations.
 * The centre is taken from the actor or scope, not from the order passed in.
 */
#include "area/radiology/repository.hpp"

#include <map>
#include <string>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::radiology {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;

namespace {

constexpr auto kOrderColumns = db::AllColumns<RadiologyOrder>();
constexpr auto kItemColumns = db::AllColumns<RadiologyOrderItem>();
constexpr auto kVisitColumns = db::AllColumns<visit::Visit>();
constexpr auto kPatientColumns = db::AllColumns<patient::Patient>();
// The creator is read by a named list, while the other tables give all their columns: a column
// added to User stays unread here until it is named.
constexpr auto kCreatorColumns = db::ColumnsOnly<user::User>(
    {"id", "puskesmas_id", "username", "email", "full_name", "nip", "nik", "phone", "avatar_url", "sip_number",
     "str_number", "specialization", "status", "last_login_at", "created_at", "updated_at"});

// Ends before the WHERE: callers append theirs with a leading space and use the aliases o, u, v
// and p. The third argument of Columns names the member that the columns fill, down to
// visit.patient for the patient inside the visit. The joins are LEFT so that an order without a
// creator still comes back.
std::string OrderSelect(bool with_visit) {
  std::string sql = "SELECT " + db::Columns(kOrderColumns, "o") + ", " + db::Columns(kCreatorColumns, "u", "creator");
  if (with_visit)
    sql += ", " + db::Columns(kVisitColumns, "v", "visit") + ", " + db::Columns(kPatientColumns, "p", "visit.patient");
  sql += " FROM radiology_orders o LEFT JOIN users u ON u.id = o.created_by";
  if (with_visit) sql += " LEFT JOIN visits v ON v.id = o.visit_id LEFT JOIN patients p ON p.id = v.patient_id";
  return sql;
}

}  // namespace

RadiologyRepository::RadiologyRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

// Any centre and creator already set in the order are overwritten from the actor. The caller has
// three results to tell apart: an error when the database fails, false when no visit was found,
// true once everything is stored.
Expected<bool> RadiologyRepository::CreateOrder(const platform::Actor& a, RadiologyOrder& o,
                                                std::vector<RadiologyOrderItem>& items) const {
  o.puskesmas_id = a.puskesmas_id;
  o.created_by = a.user_id;
  bool found = false;
  auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    // Cleared inside the body too, so that a repeated run of it would start from false.
    found = false;
    auto visit = tx.QueryRow(a.ctx, "SELECT 1 FROM visits WHERE id = $1 AND puskesmas_id = $2 FOR SHARE", o.visit_id,
                             a.puskesmas_id);
    if (!visit) return Fail(visit.error().Wrap("failed to find visit"));
    // An empty success rather than a failure: found stays false, which keeps a missing visit apart
    // from a database error.
    if (!*visit) return {};
    found = true;
    // Drawn in the transaction: a failed create gives it back.
    auto n =
        tx.SelectOne<std::optional<std::string>>(a.ctx, "SELECT get_next_radiology_order_number($1)", a.puskesmas_id);
    if (!n) return Fail(n.error().Wrap("failed to get radiology order number"));
    // Two things can be missing: the row itself, or its value when the function returns NULL. Both
    // are failures. After this check the three stars below unwrap the Expected, the row and the
    // value in turn.
    if (!*n || !**n) return Fail("failed to get radiology order number: no rows in result set");
    o.order_number = ***n;
    // Has to precede the examinations: the returned id lands in o.id, which each of them stores as
    // its radiology_order_id.
    if (auto created = db::WriteReturning(
            tx, a.ctx, o, "failed to create radiology order",
            "INSERT INTO radiology_orders (visit_id, puskesmas_id, order_number, order_date, clinical_findings,"
            " request_notes, status, priority, modality, created_at, created_by, updated_at)"
            " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, NOW(), $10, NOW()) RETURNING id, created_at, updated_at",
            o.visit_id, o.puskesmas_id, o.order_number, o.order_date, o.clinical_findings, o.request_notes, o.status,
            o.priority, o.modality, o.created_by);
        !created)
      return created;
    // NOW() stands still at the start of the transaction, so with it all examinations of an order
    // would share one created_at and LoadItems would sort them by id alone. A failure on one item
    // fails the whole create.
    for (auto& item : items) {
      item.radiology_order_id = o.id;
      // clock_timestamp() keeps the examinations in the order they were sent.
      if (auto stored =
              db::WriteReturning(tx, a.ctx, item, "failed to create radiology order item",
                                 "INSERT INTO radiology_order_items (radiology_order_id, examination_name, body_part,"
                                 " notes, created_at) VALUES ($1, $2, $3, $4, clock_timestamp())"
                                 " RETURNING id, created_at",
                                 item.radiology_order_id, item.examination_name, item.body_part, item.notes);
          !stored)
        return stored;
    }
    return {};
  });
  if (!done) return Fail(done.error());
  return found;
}

// Fetches the examinations of all given orders in one query instead of one query per order. It
// appends to items, so the orders must arrive with none. The query has no centre filter: the
// orders must come from a read already kept to the centre.
Expected<void> RadiologyRepository::LoadItems(const platform::Context& ctx, std::vector<RadiologyOrder>& orders) const {
  if (orders.empty()) return {};
  std::vector<platform::Uuid> ids;
  ids.reserve(orders.size());
  for (const auto& o : orders) ids.push_back(o.id);
  auto items = pool_->Select<RadiologyOrderItem>(ctx,
                                                 "SELECT " + db::Columns(kItemColumns) +
                                                     " FROM radiology_order_items WHERE radiology_order_id = "
                                                     "ANY($1::uuid[]) ORDER BY created_at, id",
                                                 ids);
  if (!items) return Fail(items.error().Wrap("failed to get radiology order items"));
  // The map points into orders, which must not grow or be rearranged while it is used. Rows arrive
  // sorted across all orders, and appending keeps that sorting within each: A1, B1, A2 gives A the
  // items A1, A2 and B the item B1.
  std::map<platform::Uuid, RadiologyOrder*> by_id;
  for (auto& o : orders) by_id[o.id] = &o;
  for (auto& item : *items)
    if (auto it = by_id.find(item.radiology_order_id); it != by_id.end()) it->second->items.push_back(std::move(item));
  return {};
}

// An order of another centre gives an empty optional, just as an unknown id does. The row is moved
// out only after LoadItems has filled it in place.
Expected<std::optional<RadiologyOrder>> RadiologyRepository::FindOrder(const platform::Scope& s,
                                                                       const platform::Uuid& id) const {
  auto rows = pool_->Select<RadiologyOrder>(s.ctx, OrderSelect(true) + " WHERE o.id = $1 AND o.puskesmas_id = $2", id,
                                            s.puskesmas_id);
  if (!rows) return Fail(rows.error().Wrap("failed to find radiology order"));
  if (rows->empty()) return std::optional<RadiologyOrder>();
  if (auto r = LoadItems(s.ctx, *rows); !r) return Fail(r.error());
  return std::optional<RadiologyOrder>(std::move(rows->front()));
}

// The visit itself is not looked up, so an unknown one gives an empty list and no error. The visit
// member of each order stays empty, and the id settles the sequence of orders with equal
// created_at.
Expected<std::vector<RadiologyOrder>> RadiologyRepository::ListOrdersByVisit(const platform::Scope& s,
                                                                             const platform::Uuid& visit_id) const {
  auto rows = pool_->Select<RadiologyOrder>(
      s.ctx, OrderSelect(false) + " WHERE o.visit_id = $1 AND o.puskesmas_id = $2 ORDER BY o.created_at DESC, o.id",
      visit_id, s.puskesmas_id);
  if (!rows) return Fail(rows.error().Wrap("failed to list radiology orders"));
  if (auto r = LoadItems(s.ctx, *rows); !r) return Fail(r.error());
  return rows;
}

}  // namespace area::radiology
