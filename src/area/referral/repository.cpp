/*
 * Lists a centre's referrals page by page and stores new ones. The list builds one WHERE clause
 * and uses it for both the count and the page, so the two apply the same filters. A create checks
 * the patient and visit it names and inserts the row in the same transaction, reporting a missing
 * one as an outcome and not as an error.
 */
#include "area/referral/repository.hpp"

#include <string>
#include <utility>
#include <vector>

#include "area/patient/face.hpp"
#include "area/visit/face.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::referral {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Scope;

namespace {

// What the database gives itself, and what no operation writes.
constexpr auto kInsert = db::ColumnsExcept<Referral>({"id", "created_at", "updated_at", "updated_by"});
const std::string kSelect = "SELECT " + db::Columns<Referral>() + " FROM referrals";

}  // namespace

ReferralRepository::ReferralRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

// Each Add stores a value and returns its placeholder, so the SQL text and the arguments must grow
// together. With direction "out" and a date_from only, the clause is puskesmas_id = $1 AND
// direction = $2 AND referral_date >= $3, and the page then takes $4 for LIMIT and $5 for OFFSET.
Expected<std::pair<std::vector<Referral>, int64_t>> ReferralRepository::List(const Scope& s, const ListFilter& f,
                                                                             int64_t limit, int64_t offset) const {
  db::Args args;
  std::string where = " WHERE puskesmas_id = " + args.Add(s.puskesmas_id);
  if (!f.direction.empty()) where += " AND direction = " + args.Add(f.direction);
  if (!f.status.empty()) where += " AND status = " + args.Add(f.status);
  // Both bounds are inclusive: the same date in both selects that single day.
  if (f.date_from) where += " AND referral_date >= " + args.Add(*f.date_from);
  if (f.date_to) where += " AND referral_date <= " + args.Add(*f.date_to);

  // Must run before LIMIT and OFFSET are added, since the count's SQL has no placeholders for
  // those two values.
  auto total = pool_->SelectOne<int64_t>(s.ctx, "SELECT COUNT(*) FROM referrals" + where, args);
  if (!total) return Fail(total.error().Wrap("failed to count referrals"));

  // The id only breaks ties, so that pages do not overlap.
  std::string sql = kSelect + where + " ORDER BY referral_date DESC, created_at DESC, id";
  sql += " LIMIT " + args.Add(limit);
  sql += " OFFSET " + args.Add(offset);
  auto rows = pool_->Select<Referral>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list referrals"));
  return std::make_pair(std::move(*rows), total->value_or(0));
}

// The centre in r is overwritten from the scope, but created_by, status and the type are inserted
// as the caller set them. Success of the call does not mean that a row exists: the outcome has to
// be read as well.
Expected<CreateOutcome> ReferralRepository::Create(const Scope& s, Referral& r) const {
  r.puskesmas_id = s.puskesmas_id;
  CreateOutcome outcome = CreateOutcome::kCreated;
  // The patient is a living patient of the centre, the visit one of the
  // centre's with a living patient (as the visit area sees it), both held
  // until the insert commits. A referral made stays listed whatever becomes
  // of its patient.
  static const std::string patient_found = "SELECT EXISTS(SELECT 1 FROM patients WHERE id = $1 AND " +
                                           patient::LivingPatientOfCentre("", "$2") + " FOR SHARE)";
  auto done = pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    outcome = CreateOutcome::kCreated;
    // A referral without a patient skips this check. The patient is checked first, so when both
    // ids are wrong the outcome names the patient.
    if (r.patient_id.value) {
      auto found = tx.SelectOne<bool>(s.ctx, patient_found, *r.patient_id.value, s.puskesmas_id);
      if (!found) return Fail(found.error().Wrap("failed to check patient"));
      if (!found->value_or(false)) {
        // The empty success ends the body before the insert, and the outcome carries the reason
        // out of the lambda.
        outcome = CreateOutcome::kPatientNotFound;
        return {};
      }
    }
    if (r.visit_id.value) {
      auto found = visit::HoldVisit(tx, s, *r.visit_id.value);
      if (!found) return Fail(found.error().Wrap("failed to check visit"));
      // Two levels again: an error means that the check failed, an empty value that there is no
      // such visit.
      if (!found->has_value()) {
        outcome = CreateOutcome::kVisitNotFound;
        return {};
      }
    }
    // InsertList fills args while it writes the columns and placeholders, so args must start empty
    // here for the numbering to match.
    db::Args args;
    std::string sql =
        "INSERT INTO referrals " + db::InsertList(args, r, kInsert) + " RETURNING id, created_at, updated_at";
    if (auto row = db::WriteReturning(tx, s.ctx, r, "failed to create referral", sql, args); !row) return row;
    return {};
  });
  if (!done) return Fail(done.error());
  return outcome;
}

}  // namespace area::referral
