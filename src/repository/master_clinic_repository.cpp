// Clinics (polis) and tariffs of MasterRepository.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/poli.hpp"
#include "model/tariff.hpp"
#include "platform/db/db.hpp"
#include "repository/master_repository.hpp"

namespace repository {

namespace {

// Shared by the clinic reads, so that a clinic from the list and one found by id are filled from
// the same columns.
constexpr const char* kPoliColumns =
    "id, puskesmas_id, code, name, description, room_number, floor, daily_quota, avg_service_time, "
    "bpjs_poli_code, is_active, sort_order, created_at, updated_at";

// Shared by the paged list and the lookup by id. BatchUpsertTariffs writes fewer columns than
// these.
constexpr const char* kTariffColumns =
    "id, puskesmas_id, category_id, code, name, description, price, bpjs_price, effective_date, expired_date, "
    "is_active, created_at, updated_at";

// The text the database client gives for a statement that returned no row.
constexpr const char* kNoRows = "no rows in result set";

// A date-time as the date text of a date column (UTC); empty for the zero instant.
std::optional<std::string> DateParam(const platform::Time& t) {
  // An empty result is bound as SQL NULL, which CreateTariff turns into the current date.
  if (t.IsZero()) return std::nullopt;
  // The day is that of UTC, not of the offset the time was given in: 05:00 on 1 March 2024 at
  // +07:00 is 22:00 the day before in UTC and gives 29 February.
  return t.UTC().FormatDate();
}

// The same for an optional date such as a tariff's expiry. Only absence gives NULL here; a value
// that is present is sent as a date without the zero check of the other overload.
std::optional<std::string> DateParam(const platform::OmitEmpty<std::optional<platform::Time>>& t) {
  if (!t.value) return std::nullopt;
  return t.value->UTC().FormatDate();
}

}  // namespace

// ---------------------------------------------------------------- clinics

platform::Expected<std::vector<model::Poli>> MasterRepository::GetPolisByPuskesmas(
    const platform::Context& ctx, const platform::Uuid& puskesmas_id) const {
  // Clinics switched off by DeletePoli are left out. The name decides the order among clinics with
  // the same sort_order.
  auto rows = pool_->Query(ctx,
                           std::string("SELECT ") + kPoliColumns +
                               " FROM polis WHERE puskesmas_id = $1 AND is_active = true ORDER BY sort_order, name",
                           puskesmas_id);
  if (!rows) return platform::Fail(rows.error().Wrap("failed to get polis"));
  std::vector<model::Poli> out;
  std::string err;
  if (!platform::db::detail::ScanRows(*rows, out, &err))
    return platform::Fail(platform::Error(err).Wrap("failed to scan poli"));
  return out;
}

// Has no is_active condition, so unlike the list above it also finds a clinic that DeletePoli
// switched off. An unknown id is a success with an empty optional.
platform::Expected<std::optional<model::Poli>> MasterRepository::FindPoliByID(const platform::Context& ctx,
                                                                              const platform::Uuid& id) const {
  auto row =
      pool_->SelectOne<model::Poli>(ctx, std::string("SELECT ") + kPoliColumns + " FROM polis WHERE id = $1", id);
  if (!row) return platform::Fail(row.error().Wrap("failed to get poli"));
  return std::move(*row);
}

// FindPoliByID for callers that need the clinic to exist: the empty result becomes an error,
// worded like that of a statement that returned no row.
platform::Expected<model::Poli> MasterRepository::GetPoliByID(const platform::Context& ctx,
                                                              const platform::Uuid& id) const {
  auto found = FindPoliByID(ctx, id);
  // Passed on as it is, since FindPoliByID has already wrapped it with the same words.
  if (!found) return platform::Fail(found.error());
  if (!*found) return platform::Fail(platform::Error(kNoRows).Wrap("failed to get poli"));
  // The first star opens the Expected and the second the optional; both were checked above.
  return std::move(**found);
}

platform::Expected<void> MasterRepository::CreatePoli(const platform::Context& ctx, model::Poli& p) const {
  // An id the caller set is kept. A new one is written into the caller's record before the insert,
  // so it stays there even if the insert fails.
  if (p.id.IsNil()) p.id = platform::Uuid::New();
  auto row = pool_->QueryRow(ctx,
                             "INSERT INTO polis (id, puskesmas_id, code, name, description, room_number, floor, "
                             "daily_quota, avg_service_time, bpjs_poli_code, is_active, sort_order) "
                             "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) "
                             "RETURNING created_at, updated_at",
                             p.id, p.puskesmas_id, p.code, p.name, p.description, p.room_number, p.floor, p.daily_quota,
                             p.avg_service_time, p.bpjs_poli_code, p.is_active, p.sort_order);
  if (!row) return platform::Fail(row.error().Wrap("failed to create poli"));
  if (!*row) return platform::Fail(platform::Error(kNoRows).Wrap("failed to create poli"));
  // The database sets both times, so they are read back to make the caller's record match the
  // stored row.
  auto scanned = (*row)->Scan(p.created_at, p.updated_at);
  if (!scanned) return platform::Fail(scanned.error().Wrap("failed to create poli"));
  return {};
}

// Writes all the editable columns from the record, so a caller changing one field must first load
// the others, or their defaults overwrite the stored values. The id and the centre only select the
// row.
platform::Expected<void> MasterRepository::UpdatePoli(const platform::Context& ctx, model::Poli& p) const {
  // The centre never changes; naming it keeps a write from crossing centres.
  auto row = pool_->QueryRow(ctx,
                             "UPDATE polis SET code = $3, name = $4, description = $5, room_number = $6, floor = $7, "
                             "daily_quota = $8, avg_service_time = $9, bpjs_poli_code = $10, is_active = $11, "
                             "sort_order = $12 WHERE id = $1 AND puskesmas_id = $2 RETURNING updated_at",
                             p.id, p.puskesmas_id, p.code, p.name, p.description, p.room_number, p.floor, p.daily_quota,
                             p.avg_service_time, p.bpjs_poli_code, p.is_active, p.sort_order);
  if (!row) return platform::Fail(row.error().Wrap("failed to update poli"));
  // RETURNING gives a row only when one was updated, so none means that no clinic has this id in
  // this centre.
  if (!*row) return platform::Fail(platform::Error(kNoRows).Wrap("failed to update poli"));
  auto scanned = (*row)->Scan(p.updated_at);
  if (!scanned) return platform::Fail(scanned.error().Wrap("failed to update poli"));
  return {};
}

// A soft delete: the row stays, and with it whatever refers to its id. UpdatePoli can switch the
// clinic on again through is_active.
platform::Expected<void> MasterRepository::DeletePoli(const platform::Context& ctx, const platform::Uuid& id) const {
  auto n = pool_->Exec(ctx, "UPDATE polis SET is_active = false WHERE id = $1", id);
  if (!n) return platform::Fail(n.error().Wrap("failed to delete poli"));
  // The count is of rows matched, not of values changed, so deleting a clinic that is already off
  // succeeds; only an unknown id ends here.
  if (*n == 0) return platform::Fail("poli not found");
  return {};
}

// Tells whether another clinic of the centre has the code. When editing, exclude_id is the
// clinic's own id, so that its unchanged code is not reported as taken; for a new clinic it is an
// id that no row has. Switched-off clinics count too, so their codes stay taken.
platform::Expected<bool> MasterRepository::ExistsPoliCode(const platform::Context& ctx,
                                                          const platform::Uuid& puskesmas_id, const std::string& code,
                                                          const platform::Uuid& exclude_id) const {
  auto row =
      pool_->QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM polis WHERE puskesmas_id = $1 AND code = $2 AND id <> $3)",
                      puskesmas_id, code, exclude_id);
  if (!row) return platform::Fail(row.error());
  bool exists = false;
  if (*row) {
    auto scanned = (*row)->Scan(exists);
    if (!scanned) return platform::Fail(scanned.error());
  }
  return exists;
}

// ---------------------------------------------------------------- tariffs

platform::Expected<std::pair<std::vector<model::Tariff>, int64_t>> MasterRepository::GetTariffs(
    const platform::Context& ctx, const platform::Uuid& puskesmas_id, const std::string& search, int64_t limit,
    int64_t offset) const {
  // The count and the page share these arguments. The centre is $1, the search pattern, if there
  // is one, $2, and limit and offset take the next two numbers.
  platform::db::Args args;
  std::string where = " WHERE puskesmas_id = " + args.Add(puskesmas_id);
  // One bound pattern serves both columns: "gigi" is bound once as "%gigi%" and its placeholder
  // written twice. The parentheses are needed because AND binds tighter than OR; without them a
  // match on the name would bring in tariffs of other centres. An empty search adds no condition.
  if (!search.empty()) {
    // "%" and "_" typed in the search act as wildcards.
    std::string p = args.Add("%" + search + "%");
    where += " AND (code ILIKE " + p + " OR name ILIKE " + p + ")";
  }

  // Runs before limit and offset are added, since the arguments must match the placeholders in the
  // text. The total is thus of all matches, switched-off tariffs included, and not of the page.
  auto count_row = pool_->QueryRow(ctx, "SELECT COUNT(*) FROM tariffs" + where, args);
  if (!count_row) return platform::Fail(count_row.error().Wrap("failed to count tariffs"));
  int64_t total = 0;
  if (*count_row) {
    auto scanned = (*count_row)->Scan(total);
    if (!scanned) return platform::Fail(scanned.error().Wrap("failed to count tariffs"));
  }

  // The id only breaks ties between equal names, so that pages do not overlap.
  std::string sql = std::string("SELECT ") + kTariffColumns + " FROM tariffs" + where + " ORDER BY name, id";
  // Numbered after the arguments above: $3 and $4 with a search, $2 and $3 without one.
  sql += " LIMIT " + args.Add(limit);
  sql += " OFFSET " + args.Add(offset);
  auto rows = pool_->Query(ctx, sql, args);
  if (!rows) return platform::Fail(rows.error().Wrap("failed to get tariffs"));
  std::vector<model::Tariff> out;
  std::string err;
  if (!platform::db::detail::ScanRows(*rows, out, &err))
    return platform::Fail(platform::Error(err).Wrap("failed to scan tariff"));
  // An offset past the last match gives an empty list beside the full total.
  return std::make_pair(std::move(out), total);
}

// Also finds a tariff that DeleteTariff switched off; an unknown id gives an empty optional and no
// error.
platform::Expected<std::optional<model::Tariff>> MasterRepository::GetTariffByID(const platform::Context& ctx,
                                                                                 const platform::Uuid& id) const {
  auto row =
      pool_->SelectOne<model::Tariff>(ctx, std::string("SELECT ") + kTariffColumns + " FROM tariffs WHERE id = $1", id);
  if (!row) return platform::Fail(row.error().Wrap("failed to get tariff"));
  return std::move(*row);
}

platform::Expected<void> MasterRepository::CreateTariff(const platform::Context& ctx, model::Tariff& t) const {
  if (t.id.IsNil()) t.id = platform::Uuid::New();
  // A record without an effective date takes the current date, as the
  // column default gives an imported row.
  auto row = pool_->QueryRow(ctx,
                             "INSERT INTO tariffs (id, puskesmas_id, category_id, code, name, description, price, "
                             "bpjs_price, effective_date, expired_date, is_active) "
                             "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, COALESCE($9::date, CURRENT_DATE), $10::date, "
                             "$11) RETURNING effective_date, created_at, updated_at",
                             t.id, t.puskesmas_id, t.category_id, t.code, t.name, t.description, t.price, t.bpjs_price,
                             DateParam(t.effective_date), DateParam(t.expired_date), t.is_active);
  if (!row) return platform::Fail(row.error().Wrap("failed to create tariff"));
  if (!*row) return platform::Fail(platform::Error(kNoRows).Wrap("failed to create tariff"));
  // The effective date is read back too, because the database may have chosen it: a record that
  // came in with the zero instant leaves with the date that was stored.
  auto scanned = (*row)->Scan(t.effective_date, t.created_at, t.updated_at);
  if (!scanned) return platform::Fail(scanned.error().Wrap("failed to create tariff"));
  return {};
}

// The caller must have the effective date set: the zero instant is sent as NULL here, with no
// current date in its place as in CreateTariff. An absent expiry date likewise clears the stored
// one.
platform::Expected<void> MasterRepository::UpdateTariff(const platform::Context& ctx, model::Tariff& t) const {
  // The centre never changes; naming it keeps a write from crossing centres.
  auto row = pool_->QueryRow(ctx,
                             "UPDATE tariffs SET category_id = $3, code = $4, name = $5, description = $6, "
                             "price = $7, bpjs_price = $8, effective_date = $9::date, expired_date = $10::date, "
                             "is_active = $11 WHERE id = $1 AND puskesmas_id = $2 RETURNING updated_at",
                             t.id, t.puskesmas_id, t.category_id, t.code, t.name, t.description, t.price, t.bpjs_price,
                             DateParam(t.effective_date), DateParam(t.expired_date), t.is_active);
  if (!row) return platform::Fail(row.error().Wrap("failed to update tariff"));
  // No row means that the id is unknown or belongs to another centre; the two are not told apart.
  if (!*row) return platform::Fail(platform::Error(kNoRows).Wrap("failed to update tariff"));
  auto scanned = (*row)->Scan(t.updated_at);
  if (!scanned) return platform::Fail(scanned.error().Wrap("failed to update tariff"));
  return {};
}

// Switches the tariff off and keeps its row and price. As with DeletePoli, a second call succeeds.
platform::Expected<void> MasterRepository::DeleteTariff(const platform::Context& ctx, const platform::Uuid& id) const {
  auto n = pool_->Exec(ctx, "UPDATE tariffs SET is_active = false WHERE id = $1", id);
  if (!n) return platform::Fail(n.error().Wrap("failed to delete tariff"));
  if (*n == 0) return platform::Fail("tariff not found");
  return {};
}

// Writes the whole list or nothing. The insert names no effective date, so the column default
// supplies it and becomes part of the conflict key. A code imported twice on one day, at 10000 and
// then 12000, leaves one row at 12000; imported again on a later day it adds a second row and
// leaves the earlier price in place.
platform::Expected<void> MasterRepository::BatchUpsertTariffs(const platform::Context& ctx,
                                                              std::vector<model::Tariff>& tariffs) const {
  auto tx = pool_->Begin(ctx);  // rolled back when it goes out of scope uncommitted
  if (!tx) return platform::Fail(tx.error());
  // One statement for each tariff lets a code occur twice in the list, the later one winning. A
  // single INSERT of many rows would fail there, as it may not update the same row twice.
  for (auto& t : tariffs) {
    // Replaces any id the caller had set. It is stored only for a new row: on a conflict the
    // existing row keeps its own id, so t.id is then not the id of the stored tariff.
    t.id = platform::Uuid::New();
    auto n = tx->Exec(ctx,
                      "INSERT INTO tariffs (id, puskesmas_id, code, name, description, price, bpjs_price, is_active) "
                      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
                      "ON CONFLICT (puskesmas_id, code, effective_date) DO UPDATE SET name = EXCLUDED.name, "
                      "description = EXCLUDED.description, price = EXCLUDED.price, "
                      "bpjs_price = EXCLUDED.bpjs_price, is_active = EXCLUDED.is_active, updated_at = NOW()",
                      t.id, t.puskesmas_id, t.code, t.name, t.description, t.price, t.bpjs_price, t.is_active);
    // Returning here drops the transaction and with it the tariffs already written; the code in
    // the message tells which entry stopped the batch.
    if (!n) return platform::Fail(n.error().Wrap(platform::Cat("failed to batch upsert tariff ", t.code)));
  }
  // Nothing is visible to other connections before this point. An empty list simply commits an
  // empty transaction.
  auto committed = tx->Commit(ctx);
  if (!committed) return platform::Fail(committed.error());
  return {};
}

}  // namespace repository
