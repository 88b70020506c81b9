#include "area/visit/repository.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "area/patient/face.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::visit {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Wrapped;

namespace {

// The visit's columns; the list leaves out the outcome and the final diagnosis.
constexpr auto kVisitAll = db::AllColumns<Visit>();
constexpr auto kVisitList = db::ColumnsExcept<Visit>(
    {"outcome_status", "outcome_notes", "outcome_at", "final_diagnosis_id", "final_diagnosis_notes"});
constexpr auto kVisitInsert = db::ColumnsExcept<Visit>({"created_at", "updated_at", "updated_by"});
constexpr auto kVisitEditable = db::ColumnsOnly<Visit>(
    {"poli_id", "doctor_id", "visit_type", "visit_status", "chief_complaint", "notes", "outcome_status",
     "outcome_notes", "outcome_at", "final_diagnosis_id", "final_diagnosis_notes", "completed_at", "updated_by"});
constexpr auto kQueueInsert =
    db::ColumnsExcept<VisitQueue>({"registered_at", "called_at", "served_at", "completed_at", "created_at"});

// What the joined records show of the patient and the clinic.
constexpr auto kPatientList =
    db::ColumnsOnly<patient::Patient>({"id", "puskesmas_id", "medical_record_number", "bpjs_number", "nik", "full_name",
                                       "birth_date", "gender", "phone"});
constexpr auto kPatientOne =
    db::ColumnsOnly<patient::Patient>({"id", "puskesmas_id", "medical_record_number", "bpjs_number", "nik", "full_name",
                                       "birth_date", "gender", "phone", "address"});
constexpr auto kPatientQueue =
    db::ColumnsOnly<patient::Patient>({"id", "medical_record_number", "full_name", "birth_date", "gender", "phone"});
constexpr auto kPoliJoined = db::ColumnsOnly<clinic::Poli>({"id", "code", "name", "room_number"});
constexpr auto kDiagnosis = db::ColumnsOnly<master::ICD10Code>({"code", "name", "name_id"});
constexpr auto kTriage = db::ColumnsOnly<ListedTriage>({"triage_level"});
constexpr auto kWardBed = db::ColumnsOnly<ListedStay>({"ward_name", "bed_number"});
constexpr auto kQueueVisit = db::ColumnsOnly<Visit>({"id", "visit_number", "visit_status", "chief_complaint"});

// A visit is seen with its living patient and its clinic.
const std::string kVisitRelations = " JOIN patients p ON p.id = v.patient_id AND " + patient::LivingPatient("p") +
                                    " JOIN polis pl ON pl.id = v.poli_id";
const std::string kVisitJoins = " FROM visits v" + kVisitRelations;

}  // namespace

VisitRepository::VisitRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

std::shared_ptr<Visits> NewVisits(std::shared_ptr<db::Pool> pool) {
  return std::make_shared<VisitRepository>(std::move(pool));
}

Expected<std::pair<std::vector<Visit>, int64_t>> VisitRepository::ListVisits(const platform::Scope& s,
                                                                             const ListFilter& filter, int64_t limit,
                                                                             int64_t offset) const {
  db::Args args;
  std::string where = " WHERE v.puskesmas_id = " + args.Add(s.puskesmas_id);
  if (!filter.patient_id.IsNil()) where += " AND v.patient_id = " + args.Add(filter.patient_id);
  if (!filter.poli_id.IsNil()) where += " AND v.poli_id = " + args.Add(filter.poli_id);
  if (filter.visit_date) where += " AND v.visit_date = " + args.Add(*filter.visit_date);
  if (!filter.status.empty()) where += " AND v.visit_status = " + args.Add(filter.status);
  if (filter.date_from) where += " AND v.visit_date >= " + args.Add(*filter.date_from);
  if (filter.date_to) where += " AND v.visit_date <= " + args.Add(*filter.date_to);

  auto total = pool_->SelectOne<int64_t>(s.ctx, "SELECT COUNT(*) FROM visits v" + where, args);
  if (!total) return Fail(total.error().Wrap("failed to count visits"));

  // The triage level, ward and bed of the visit's assessments, where it has them.
  std::string sql = "SELECT " + db::Columns(kVisitList, "v") + ", " + db::Columns(kPatientList, "p", "patient") + ", " +
                    db::Columns(kPoliJoined, "pl", "poli") + ", " + db::Columns(kTriage, "ia", "igd_assessment") +
                    ", " + db::Columns(kWardBed, "ip", "inpatient_assessment") + kVisitJoins +
                    " LEFT JOIN igd_assessments ia ON ia.visit_id = v.id"
                    " LEFT JOIN inpatient_assessments ip ON ip.visit_id = v.id" +
                    where + " ORDER BY " +
                    db::OrderBy({{"visit_date", "v.visit_date"},
                                 {"visit_number", "v.visit_number"},
                                 {"visit_status", "v.visit_status"},
                                 {"created_at", "v.created_at"}},
                                filter.sort_by, "v.created_at", filter.sort_order, false);
  sql += " LIMIT " + args.Add(limit);
  sql += " OFFSET " + args.Add(offset);
  auto rows = pool_->Select<Visit>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list visits"));
  return std::make_pair(std::move(*rows), total->value_or(0));
}

namespace {

// One visit with its patient, clinic and final diagnosis, from the rows
// named v (the visits, or those a statement has just written).
std::string VisitWithRelations(std::string_view from) {
  return "SELECT " + db::Columns(kVisitAll, "v") + ", " + db::Columns(kPatientOne, "p", "patient") + ", " +
         db::Columns(kPoliJoined, "pl", "poli") + ", " + db::Columns(kDiagnosis, "d", "final_diagnosis") + " FROM " +
         std::string(from) + kVisitRelations + " LEFT JOIN icd10_codes d ON d.code = v.final_diagnosis_id";
}

// The statement of one visit of a centre.
std::string OneVisit() { return VisitWithRelations("visits v") + " WHERE v.id = $1 AND v.puskesmas_id = $2"; }

// An INSERT of a row for each row of `from`, made of the list db::InsertList
// writes: "(a, b) VALUES ($1, $2)" becomes "(a, b) SELECT $1, $2 FROM from".
std::string SelectedFrom(std::string list, std::string_view from) {
  constexpr std::string_view kValues = ") VALUES (";
  const size_t mid = list.find(kValues);
  list.replace(mid, kValues.size(), ") SELECT ");
  list.pop_back();  // the values' closing parenthesis
  return list + " FROM " + std::string(from);
}

}  // namespace

Expected<std::optional<Visit>> VisitRepository::FindVisit(const platform::Scope& s, const platform::Uuid& id) const {
  return FindVisit(*pool_, s, id);
}

Expected<std::optional<Visit>> VisitRepository::FindVisit(const db::Querier& q, const platform::Scope& s,
                                                          const platform::Uuid& id) {
  return Wrapped(q.SelectOne<Visit>(s.ctx, OneVisit(), id, s.puskesmas_id), "failed to find visit");
}

Expected<std::optional<Visit>> VisitRepository::LockVisit(db::Tx& tx, const platform::Scope& s,
                                                          const platform::Uuid& id) {
  // The visit's lock holds off a simultaneous edit or completion; the
  // patient's holds off its deletion until this transaction has ended.
  return Wrapped(tx.SelectOne<Visit>(s.ctx, OneVisit() + " FOR UPDATE OF v FOR SHARE OF p", id, s.puskesmas_id),
                 "failed to find visit");
}

Expected<std::optional<Visit>> HoldVisit(const db::Querier& q, const platform::Scope& s, const platform::Uuid& id,
                                         VisitHold hold) {
  // A key-share lock of the patient conflicts only with the deletion's
  // FOR UPDATE (patient repository), not with other writers' locks, nor with
  // an edit of the patient.
  static const std::string patient_only = OneVisit() + " FOR KEY SHARE OF p";
  static const std::string with_visit = OneVisit() + " FOR UPDATE OF v FOR KEY SHARE OF p";
  return Wrapped(q.SelectOne<Visit>(s.ctx, hold == VisitHold::kVisit ? with_visit : patient_only, id, s.puskesmas_id),
                 "failed to find visit");
}

Expected<bool> VisitRepository::HasPatient(const platform::Scope& s, const platform::Uuid& id) const {
  auto found =
      pool_->QueryRow(s.ctx, "SELECT id FROM patients WHERE id = $1 AND " + patient::LivingPatientOfCentre("", "$2"),
                      id, s.puskesmas_id);
  if (!found) return Fail(found.error().Wrap("failed to find patient"));
  return found->has_value();
}

Expected<bool> VisitRepository::HasPoli(const platform::Scope& s, const platform::Uuid& id) const {
  return HasPoli(*pool_, s, id);
}

Expected<bool> VisitRepository::HasPoli(const db::Querier& q, const platform::Scope& s, const platform::Uuid& id) {
  auto found = q.SelectOne<bool>(s.ctx, "SELECT EXISTS(SELECT 1 FROM polis WHERE id = $1 AND puskesmas_id = $2)", id,
                                 s.puskesmas_id);
  if (!found) return Fail(found.error().Wrap("failed to get poli"));
  return found->value_or(false);
}

Expected<std::pair<std::string, int>> VisitRepository::DrawNumbers(const platform::Scope& s,
                                                                   const platform::Uuid& poli_id,
                                                                   const platform::DayTime& date) const {
  // Each number drawn by a statement of its own (its own transaction): a
  // counter row is held for that statement alone, never while the other
  // counter is waited for, so that the registrations of a clinic drawing at
  // once pass each counter in turn.
  auto visit = pool_->QueryRow(s.ctx, "SELECT get_next_visit_number($1, $2)", s.puskesmas_id, date);
  if (!visit) return Fail(visit.error().Wrap("failed to get next visit and queue numbers"));
  if (!*visit || (*visit)->IsNull(0)) return Fail("failed to get next visit and queue numbers: no rows in result set");
  auto queue = pool_->QueryRow(s.ctx, "SELECT get_next_queue_number($1, $3, $2)", s.puskesmas_id, date, poli_id);
  if (!queue) return Fail(queue.error().Wrap("failed to get next visit and queue numbers"));
  if (!*queue || (*queue)->IsNull(0)) return Fail("failed to get next visit and queue numbers: no rows in result set");
  return std::make_pair(std::string((*visit)->Text(0)), (*queue)->Get<int>(0));
}

Expected<std::optional<Visit>> VisitRepository::RegisterVisit(const platform::Actor& a, Visit v, VisitQueue q) const {
  if (v.id.IsNil()) v.id = platform::Uuid::New();
  if (q.id.IsNil()) q.id = platform::Uuid::New();
  v.puskesmas_id = q.puskesmas_id = a.puskesmas_id;
  v.created_by = a.user_id;
  q.visit_id = v.id;
  q.poli_id = v.poli_id;
  q.queue_date = v.visit_date;
  q.queue_number = v.queue_number.value.value_or(0);
  // One statement: the patient held (a share lock: a
  // deletion waits for the commit, or has committed and leaves no row, so
  // that nothing is stored), the visit and its queue row stored, and the
  // visit read back from what the inserts returned. The day's counts the
  // visit's triggers keep are held for this statement alone.
  db::Args args;
  const std::string held = "SELECT id FROM patients WHERE id = " + args.Add(v.patient_id) + " AND " +
                           patient::LivingPatientOfCentre("", args.Add(a.puskesmas_id)) + " FOR SHARE";
  const std::string visit = SelectedFrom(db::InsertList(args, v, kVisitInsert), "held");
  const std::string queue = SelectedFrom(db::InsertList(args, q, kQueueInsert), "v");
  const std::string sql = "WITH held AS MATERIALIZED (" + held + "), v AS (INSERT INTO visits " + visit +
                          " RETURNING " + db::Columns(kVisitAll) + "), q AS (INSERT INTO visit_queues " + queue +
                          " RETURNING id) " + VisitWithRelations("v") + " CROSS JOIN q";
  // Outside a transaction: it has committed when it answers (which settles
  // the request, so that a client that leaves after it cancels nothing), and
  // the counters are let go with its end, not a round trip later.
  auto stored = pool_->WriteOne<Visit>(a.ctx, sql, args);
  if (!stored) return Fail(stored.error().Wrap("failed to create visit"));
  return std::move(*stored);
}

Expected<std::optional<Visit>> VisitRepository::UpdateVisit(db::Tx& tx, const platform::Actor& a,
                                                            const platform::Uuid& id,
                                                            const std::function<Expected<void>(Visit&)>& change) {
  return db::LockedUpdate<Visit>(
      tx, a.ctx, [&](db::Tx& q) { return LockVisit(q, a, id); },
      [&](Visit& v) -> Expected<void> {
        if (auto ok = change(v); !ok) return ok;
        v.updated_by = a.user_id;
        return {};
      },
      [&](db::Args& args, const Visit& v) {
        return "UPDATE visits SET " + db::Assignments(args, v, kVisitEditable) +
               ", updated_at = NOW() WHERE id = " + args.Add(v.id) + " AND puskesmas_id = " + args.Add(a.puskesmas_id) +
               " RETURNING updated_at";
      },
      "failed to update visit");
}

Expected<bool> VisitRepository::UpdateVisitStatus(db::Tx& tx, const platform::Actor& a, const platform::Uuid& id,
                                                  const std::string& status) {
  std::string sql = "UPDATE visits SET visit_status = $3, updated_by = $4";
  const platform::Time now = platform::Time::NowUTC();
  Expected<int64_t> n = 0;
  if (status == VisitStatusInProgress) {
    n = tx.Exec(a.ctx, sql + ", served_at = $5 WHERE id = $1 AND puskesmas_id = $2", id, a.puskesmas_id, status,
                a.user_id, now);
  } else if (status == VisitStatusCompleted) {
    n = tx.Exec(a.ctx, sql + ", completed_at = $5 WHERE id = $1 AND puskesmas_id = $2", id, a.puskesmas_id, status,
                a.user_id, now);
  } else {
    n = tx.Exec(a.ctx, sql + " WHERE id = $1 AND puskesmas_id = $2", id, a.puskesmas_id, status, a.user_id);
  }
  if (!n) return Fail(n.error().Wrap("failed to update visit status"));
  return *n > 0;
}

Expected<std::vector<VisitQueue>> VisitRepository::ListQueue(const platform::Scope& s, const platform::Uuid& poli_id,
                                                             const platform::Date& date,
                                                             const std::string& status) const {
  db::Args args;
  std::string sql = "SELECT " + db::Columns<VisitQueue>(db::AllColumns<VisitQueue>(), "q") + ", " +
                    db::Columns(kQueueVisit, "v", "visit") + ", " + db::Columns(kPatientQueue, "p", "patient") + ", " +
                    db::Columns(kPoliJoined, "pl", "poli") +
                    " FROM visit_queues q JOIN visits v ON v.id = q.visit_id"
                    " JOIN patients p ON p.id = v.patient_id AND " +
                    patient::LivingPatient("p") + " JOIN polis pl ON pl.id = q.poli_id";
  sql += " WHERE q.puskesmas_id = " + args.Add(s.puskesmas_id);
  sql += " AND q.poli_id = " + args.Add(poli_id);
  sql += " AND q.queue_date = " + args.Add(date);
  if (!status.empty()) sql += " AND q.queue_status = " + args.Add(status);
  sql += " ORDER BY q.queue_number ASC";
  auto rows = pool_->Select<VisitQueue>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list queue"));
  // The queue row's visit shows the same patient.
  for (auto& q : *rows)
    if (q.visit.value) q.visit.value->patient = q.patient;
  return rows;
}

}  // namespace area::visit
