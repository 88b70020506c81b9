/*
 * Reads and writes the puskesmas table through SQL whose column lists come from the described
 * record. Values are bound through db::Args, which hands back the placeholder to put into the
 * text, so the SQL and its arguments grow side by side. Reads share one SELECT prefix. Create is a
 * single statement, while Update reads, changes and writes the row within one transaction.
 */
#include "area/puskesmas/repository.hpp"

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::puskesmas {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Wrapped;

namespace {

// The two times are left out of the insert, so the database sets them and RETURNING brings them
// back.
constexpr auto kInsert = db::ColumnsExcept<Puskesmas>({"created_at", "updated_at"});
// The id is left out as well: it selects the row in the WHERE clause and is never rewritten.
constexpr auto kUpdate = db::ColumnsExcept<Puskesmas>({"id", "created_at", "updated_at"});
const std::string kSelect = "SELECT " + db::Columns<Puskesmas>() + " FROM puskesmas";

}  // namespace

PuskesmasRepository::PuskesmasRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<std::pair<std::vector<Puskesmas>, int64_t>> PuskesmasRepository::List(const platform::Context& ctx,
                                                                               const ListFilter& filter, int64_t limit,
                                                                               int64_t offset) const {
  db::Args args;
  // The condition that always holds lets each filter below add its own " AND ..." without knowing
  // whether it is the first.
  std::string where = " WHERE 1=1";
  if (!filter.search.empty()) {
    // One bound value serves both comparisons. A search for "mel" binds "%mel%" as $1, and the
    // clause becomes (name ILIKE $1 OR code ILIKE $1).
    std::string p = args.Add("%" + filter.search + "%");
    where += " AND (name ILIKE " + p + " OR code ILIKE " + p + ")";
  }
  if (filter.is_active) where += " AND is_active = " + args.Add(*filter.is_active);

  // The count must run before the limit and offset are added to args, since its text has no
  // placeholders for them.
  auto total = pool_->SelectOne<int64_t>(ctx, "SELECT COUNT(*) FROM puskesmas" + where, args);
  if (!total) return Fail(total.error().Wrap("failed to count puskesmas"));

  // The caller's sort word is matched against this list of columns, and name is used when it is
  // not one of them.
  std::string sql =
      kSelect + where + " ORDER BY " +
      db::OrderBy({{"name", "name"}, {"code", "code"}, {"created_at", "created_at"}, {"is_active", "is_active"}},
                  filter.sort_by, "name", filter.sort_order, true);
  sql += " LIMIT " + args.Add(limit);
  sql += " OFFSET " + args.Add(offset);
  auto rows = pool_->Select<Puskesmas>(ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list puskesmas"));
  return std::make_pair(std::move(*rows), total->value_or(0));
}

Expected<std::optional<Puskesmas>> PuskesmasRepository::FindByID(const platform::Context& ctx,
                                                                 const platform::Uuid& id) const {
  return Wrapped(pool_->SelectOne<Puskesmas>(ctx, kSelect + " WHERE id = $1", id), "failed to get puskesmas");
}

Expected<void> PuskesmasRepository::Create(const platform::Context& ctx, Puskesmas& p) const {
  // An id the caller has already set is kept.
  if (p.id.IsNil()) p.id = platform::Uuid::New();
  db::Args args;
  std::string sql = "INSERT INTO puskesmas " + db::InsertList(args, p, kInsert) + " RETURNING created_at, updated_at";
  if (auto row = db::WriteReturning(*pool_, ctx, p, "failed to create puskesmas", sql, args); !row) return row;
  return {};
}

Expected<bool> PuskesmasRepository::Update(const platform::Context& ctx, Puskesmas& p,
                                           const std::function<void(Puskesmas&)>& apply) const {
  // This lives outside the lambda because the transaction's own result carries only success or
  // failure.
  bool found = false;
  auto done = pool_->InTx(ctx, [&](db::Tx& tx) -> Expected<void> {
    // FOR UPDATE holds the row until the transaction ends, so no other update can come between
    // this read and the rewrite and be overwritten with older values.
    auto stored = db::LockedUpdate<Puskesmas>(
        tx, ctx, {"failed to get puskesmas", kSelect + " WHERE id = $1 FOR UPDATE", p.id}, apply,
        [&](db::Args& args, const Puskesmas& r) {
          // updated_at is not in kUpdate, so it is set explicitly here.
          return "UPDATE puskesmas SET " + db::Assignments(args, r, kUpdate) +
                 ", updated_at = CURRENT_TIMESTAMP WHERE id = " + args.Add(r.id) + " RETURNING created_at, updated_at";
        },
        "failed to update puskesmas");
    if (!stored) return Fail(stored.error());
    found = stored->has_value();
    // When there is no row, p stays as the caller passed it and the transaction still succeeds.
    if (found) p = std::move(**stored);
    return {};
  });
  if (!done) return Fail(done.error());
  return found;
}

}  // namespace area::puskesmas
