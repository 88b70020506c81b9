/*
 * Keeps the inpatient assessment, its progress notes and the bed register in step, within the
 * caller's health centre. Saving an assessment runs in one transaction: it holds the visit,
 * creates or replaces the row, then releases the old bed and occupies the new one. Adding a note
 * holds the visit in the same way before it inserts. The reads join to the visit, or filter the
 * beds directly, by centre, so a row of another centre looks the same as one that does not exist.
 */
#include "area/inpatient/repository.hpp"

#include <string>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"

namespace area::inpatient {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Wrapped;

namespace {

constexpr auto kAssessment = db::AllColumns<InpatientAssessment>();
// Columns not named here, such as the id and the admission time, are left to the table on insert.
constexpr auto kAssessmentInsert = db::ColumnsOnly<InpatientAssessment>(
    {"visit_id", "ward_name", "bed_number", "contact_person_name", "contact_person_phone", "contact_person_relation",
     "initial_diagnosis", "dietary_instructions", "patient_condition", "discharge_type", "discharge_condition",
     "created_by"});
// What a replacement may change. The patient's condition and the discharge fields are missing on
// purpose of the list's use: saving again keeps their stored values.
constexpr auto kAssessmentTexts = db::ColumnsOnly<InpatientAssessment>(
    {"ward_name", "bed_number", "contact_person_name", "contact_person_phone", "contact_person_relation",
     "initial_diagnosis", "dietary_instructions", "updated_by"});
constexpr auto kNote = db::AllColumns<InpatientProgressNote>();
constexpr auto kBed = db::AllColumns<Bed>();

// Ward and number together identify a bed; the same number may occur in several wards.
bool SameBed(const Bed& b, const std::string& ward, const std::string& number) {
  return b.ward_name == ward && b.bed_number == number;
}

}  // namespace

InpatientRepository::InpatientRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

// Gives an empty optional, and leaves the visit argument untouched, when the visit is not found
// for the actor's centre. Otherwise the visit is handed out through that argument along with the
// stored row.
Expected<std::optional<InpatientAssessment>> InpatientRepository::SaveAssessment(const platform::Actor& a,
                                                                                 const InpatientAssessment& rec,
                                                                                 visit::Visit& visit) const {
  std::optional<InpatientAssessment> saved;
  auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    // Clears the outer result, so that it reflects this run of the body alone.
    saved.reset();
    // Comes first, so that nothing is read or written for a visit the actor's centre does not
    // have.
    auto held = visit::HoldVisit(tx, a, rec.visit_id);
    if (!held) return Fail(held.error());
    if (!*held) return {};
    visit = std::move(**held);
    // FOR UPDATE locks an existing row until the transaction ends, but with no row there is
    // nothing to lock. That is why the insert below must still expect a conflict.
    const std::string find =
        "SELECT " + db::Columns(kAssessment) + " FROM inpatient_assessments WHERE visit_id = $1 FOR UPDATE";
    auto existing = tx.SelectOne<InpatientAssessment>(a.ctx, find, rec.visit_id);
    if (!existing) return Fail(existing.error().Wrap("failed to find inpatient assessment"));
    std::optional<InpatientAssessment> before = std::move(*existing);
    if (!before) {
      InpatientAssessment row = rec;
      // A new stay starts from fixed values, whatever the passed record holds in these fields.
      row.patient_condition = "stable";
      row.discharge_type.clear();
      row.discharge_condition.clear();
      row.created_by = a.user_id;
      db::Args args;
      // A first save that another one beat inserts nothing and replaces
      // the row the other stored.
      std::string sql = "INSERT INTO inpatient_assessments " + db::InsertList(args, row, kAssessmentInsert) +
                        " ON CONFLICT (visit_id) DO NOTHING RETURNING " + db::Columns(kAssessment);
      auto inserted = tx.SelectOne<InpatientAssessment>(a.ctx, sql, args);
      if (!inserted) return Fail(inserted.error().Wrap("failed to create inpatient assessment"));
      if (*inserted) {
        saved = std::move(**inserted);
      } else {
        // Under read committed this repeated query sees the row that the other save committed, and
        // locks it for the replacement below.
        existing = tx.SelectOne<InpatientAssessment>(a.ctx, find, rec.visit_id);
        if (!existing) return Fail(existing.error().Wrap("failed to find inpatient assessment"));
        if (!*existing) return Fail("failed to create inpatient assessment: no row");
        before = std::move(*existing);
      }
    }
    // Reached for a row found at first and for one found after a lost insert; a successful insert
    // skips it.
    if (before) {
      // Works on a copy, because before must keep the old ward and number for the bed comparison
      // further down.
      InpatientAssessment row = *before;
      row.ward_name = rec.ward_name;
      row.bed_number = rec.bed_number;
      row.contact_person_name = rec.contact_person_name;
      row.contact_person_phone = rec.contact_person_phone;
      row.contact_person_relation = rec.contact_person_relation;
      row.initial_diagnosis = rec.initial_diagnosis;
      row.dietary_instructions = rec.dietary_instructions;
      row.updated_by = a.user_id;
      db::Args args;
      std::string sql = "UPDATE inpatient_assessments SET " + db::Assignments(args, row, kAssessmentTexts) +
                        ", updated_at = NOW() WHERE id = " + args.Add(row.id) + " RETURNING " +
                        db::Columns(kAssessment);
      auto updated = tx.SelectOne<InpatientAssessment>(a.ctx, sql, args);
      if (!updated) return Fail(updated.error().Wrap("failed to update inpatient assessment"));
      // The row was locked above, so an update that returns nothing is treated as a failure.
      if (!*updated) return Fail("failed to update inpatient assessment: no row");
      saved = std::move(**updated);
    }

    // The old and the new bed are locked together, in the order of their
    // ids, so that two visits swapping beds cannot deadlock.
    const bool moved = before && (before->ward_name != rec.ward_name || before->bed_number != rec.bed_number) &&
                       !before->ward_name.empty() && !before->bed_number.empty();
    // Going from ward A bed 1 to ward A bed 2 makes A/1 the old bed and both rows are selected.
    // With no move, or on a first save, old and new are the same pair and the condition matches
    // just that bed.
    const std::string old_ward = moved ? before->ward_name : rec.ward_name;
    const std::string old_number = moved ? before->bed_number : rec.bed_number;
    auto beds = tx.Select<Bed>(a.ctx,
                               "SELECT " + db::Columns(kBed) +
                                   " FROM beds WHERE puskesmas_id = $1 AND ((ward_name = $2 AND bed_number = "
                                   "$3) OR (ward_name = $4 AND bed_number = $5)) ORDER BY id FOR UPDATE",
                               a.puskesmas_id, rec.ward_name, rec.bed_number, old_ward, old_number);
    if (!beds) return Fail(beds.error().Wrap("failed to find beds"));
    const std::string set_bed = "UPDATE beds SET status = $2, current_visit_id = $3, updated_at = NOW() WHERE id = $1";
    // Release runs before the new bed is taken. The old bed is freed only while it still names
    // this visit, so a bed since given to another visit is left alone.
    for (const auto& b : *beds) {
      if (moved && SameBed(b, old_ward, old_number) && b.current_visit_id == rec.visit_id) {
        auto n = tx.Exec(a.ctx, set_bed, b.id, BedStatusAvailable, std::optional<platform::Uuid>{});
        if (!n) return Fail(n.error().Wrap("failed to release bed"));
      }
    }
    // A ward and number without a row in the register match nothing here, and the assessment is
    // saved without occupying a bed.
    for (const auto& b : *beds) {
      if (!SameBed(b, rec.ward_name, rec.bed_number)) continue;
      // A bed already held by this visit passes, which lets the same form be saved again. An
      // occupied bed of another visit, or one with some other status and no visit, ends in the
      // conflict; the assessment was written in this same transaction.
      if (b.status != BedStatusAvailable && b.current_visit_id != rec.visit_id)
        return Fail(platform::NewConflictError("Bed is not available"));
      auto n = tx.Exec(a.ctx, set_bed, b.id, BedStatusOccupied, rec.visit_id);
      if (!n) return Fail(n.error().Wrap("failed to assign bed"));
    }
    return {};
  });
  if (!done) return Fail(done.error());
  return saved;
}

// The assessment row carries no centre of its own in this query, so the join to the visit supplies
// it.
Expected<std::optional<InpatientAssessment>> InpatientRepository::FindAssessmentByVisitID(
    const platform::Scope& s, const platform::Uuid& visit_id) const {
  std::string sql = "SELECT " + db::Columns(kAssessment, "a") +
                    " FROM inpatient_assessments a JOIN visits v ON v.id = a.visit_id"
                    " WHERE a.visit_id = $1 AND v.puskesmas_id = $2";
  return Wrapped(pool_->SelectOne<InpatientAssessment>(s.ctx, sql, visit_id, s.puskesmas_id),
                 "failed to find inpatient assessment");
}

// An assessment of another centre gives an empty list, not an error. Notes with equal recording
// times are ordered by creation time, newest first.
Expected<std::vector<InpatientProgressNote>> InpatientRepository::ListProgressNotes(
    const platform::Scope& s, const platform::Uuid& assessment_id) const {
  std::string sql = "SELECT " + db::Columns(kNote, "n") +
                    " FROM inpatient_progress_notes n JOIN inpatient_assessments a ON a.id = n.inpatient_assessment_id"
                    " JOIN visits v ON v.id = a.visit_id"
                    " WHERE n.inpatient_assessment_id = $1 AND v.puskesmas_id = $2"
                    " ORDER BY n.recorded_at DESC, n.created_at DESC";
  return Wrapped(pool_->Select<InpatientProgressNote>(s.ctx, sql, assessment_id, s.puskesmas_id),
                 "failed to list progress notes");
}

// An empty result means that the assessment, or its visit, was not found for the actor's centre;
// no note is inserted then.
Expected<std::optional<InpatientProgressNote>> InpatientRepository::CreateProgressNote(
    const platform::Actor& a, const InpatientProgressNote& note) const {
  std::optional<InpatientProgressNote> out;
  auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    out.reset();
    // The note knows only its assessment, so the visit id is fetched first, in the same
    // transaction, to have something to hold.
    auto visit_id = tx.SelectOne<platform::Uuid>(a.ctx,
                                                 "SELECT a.visit_id FROM inpatient_assessments a"
                                                 " JOIN visits v ON v.id = a.visit_id"
                                                 " WHERE a.id = $1 AND v.puskesmas_id = $2",
                                                 note.inpatient_assessment_id, a.puskesmas_id);
    if (!visit_id) return Fail(visit_id.error().Wrap("failed to find inpatient assessment"));
    if (!*visit_id) return {};
    auto held = visit::HoldVisit(tx, a, **visit_id);
    if (!held) return Fail(held.error());
    if (!*held) return {};
    // Recording time, author and the unverified state are set by the statement and the actor;
    // whatever the passed note holds in those fields is ignored.
    std::string sql =
        "INSERT INTO inpatient_progress_notes (inpatient_assessment_id, recorded_at, recorded_by, profession,"
        " subjective, objective, assessment, plan, instructions, is_verified)"
        " VALUES ($1, NOW(), $2, $3, $4, $5, $6, $7, $8, false) RETURNING " +
        db::Columns(kNote);
    auto stored = tx.SelectOne<InpatientProgressNote>(a.ctx, sql, note.inpatient_assessment_id, a.user_id,
                                                      note.profession, note.subjective, note.objective, note.assessment,
                                                      note.plan, note.instructions);
    if (!stored) return Fail(stored.error().Wrap("failed to create progress note"));
    out = std::move(*stored);
    return {};
  });
  if (!done) return Fail(done.error());
  return out;
}

// With available_only the status must match exactly, so beds with a status other than available
// are left out even when no visit occupies them.
Expected<std::vector<Bed>> InpatientRepository::FindBeds(const platform::Scope& s, bool available_only) const {
  std::string sql = "SELECT " + db::Columns(kBed) + " FROM beds WHERE puskesmas_id = $1";
  if (available_only) sql += " AND status = 'available'";
  sql += " ORDER BY ward_name, bed_number";
  return Wrapped(pool_->Select<Bed>(s.ctx, sql, s.puskesmas_id), "failed to find beds");
}

}  // namespace area::inpatient
