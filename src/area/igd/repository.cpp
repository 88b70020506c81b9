/*
 * Stores one assessment per visit and reads it back, and looks up the accounts of its authors.
 * FindByVisitID limits the read to the caller's centre in the query itself, while Save works on
 * the querier it is handed and does not look at the centre, so the visit has to be checked before
 * it is called. FindUsers stands outside the class and needs just a pool.
 */
#include "area/igd/repository.hpp"

#include <string>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::igd {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Wrapped;

namespace {

constexpr auto kAll = db::AllColumns<IGDAssessment>();
// Without updated_by, since a first save has no later author. On a conflict the update takes it
// from the created_by of the rejected insert: when user A saves first and user B later, the row
// keeps created_by A and gets updated_by B.
constexpr auto kInsert = db::ColumnsExcept<IGDAssessment>({"id", "created_at", "updated_at", "updated_by"});
// What a later save replaces.
constexpr const char* kReplace =
    "triage_level = EXCLUDED.triage_level, arrival_method = EXCLUDED.arrival_method,"
    " referral_source = EXCLUDED.referral_source, is_trauma = EXCLUDED.is_trauma,"
    " mechanism_of_injury = EXCLUDED.mechanism_of_injury, gcs_eye = EXCLUDED.gcs_eye,"
    " gcs_verbal = EXCLUDED.gcs_verbal, gcs_motor = EXCLUDED.gcs_motor, gcs_total = EXCLUDED.gcs_total,"
    " airway_status = EXCLUDED.airway_status, breathing_status = EXCLUDED.breathing_status,"
    " circulation_status = EXCLUDED.circulation_status, disability_status = EXCLUDED.disability_status,"
    " exposure_status = EXCLUDED.exposure_status, updated_by = EXCLUDED.created_by, updated_at = NOW()";

// FindUsers reads these columns alone; a further field of User has to be named here before it is
// fetched.
constexpr auto kUser = db::ColumnsOnly<user::User>(
    {"id", "puskesmas_id", "username", "email", "full_name", "nip", "nik", "phone", "avatar_url", "sip_number",
     "str_number", "specialization", "status", "last_login_at", "created_at", "updated_at"});

}  // namespace

IGDRepository::IGDRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<std::optional<IGDAssessment>> IGDRepository::FindByVisitID(const platform::Scope& s,
                                                                    const platform::Uuid& visit_id) const {
  // The centre is compared on the visit, hence the join. Another centre's visit gives no row, just
  // like a visit without an assessment.
  std::string sql = "SELECT " + db::Columns(kAll, "a") +
                    " FROM igd_assessments a JOIN visits v ON v.id = a.visit_id"
                    " WHERE a.visit_id = $1 AND v.puskesmas_id = $2";
  return Wrapped(pool_->SelectOne<IGDAssessment>(s.ctx, sql, visit_id, s.puskesmas_id),
                 "failed to find IGD assessment");
}

Expected<IGDAssessment> IGDRepository::Save(const db::Querier& q, const platform::Actor& a, const IGDAssessment& rec) {
  IGDAssessment row = rec;
  // The author is the acting user, whatever rec held; the copy leaves the caller's record as it
  // was.
  row.created_by = a.user_id;
  db::Args args;
  std::string sql = "INSERT INTO igd_assessments " + db::InsertList(args, row, kInsert) +
                    " ON CONFLICT (visit_id) DO UPDATE SET " + kReplace + " RETURNING " + db::Columns(kAll);
  IGDAssessment saved;
  if (auto ok = db::WriteReturning(q, a.ctx, saved, "failed to save IGD assessment", sql, args); !ok)
    return Fail(ok.error());
  return saved;
}

Expected<std::vector<user::User>> FindUsers(const db::Pool& pool, const platform::Context& ctx,
                                            const std::vector<platform::Uuid>& ids) {
  // No ids, no query.
  if (ids.empty()) return std::vector<user::User>{};
  // An id given twice still yields one row, and the query sets no order, so match the result by id
  // and not by position.
  return Wrapped(pool.Select<user::User>(ctx, "SELECT " + db::Columns(kUser) + " FROM users WHERE id = ANY($1)", ids),
                 "failed to find users");
}

}  // namespace area::igd
