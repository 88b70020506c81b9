/*
 * Stores and reads the clinics and tariffs of one health centre. Each statement takes the centre
 * from the Scope, either as a condition or as the stored value, so a row of another centre looks
 * like a missing one. Lookups report a missing row as an empty optional and updates as false,
 * which keeps absence apart from a database error. Column lists come from the described structs,
 * and the sets below decide which of them a statement may write. Deleting only clears is_active.
 */
#include "area/clinic/repository.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::clinic {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Scope;
using platform::Wrapped;

namespace {

// What the database sets itself.
constexpr auto kPoliInsert = db::ColumnsExcept<Poli>({"created_at", "updated_at"});
// The id and the centre are left out because they select the row; an update can move it to neither
// another id nor another centre.
constexpr auto kPoliUpdate = db::ColumnsExcept<Poli>({"id", "puskesmas_id", "created_at", "updated_at"});
constexpr auto kTariffInsert = db::ColumnsExcept<Tariff>({"created_at", "updated_at"});
// Without an effective date the column's default (the current date) applies.
constexpr auto kTariffInsertUndated = db::ColumnsExcept<Tariff>({"effective_date", "created_at", "updated_at"});
// effective_date is in this set, so an update writes back the stored date unless apply changes it.
constexpr auto kTariffUpdate = db::ColumnsExcept<Tariff>({"id", "puskesmas_id", "created_at", "updated_at"});
// Leaves out effective_date, so an imported row gets the column's default, the current date, and
// that date takes part in the conflict key of ImportTariffs.
constexpr auto kTariffImport =
    db::ColumnsOnly<Tariff>({"id", "puskesmas_id", "code", "name", "description", "price", "bpjs_price", "is_active"});

// Carries no condition of its own: a query built on it has to add the centre.
const std::string kSelectPoli = "SELECT " + db::Columns<Poli>() + " FROM polis";
const std::string kSelectTariff = "SELECT " + db::Columns<Tariff>() + " FROM tariffs";

// The read-apply-write of a row of the centre in one transaction under the
// row's lock: a second writer applies its request to what the first stored.
template <class T>
Expected<bool> UpdateOfCentre(const db::Pool& pool, const Scope& s, T& rec, const std::string& select,
                              const char* table, const db::ColumnSet<T>& editable, const std::function<void(T&)>& apply,
                              const char* what) {
  // Set inside the transaction and returned after it, because a missing row is a successful
  // outcome and not an error. On entry rec needs only its id; it is overwritten only when a row
  // was found.
  bool found = false;
  auto done = pool.InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    auto stored = db::LockedUpdate<T>(
        tx, s.ctx,
        {platform::Cat("failed to get ", what), select + " WHERE id = $1 AND puskesmas_id = $2 FOR UPDATE", rec.id,
         s.puskesmas_id},
        apply,
        [&](db::Args& args, const T& r) {
          // Add returns the placeholder of the value it takes, so values and numbers stay paired
          // whatever order the operands are evaluated in.
          return std::string("UPDATE ") + table + " SET " + db::Assignments(args, r, editable) +
                 " WHERE id = " + args.Add(r.id) + " AND puskesmas_id = " + args.Add(s.puskesmas_id) +
                 " RETURNING updated_at";
        },
        platform::Cat("failed to update ", what));
    // Two layers are told apart here: the outer one is a database error, the inner optional is
    // empty when the centre has no such row.
    if (!stored) return Fail(stored.error());
    found = stored->has_value();
    if (found) rec = std::move(**stored);
    return {};
  });
  if (!done) return Fail(done.error());
  return found;
}

}  // namespace

ClinicRepository::ClinicRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

// ---------------------------------------------------------------- clinics

Expected<std::vector<Poli>> ClinicRepository::ListPolis(const Scope& s) const {
  // Deactivated clinics are left out, and the name orders clinics that share a sort_order.
  return Wrapped(pool_->Select<Poli>(
                     s.ctx, kSelectPoli + " WHERE puskesmas_id = $1 AND is_active = true ORDER BY sort_order, name",
                     s.puskesmas_id),
                 "failed to get polis");
}

// Unlike the list, this also finds a deactivated clinic.
Expected<std::optional<Poli>> ClinicRepository::FindPoli(const Scope& s, const platform::Uuid& id) const {
  return Wrapped(
      pool_->SelectOne<Poli>(s.ctx, kSelectPoli + " WHERE id = $1 AND puskesmas_id = $2", id, s.puskesmas_id),
      "failed to get poli");
}

Expected<void> ClinicRepository::CreatePoli(const Scope& s, Poli& p) const {
  // An id set by the caller is kept, while the centre is always overwritten from the scope,
  // whatever p held.
  if (p.id.IsNil()) p.id = platform::Uuid::New();
  p.puskesmas_id = s.puskesmas_id;
  db::Args args;
  std::string sql = "INSERT INTO polis " + db::InsertList(args, p, kPoliInsert) + " RETURNING created_at, updated_at";
  return db::WriteReturning(*pool_, s.ctx, p, "failed to create poli", sql, args);
}

Expected<bool> ClinicRepository::UpdatePoli(const Scope& s, Poli& p, const std::function<void(Poli&)>& apply) const {
  return UpdateOfCentre(*pool_, s, p, kSelectPoli, "polis", kPoliUpdate, apply, "poli");
}

// True means that the row exists in this centre, even if it was inactive already, since the
// condition does not test is_active and PostgreSQL counts matched rows.
Expected<bool> ClinicRepository::DeactivatePoli(const Scope& s, const platform::Uuid& id) const {
  auto n =
      pool_->Exec(s.ctx, "UPDATE polis SET is_active = false WHERE id = $1 AND puskesmas_id = $2", id, s.puskesmas_id);
  if (!n) return Fail(n.error().Wrap("failed to delete poli"));
  return *n > 0;
}

// ---------------------------------------------------------------- tariffs

Expected<std::pair<std::vector<Tariff>, int64_t>> ClinicRepository::ListTariffs(const Scope& s,
                                                                                const std::string& search,
                                                                                int64_t limit, int64_t offset) const {
  // One argument list serves both queries and grows between them. With a search the centre is $1,
  // the pattern $2, the limit $3 and the offset $4; without one, the limit is $2 and the offset
  // $3.
  db::Args args;
  std::string where = " WHERE puskesmas_id = " + args.Add(s.puskesmas_id);
  if (!search.empty()) {
    // "%" and "_" typed in the search act as wildcards.
    std::string p = args.Add("%" + search + "%");
    where += " AND (code ILIKE " + p + " OR name ILIKE " + p + ")";
  }
  // Runs before the limit and offset are added, because its text has no placeholders for them.
  // Inactive tariffs are counted and listed too.
  auto total = pool_->SelectOne<int64_t>(s.ctx, "SELECT COUNT(*) FROM tariffs" + where, args);
  if (!total) return Fail(total.error().Wrap("failed to count tariffs"));

  // The id only breaks ties between equal names, so that pages do not overlap.
  std::string sql = kSelectTariff + where + " ORDER BY name, id";
  sql += " LIMIT " + args.Add(limit);
  sql += " OFFSET " + args.Add(offset);
  auto rows = pool_->Select<Tariff>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to get tariffs"));
  return std::make_pair(std::move(*rows), total->value_or(0));
}

Expected<std::optional<Tariff>> ClinicRepository::FindTariff(const Scope& s, const platform::Uuid& id) const {
  return Wrapped(
      pool_->SelectOne<Tariff>(s.ctx, kSelectTariff + " WHERE id = $1 AND puskesmas_id = $2", id, s.puskesmas_id),
      "failed to get tariff");
}

Expected<void> ClinicRepository::CreateTariff(const Scope& s, Tariff& t) const {
  if (t.id.IsNil()) t.id = platform::Uuid::New();
  t.puskesmas_id = s.puskesmas_id;
  db::Args args;
  // A zero effective_date is not sent, so the database fills it in; RETURNING names the column in
  // both cases, which gives the caller the date actually stored.
  std::string sql = "INSERT INTO tariffs " +
                    db::InsertList(args, t, t.effective_date.IsZero() ? kTariffInsertUndated : kTariffInsert) +
                    " RETURNING effective_date, created_at, updated_at";
  return db::WriteReturning(*pool_, s.ctx, t, "failed to create tariff", sql, args);
}

Expected<bool> ClinicRepository::UpdateTariff(const Scope& s, Tariff& t,
                                              const std::function<void(Tariff&)>& apply) const {
  return UpdateOfCentre(*pool_, s, t, kSelectTariff, "tariffs", kTariffUpdate, apply, "tariff");
}

// The row stays in the table, so FindTariff and ListTariffs still return it, with is_active false.
Expected<bool> ClinicRepository::DeactivateTariff(const Scope& s, const platform::Uuid& id) const {
  auto n = pool_->Exec(s.ctx, "UPDATE tariffs SET is_active = false WHERE id = $1 AND puskesmas_id = $2", id,
                       s.puskesmas_id);
  if (!n) return Fail(n.error().Wrap("failed to delete tariff"));
  return *n > 0;
}

// Upserts the whole list in one transaction, one statement per tariff, in list order. A code
// repeated in the list therefore ends with its last line: A1 at 5000 and then A1 at 7000 leave one
// row at 7000. An empty list succeeds without a statement.
Expected<void> ClinicRepository::ImportTariffs(const Scope& s, std::vector<Tariff>& tariffs) const {
  return pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    for (auto& t : tariffs) {
      // Used only if the row is inserted. On a conflict the stored row keeps its own id, as the
      // SET list does not name it.
      t.id = platform::Uuid::New();
      t.puskesmas_id = s.puskesmas_id;
      // Fresh for each tariff, so that the placeholders start again at $1.
      db::Args args;
      std::string sql = "INSERT INTO tariffs " + db::InsertList(args, t, kTariffImport) +
                        " ON CONFLICT (puskesmas_id, code, effective_date) DO UPDATE SET name = EXCLUDED.name, "
                        "description = EXCLUDED.description, price = EXCLUDED.price, "
                        "bpjs_price = EXCLUDED.bpjs_price, is_active = EXCLUDED.is_active, updated_at = NOW()";
      // The first failure ends the loop, and its message names the code of the tariff concerned.
      if (auto n = tx.Exec(s.ctx, sql, args); !n)
        return Fail(n.error().Wrap(platform::Cat("failed to batch upsert tariff ", t.code)));
    }
    return {};
  });
}

}  // namespace area::clinic
