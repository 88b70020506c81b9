/*
 * Reads, inserts and deletes the observations of family-planning assessments. Column lists come
 * from the described struct, so a member added there also enters the SELECT and the INSERT and
 * needs a column in the table. Create and Delete reach the centre by joining the assessment to its
 * visit.
 */
#include "area/kb/repository.hpp"

#include <string>
#include <utility>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::kb {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;

namespace {
constexpr auto kObservationAll = db::AllColumns<KbObservation>();
// These three are left to the database and read back by RETURNING in Create; keep both lists in
// step.
constexpr auto kObservationInsert = db::ColumnsExcept<KbObservation>({"id", "created_at", "updated_at"});
}  // namespace

KbObservationRepository::KbObservationRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<std::vector<KbObservation>> KbObservationRepository::ListByAssessment(
    const platform::Context& ctx, const platform::Uuid& assessment_id) const {
  // Filters by the assessment alone, so the caller must first have found that assessment within
  // its centre. Of two observations on one date, the later created comes first; id settles a
  // remaining tie.
  return pool_->Select<KbObservation>(ctx,
                                      "SELECT " + db::Columns(kObservationAll) +
                                          " FROM kb_observations WHERE kb_assessment_id = $1"
                                          " ORDER BY tanggal_datang DESC, created_at DESC, id",
                                      assessment_id);
}

Expected<bool> KbObservationRepository::Create(const platform::Actor& a, KbObservation& obs) const {
  bool found = false;
  auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    // Reset here too, so that a repeated run of the lambda would not keep an earlier true.
    found = false;
    // The share lock covers only the assessment row and makes its update or deletion wait until
    // the insert has committed.
    auto row = tx.QueryRow(a.ctx,
                           "SELECT 1 FROM kb_assessments k JOIN visits v ON v.id = k.visit_id"
                           " WHERE k.id = $1 AND v.puskesmas_id = $2 FOR SHARE OF k",
                           obs.kb_assessment_id, a.puskesmas_id);
    if (!row) return Fail(row.error());
    // Ends without an error, so that Create returns false rather than a failure.
    if (!*row) return {};
    found = true;
    db::Args args;
    std::string sql = "INSERT INTO kb_observations " + db::InsertList(args, obs, kObservationInsert) +
                      " RETURNING id, created_at, updated_at";
    return db::WriteReturning(tx, a.ctx, obs, {}, sql, args);
  });
  if (!done) return Fail(done.error());
  return found;
}

Expected<int64_t> KbObservationRepository::Delete(const platform::Scope& s, const platform::Uuid& id) const {
  // An unknown id and one of another centre both give 0 rows.
  return pool_->Exec(s.ctx,
                     "DELETE FROM kb_observations o USING kb_assessments k, visits v"
                     " WHERE o.id = $1 AND k.id = o.kb_assessment_id AND v.id = k.visit_id AND v.puskesmas_id = $2",
                     id, s.puskesmas_id);
}

}  // namespace area::kb
