/*
 * Runs the SQL for programme types, a centre's activities and their participants, with the centre
 * taken from the Scope and bound into the queries on activities, participants, patients and
 * visits. A row of another centre therefore looks the same as a row that does not exist. The
 * existence checks share one helper and can run either on the pool as plain reads or inside a
 * transaction, where they also lock what they find. Adding a participant chains those checks with
 * its insert in one transaction, so the rows it relies on are held until it ends.
 */
#include "area/programme/repository.hpp"

#include <string>

#include "area/patient/face.hpp"
#include "area/visit/face.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::programme {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;

ProgramKhususRepository::ProgramKhususRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<std::vector<ProgramTypeResponse>> ProgramKhususRepository::ListTypes(const platform::Context& ctx) const {
  return pool_->Select<ProgramTypeResponse>(ctx,
                                            "SELECT code, name, description, sort_order FROM program_khusus_types "
                                            "WHERE is_active = true ORDER BY sort_order");
}

// Counts and reads the page in two statements built from one WHERE text, so both apply the same
// filters. They do not share a transaction here, so a row added between them can make the total
// differ from the page.
Expected<std::pair<std::vector<ActivityResponse>, int64_t>> ProgramKhususRepository::ListActivities(
    const platform::Scope& s, const ActivityFilter& f, int64_t limit, int64_t offset) const {
  db::Args args;
  // Each Add binds a value and yields its placeholder, so the numbers follow the filters in use.
  // With a type and only date_from set, the centre is $1, the type $2 and the day $3; limit and
  // offset then become $4 and $5. Both day bounds are inclusive.
  std::string where = "a.puskesmas_id = " + args.Add(s.puskesmas_id);
  if (!f.program_type.empty()) where += " AND a.program_type_code = " + args.Add(f.program_type);
  if (f.date_from) where += " AND a.activity_date >= " + args.Add(*f.date_from);
  if (f.date_to) where += " AND a.activity_date <= " + args.Add(*f.date_to);

  auto total =
      pool_->SelectOne<int64_t>(s.ctx, "SELECT COUNT(*) FROM program_khusus_activities a WHERE " + where, args);
  if (!total) return Fail(total.error());
  std::string sql =
      "SELECT a.id, a.program_type_code, a.activity_date, a.location, a.notes,"
      " (SELECT COUNT(*) FROM program_khusus_participants p WHERE p.activity_id = a.id) AS participant_count"
      " FROM program_khusus_activities a WHERE " +
      where + " ORDER BY a.activity_date DESC, a.created_at DESC";
  // Limit and offset are bound only after the count has run, because the count's text has no
  // placeholders for them.
  sql += " LIMIT " + args.Add(limit);
  sql += " OFFSET " + args.Add(offset);
  auto rows = pool_->Select<ActivityResponse>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error());
  return std::make_pair(std::move(*rows), total->value_or(0));
}

// An activity of another centre gives an empty optional, not an error.
Expected<std::optional<ActivityDetailResponse>> ProgramKhususRepository::GetActivityByID(
    const platform::Scope& s, const platform::Uuid& id) const {
  return pool_->SelectOne<ActivityDetailResponse>(
      s.ctx,
      "SELECT id, puskesmas_id, program_type_code, activity_date, location, notes FROM program_khusus_activities"
      " WHERE id = $1 AND puskesmas_id = $2",
      id, s.puskesmas_id);
}

// The day stored is the parsed one passed in as day; body.activity_date is not read here.
Expected<platform::Uuid> ProgramKhususRepository::CreateActivity(
    const platform::Scope& s, const CreateActivityBody& body, const platform::Date& day,
    const std::optional<platform::Uuid>& created_by) const {
  platform::Uuid id;
  auto ok = db::WriteReturning(
      *pool_, s.ctx, id, {},
      "INSERT INTO program_khusus_activities (puskesmas_id, program_type_code, activity_date, location, notes,"
      " created_by) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
      s.puskesmas_id, body.program_type_code, day, body.location, body.notes, created_by);
  if (!ok) return Fail(ok.error());
  return id;
}

// Two kinds of outcome come back: a database failure as an error, and a missing row as an Added
// value. For an unknown patient, found sets kPatientNotFound, the body ends without an error
// before the insert, and that value is returned with id untouched. Read id only when the result is
// kDone.
Expected<ProgramKhususRepository::Added> ProgramKhususRepository::AddParticipant(const platform::Scope& s,
                                                                                 const NewParticipant& p,
                                                                                 platform::Uuid& id) const {
  Added out = Added::kDone;
  auto done = pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    // Reset inside the body so that the outcome belongs to this run of it alone.
    out = Added::kDone;
    auto found = [&](Expected<bool> has, Added absent) -> Expected<bool> {
      if (!has) return Fail(has.error());
      if (!*has) out = absent;
      return *has;
    };
    // The checks run in the order activity, patient, visit, and the first absence decides the
    // answer. Passing &tx makes them lock their rows, so none can be deleted between its check and
    // the insert.
    auto activity = found(HasActivity(s, p.activity_id, &tx), Added::kActivityNotFound);
    if (!activity) return Fail(activity.error());
    if (!*activity) return {};
    auto patient = found(HasPatient(s, p.patient_id, &tx), Added::kPatientNotFound);
    if (!patient) return Fail(patient.error());
    if (!*patient) return {};
    if (p.visit_id) {
      auto visit = found(HasVisit(s, *p.visit_id, &tx), Added::kVisitNotFound);
      if (!visit) return Fail(visit.error());
      if (!*visit) return {};
    }
    platform::Uuid row;
    if (auto ok = db::WriteReturning(
            tx, s.ctx, row, {},
            "INSERT INTO program_khusus_participants (activity_id, patient_id, visit_id, status, notes, created_by)"
            " VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
            p.activity_id, p.patient_id, p.visit_id, p.status, p.notes, p.created_by);
        !ok)
      return ok;
    id = row;
    return {};
  });
  if (!done) return Fail(done.error());
  return out;
}

// The centre is tested in the join on the activity, so another centre's activity gives an empty
// list.
Expected<std::vector<ParticipantResponse>> ProgramKhususRepository::ListParticipants(
    const platform::Scope& s, const platform::Uuid& activity_id) const {
  return pool_->Select<ParticipantResponse>(
      s.ctx,
      "SELECT p.id, p.patient_id, pt.full_name, pt.medical_record_number AS mrn, p.status, p.notes"
      " FROM program_khusus_participants p"
      " JOIN program_khusus_activities a ON a.id = p.activity_id AND a.puskesmas_id = $2"
      " INNER JOIN patients pt ON pt.id = p.patient_id AND " +
          patient::LivingPatient("pt") + " WHERE p.activity_id = $1 ORDER BY pt.full_name, p.created_at",
      activity_id, s.puskesmas_id);
}

// A visit may have several participations; the newest is taken, and the id settles equal creation
// times so the choice is stable.
Expected<std::optional<ParticipantByVisitResponse>> ProgramKhususRepository::GetParticipantByVisitID(
    const platform::Scope& s, const platform::Uuid& visit_id) const {
  return pool_->SelectOne<ParticipantByVisitResponse>(
      s.ctx,
      "SELECT p.id, p.patient_id FROM program_khusus_participants p"
      " JOIN program_khusus_activities a ON a.id = p.activity_id AND a.puskesmas_id = $2"
      " WHERE p.visit_id = $1 ORDER BY p.created_at DESC, p.id DESC LIMIT 1",
      visit_id, s.puskesmas_id);
}

// The sql given must use $1 for the row's id and $2 for the centre, since those are bound in that
// order.
Expected<bool> ProgramKhususRepository::Exists(const platform::Scope& s, const char* sql, const char* lock,
                                               const platform::Uuid& id, const db::Querier* tx) const {
  const db::Querier& q = tx != nullptr ? *tx : static_cast<const db::Querier&>(*pool_);
  std::string text = std::string("SELECT EXISTS(") + sql;
  // The lock clause goes inside the parentheses because it belongs to the inner SELECT that reads
  // the row. Without a transaction it is left out, as the lock would end with the statement.
  if (tx != nullptr) text.append(" ").append(lock);
  text += ")";
  auto found = q.SelectOne<bool>(s.ctx, text, id, s.puskesmas_id);
  if (!found) return Fail(found.error());
  return found->value_or(false);
}

Expected<bool> ProgramKhususRepository::HasActivity(const platform::Scope& s, const platform::Uuid& id,
                                                    const db::Querier* tx) const {
  return Exists(s, "SELECT 1 FROM program_khusus_activities WHERE id = $1 AND puskesmas_id = $2", "FOR SHARE", id, tx);
}

Expected<bool> ProgramKhususRepository::HasPatient(const platform::Scope& s, const platform::Uuid& id,
                                                   const db::Querier* tx) const {
  static const std::string sql = "SELECT 1 FROM patients WHERE id = $1 AND " + patient::LivingPatientOfCentre("", "$2");
  return Exists(s, sql.c_str(), "FOR SHARE", id, tx);
}

Expected<bool> ProgramKhususRepository::HasVisit(const platform::Scope& s, const platform::Uuid& id,
                                                 const db::Querier* tx) const {
  // A write's check holds the visit's living patient as every write under a
  // visit does.
  if (tx) {
    auto held = visit::HoldVisit(*tx, s, id);
    if (!held) return Fail(held.error().Wrap("failed to find visit"));
    return held->has_value();
  }
  // Reached only without a transaction, so this is a plain read that takes no lock.
  static const std::string sql = "SELECT 1 FROM visits v JOIN patients p ON p.id = v.patient_id AND " +
                                 patient::LivingPatient("p") + " WHERE v.id = $1 AND v.puskesmas_id = $2";
  return Exists(s, sql.c_str(), "FOR SHARE", id, tx);
}

// A participant row is matched to its centre through its activity. The lock names p alone, so the
// participant is held while the joined activity row stays unlocked.
Expected<bool> ProgramKhususRepository::HasParticipant(const platform::Scope& s, const platform::Uuid& id,
                                                       const db::Querier* tx) const {
  return Exists(s,
                "SELECT 1 FROM program_khusus_participants p"
                " JOIN program_khusus_activities a ON a.id = p.activity_id"
                " WHERE p.id = $1 AND a.puskesmas_id = $2",
                "FOR SHARE OF p", id, tx);
}

}  // namespace area::programme
