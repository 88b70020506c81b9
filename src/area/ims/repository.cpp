/*
 * Stores and reads the IMS assessment rows with SQL built from the described members of
 * ImsAssessment. The column lists below drive both statements, so a member added to the struct
 * joins the insert, the replacement and the read unless it is excluded by name.
 */
#include "area/ims/repository.hpp"

#include <string>

#include "area/programme/upsert.hpp"
#include "platform/db/db.hpp"

namespace area::ims {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;

namespace {

constexpr auto kAll = db::AllColumns<ImsAssessment>();
// The id and both times are left out, so the table has to supply them on insert.
constexpr auto kInsert = db::ColumnsExcept<ImsAssessment>({"id", "created_at", "updated_at"});
constexpr auto kForm =
    db::ColumnsExcept<ImsAssessment>({"id", "participant_id", "visit_id", "created_at", "updated_at"});

}  // namespace

ImsRepository::ImsRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<void> ImsRepository::Upsert(const platform::Context& ctx, ImsAssessment& rec) const {
  // Built once, since it depends on constant columns only.
  static const std::string set = programme::TakeExcluded(kForm);
  db::Args args;
  const std::string sql = "INSERT INTO ims_assessments " + db::InsertList(args, rec, kInsert) +
                          " ON CONFLICT (visit_id) DO UPDATE SET " + set +
                          ", updated_at = CURRENT_TIMESTAMP RETURNING " + db::Columns(kAll);
  auto saved = pool_->SelectInto(ctx, rec, sql, args);
  if (!saved) return Fail(saved.error());
  // The conflict branch updates without a condition, so insert and replacement both return a row;
  // none at all is treated as a failure.
  if (!*saved) return Fail("no row returned");
  return {};
}

Expected<std::optional<ImsAssessment>> ImsRepository::GetByVisitID(const platform::Context& ctx,
                                                                   const platform::Uuid& visit_id) const {
  return pool_->SelectOne<ImsAssessment>(
      ctx, "SELECT " + db::Columns(kAll) + " FROM ims_assessments WHERE visit_id = $1 ORDER BY created_at DESC LIMIT 1",
      visit_id);
}

}  // namespace area::ims
