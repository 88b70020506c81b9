/*
 * Stores and reads tuberculosis records together with their four child lists, each public method
 * running in one transaction. Saves write the tb_details row first, then replace the lists, then
 * read everything back through Read, so the answer comes from the stored rows and not from the
 * request. Centre membership is not a column of the record: it is reached by the joins in
 * kOfCentre, which expect the record or visit id as $1 and the centre as $2. Helpers take the
 * caller's transaction and hand errors up, which ends the transaction without a commit.
 */
#include "area/tb/repository.hpp"

#include <string>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::tb {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;

namespace {

// The columns an update writes. participant_id is not among them, so an update cannot move a
// record to another participant.
constexpr auto kValues = db::AllColumns<TbValues>();

// A new record's row: its participant and its values.
struct TbDetailInsert : TbValues {
  platform::Uuid participant_id;
};
// The description lists participant_id beside the inherited values, which is how AllColumns comes
// to include it in the insert.
BOOST_DESCRIBE_STRUCT(TbDetailInsert, (TbValues), (participant_id))
constexpr auto kInsert = db::AllColumns<TbDetailInsert>();

// A record of the centre: its participant's activity is the centre's.
constexpr const char* kOfCentre =
    " FROM tb_details t JOIN program_khusus_participants p ON p.id = t.participant_id"
    " JOIN program_khusus_activities a ON a.id = p.activity_id AND a.puskesmas_id = $2";

// COALESCE gives '' or 0 for NULL because the members read into are plain texts and ints that
// cannot hold NULL. Each alias repeats the member's name. visit_id comes from the participant row,
// as the record has none of its own.
constexpr const char* kRecordColumns =
    "SELECT t.id, t.participant_id, p.visit_id, t.jenis_kasus, t.tipe_pasien, t.hasil_bta, t.hasil_rontgen,"
    " COALESCE(t.hasil_tcm, '') AS hasil_tcm, COALESCE(t.skoring_anak, 0) AS skoring_anak, t.regimen_obat,"
    " t.fase_pengobatan, t.created_at, COALESCE(t.oat_guide, '') AS oat_guide, COALESCE(t.oat_form, '') AS oat_form,"
    " COALESCE(t.medicine_source, '') AS medicine_source,"
    " COALESCE(t.treatment_duration_months, 0) AS treatment_duration_months,"
    " COALESCE(t.treatment_start_month, '') AS treatment_start_month";

// Appends the rows of one list query to out, so out has to be empty on entry; Read passes the
// fresh lists of a record it has just selected. The query must take the record's id as its only
// parameter.
template <class T>
Expected<void> ReadList(const db::Querier& q, const platform::Context& ctx, const std::string& sql,
                        const platform::Uuid& id, platform::List<T>& out) {
  auto rows = q.Select<T>(ctx, sql, id);
  if (!rows) return Fail(rows.error());
  // A list without rows stays null.
  for (auto& r : *rows) out.push_back(std::move(r));
  return {};
}

// The record of the centre with its four lists; a failed list read fails it.
Expected<std::optional<TbAssessmentResponse>> Read(const db::Querier& q, const platform::Scope& s,
                                                   const platform::Uuid& id) {
  auto found = q.SelectOne<TbAssessmentResponse>(s.ctx, std::string(kRecordColumns) + kOfCentre + " WHERE t.id = $1",
                                                 id, s.puskesmas_id);
  if (!found) return Fail(found.error());
  // An absent record, or one of another centre, ends here as an empty optional before any list is
  // queried. The list queries filter by tb_detail_id alone and rely on this check for the centre.
  if (!*found) return found;
  // r refers into found, so the lists filled below are part of what is returned at the end.
  TbAssessmentResponse& r = **found;
  if (auto l = ReadList(q, s.ctx,
                        "SELECT id, name, gender, age, COALESCE(examination_date, '') AS examination_date, result"
                        " FROM tb_household_contacts WHERE tb_detail_id = $1 ORDER BY created_at, id",
                        id, r.household_contacts);
      !l)
    return Fail(l.error());
  if (auto l = ReadList(q, s.ctx,
                        "SELECT id, month_number, COALESCE(test_date, '') AS test_date, lab_reg_number, result,"
                        " body_weight FROM tb_sputum_tests WHERE tb_detail_id = $1 ORDER BY month_number, created_at",
                        id, r.sputum_tests);
      !l)
    return Fail(l.error());
  // A bare name in ORDER BY means the output column in PostgreSQL, so a NULL date sorts as the
  // empty text, ahead of the others. The dates compare as text: "2024-01-05" comes before
  // "2024-01-10", but "5/1/2024" comes after "10/1/2024". The visit card below is ordered the same
  // way.
  if (auto l = ReadList(q, s.ctx,
                        "SELECT id, COALESCE(date, '') AS date, status FROM tb_adherence WHERE tb_detail_id = $1"
                        " ORDER BY date, created_at",
                        id, r.adherence);
      !l)
    return Fail(l.error());
  if (auto l = ReadList(q, s.ctx,
                        "SELECT id, COALESCE(visit_date, '') AS visit_date, registration_room, treatment_stage,"
                        " medicine_amount, COALESCE(next_visit_date, '') AS next_visit_date FROM tb_visit_card"
                        " WHERE tb_detail_id = $1 ORDER BY visit_date, created_at",
                        id, r.visit_card);
      !l)
    return Fail(l.error());
  return found;
}

// Drops the row count, so a statement that touches no row succeeds. ReplaceLists needs this:
// deleting from a list that was already empty is no error.
Expected<void> Run(const db::Tx& tx, const platform::Context& ctx, const std::string& sql, const db::Args& args) {
  auto n = tx.Exec(ctx, sql, args);
  if (!n) return Fail(n.error());
  return {};
}

// Replaces the four lists of the record, in this order; an adherence entry
// without a status is left out.
Expected<void> ReplaceLists(const db::Tx& tx, const platform::Context& ctx, const platform::Uuid& id,
                            const TbLists& lists) {
  // All old rows go before any new one is written. A table name cannot be a bound parameter, so it
  // is joined into the text from these fixed names; the id is still bound.
  for (const char* table : {"tb_household_contacts", "tb_sputum_tests", "tb_adherence", "tb_visit_card"}) {
    db::Args args;
    args.Append(id);
    if (auto d = Run(tx, ctx, std::string("DELETE FROM ") + table + " WHERE tb_detail_id = $1", args); !d) return d;
  }
  for (const auto& c : lists.household_contacts) {
    // Fresh arguments for each row, because the placeholders count from $1 in the order of the
    // Append calls. A new column needs its place in the column list, the VALUES and the appends
    // alike.
    db::Args args;
    (args.Append(id), args.Append(c.name), args.Append(c.gender), args.Append(c.age), args.Append(c.examination_date),
     args.Append(c.result));
    if (auto r = Run(tx, ctx,
                     "INSERT INTO tb_household_contacts (tb_detail_id, name, gender, age, examination_date, result)"
                     " VALUES ($1, $2, $3, $4, $5, $6)",
                     args);
        !r)
      return r;
  }
  for (const auto& t : lists.sputum_tests) {
    db::Args args;
    (args.Append(id), args.Append(t.month_number), args.Append(t.test_date), args.Append(t.lab_reg_number),
     args.Append(t.result), args.Append(t.body_weight));
    if (auto r = Run(tx, ctx,
                     "INSERT INTO tb_sputum_tests (tb_detail_id, month_number, test_date, lab_reg_number, result,"
                     " body_weight) VALUES ($1, $2, $3, $4, $5, $6)",
                     args);
        !r)
      return r;
  }
  for (const auto& e : lists.adherence) {
    // Skipping is silent: of three entries whose second has no status, two rows are stored and the
    // save succeeds.
    if (e.status.empty()) continue;
    db::Args args;
    (args.Append(id), args.Append(e.date), args.Append(e.status));
    if (auto r = Run(tx, ctx, "INSERT INTO tb_adherence (tb_detail_id, date, status) VALUES ($1, $2, $3)", args); !r)
      return r;
  }
  for (const auto& v : lists.visit_card) {
    db::Args args;
    (args.Append(id), args.Append(v.visit_date), args.Append(v.registration_room), args.Append(v.treatment_stage),
     args.Append(v.medicine_amount), args.Append(v.next_visit_date));
    if (auto r = Run(tx, ctx,
                     "INSERT INTO tb_visit_card (tb_detail_id, visit_date, registration_room, treatment_stage,"
                     " medicine_amount, next_visit_date) VALUES ($1, $2, $3, $4, $5, $6)",
                     args);
        !r)
      return r;
  }
  return {};
}

}  // namespace

TbRepository::TbRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<TbAssessmentResponse> TbRepository::Create(const platform::Scope& s, const platform::Uuid& participant_id,
                                                    const TbValues& values, const TbLists& lists,
                                                    const Check& check) const {
  std::optional<TbAssessmentResponse> out;
  auto done = pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    // Runs before the insert, so a refused visit or participant returns its own error with nothing
    // written yet.
    if (auto ok = check(tx); !ok) return ok;
    TbDetailInsert row;
    static_cast<TbValues&>(row) = values;
    row.participant_id = participant_id;
    db::Args args;
    // InsertList fills args while it builds the text, so it has to run before the statement is
    // executed. The returned id is what the list rows are tied to.
    const std::string sql = "INSERT INTO tb_details " + db::InsertList(args, row, kInsert) + " RETURNING id";
    platform::Uuid id;
    if (auto ok = db::WriteReturning(tx, s.ctx, id, {}, sql, args); !ok) return ok;
    if (auto l = ReplaceLists(tx, s.ctx, id, lists); !l) return l;
    auto read = Read(tx, s, id);
    if (!read) return Fail(read.error());
    // Read goes through the centre's joins, so a participant of another centre gives no row here,
    // and the error undoes the insert.
    if (!*read) return Fail("the new record is not the centre's");
    out = std::move(*read);
    return {};
  });
  if (!done) return Fail(done.error());
  // Each path that succeeds has set out, so it holds a record here.
  return std::move(*out);
}

Expected<std::optional<TbAssessmentResponse>> TbRepository::Update(const platform::Scope& s, const platform::Uuid& id,
                                                                   const TbValues& values, const TbLists& lists) const {
  std::optional<TbAssessmentResponse> out;
  auto done = pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    // An absent record returns without assigning out, so the body starts by clearing it.
    out.reset();
    // The row lock orders concurrent saves of the record: each replaces the
    // lists the one before it committed.
    auto locked = tx.SelectOne<platform::Uuid>(
        s.ctx, std::string("SELECT t.id") + kOfCentre + " WHERE t.id = $1 FOR UPDATE OF t", id, s.puskesmas_id);
    if (!locked) return Fail(locked.error());
    // Success with out still empty: the caller gets none and no write has happened.
    if (!*locked) return {};
    db::Args args;
    // The id goes in first to be the $1 of the WHERE clause; the 13 value columns that Assignments
    // appends then take $2 to $14.
    args.Append(id);
    std::string sql = "UPDATE tb_details SET " + db::Assignments(args, values, kValues) +
                      ", updated_at = CURRENT_TIMESTAMP WHERE id = $1";
    if (auto u = Run(tx, s.ctx, sql, args); !u) return u;
    if (auto l = ReplaceLists(tx, s.ctx, id, lists); !l) return l;
    auto read = Read(tx, s, id);
    if (!read) return Fail(read.error());
    out = std::move(*read);
    return {};
  });
  if (!done) return Fail(done.error());
  return out;
}

Expected<std::optional<TbAssessmentResponse>> TbRepository::GetByVisitID(const platform::Scope& s,
                                                                         const platform::Uuid& visit_id) const {
  std::optional<TbAssessmentResponse> out;
  auto done = pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    out.reset();
    // One snapshot: a save committing meanwhile is seen whole or not at all.
    if (auto iso = tx.Exec(s.ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !iso) return Fail(iso.error());
    // PostgreSQL accepts the isolation level only before a transaction's first query, so this
    // select has to follow it. Several records can share a visit through its participants; the
    // latest created_at wins, and the higher id decides a tie.
    auto id = tx.SelectOne<platform::Uuid>(
        s.ctx,
        std::string("SELECT t.id") + kOfCentre + " WHERE p.visit_id = $1 ORDER BY t.created_at DESC, t.id DESC LIMIT 1",
        visit_id, s.puskesmas_id);
    if (!id) return Fail(id.error());
    if (!*id) return {};
    auto read = Read(tx, s, **id);
    if (!read) return Fail(read.error());
    out = std::move(*read);
    return {};
  });
  if (!done) return Fail(done.error());
  return out;
}

}  // namespace area::tb
