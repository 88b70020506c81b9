/*
 * Reads and writes hiv_counselings with column lists derived from the described members of
 * HivCounseling. A member added to the form thus joins the insert, the update and the reads
 * without a change here, and needs a column of its name.
 */
#include "area/hiv/repository.hpp"

#include <string>

#include "area/programme/upsert.hpp"
#include "platform/db/db.hpp"

namespace area::hiv {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;

namespace {

constexpr auto kAll = db::AllColumns<HivCounseling>();
constexpr auto kInsert = db::ColumnsExcept<HivCounseling>({"id", "created_at", "updated_at"});
constexpr auto kForm =
    db::ColumnsExcept<HivCounseling>({"id", "visit_id", "participant_id", "created_at", "updated_at"});

}  // namespace

HivRepository::HivRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<void> HivRepository::Upsert(const platform::Context& ctx, HivCounseling& rec) const {
  // Built once, on the first call, as it depends on the columns alone; the row's values travel in
  // args.
  static const std::string set = programme::TakeExcluded(kForm);
  db::Args args;
  const std::string sql = "INSERT INTO hiv_counselings " + db::InsertList(args, rec, kInsert) +
                          " ON CONFLICT (visit_id) DO UPDATE SET " + set +
                          ", updated_at = CURRENT_TIMESTAMP RETURNING " + db::Columns(kAll);
  auto saved = pool_->SelectInto(ctx, rec, sql, args);
  if (!saved) return Fail(saved.error());
  // Insert and update both return their row, so an empty result counts as a failure.
  if (!*saved) return Fail("no row returned");
  return {};
}

Expected<std::optional<HivCounseling>> HivRepository::GetByVisitID(const platform::Context& ctx,
                                                                   const platform::Uuid& visit_id) const {
  return pool_->SelectOne<HivCounseling>(
      ctx, "SELECT " + db::Columns(kAll) + " FROM hiv_counselings WHERE visit_id = $1 ORDER BY created_at DESC LIMIT 1",
      visit_id);
}

}  // namespace area::hiv
