/*
 * Stores and reads maternal cycles and the check-ups and deliveries under them, keeping reads and
 * corrections to living patients of the caller's centre. The column sets are derived from the
 * described records and feed the select, insert and update texts, so the SQL follows the structs.
 * The inserts do not compare the centre themselves: it has to be settled beforehand with the Has
 * checks, run on the same transaction so that their locks last until the insert commits. Absence
 * is reported as false or an empty optional, and an error means that the statement failed.
 */
#include "area/maternal/repository.hpp"

#include <string>

#include "area/patient/face.hpp"
#include "area/visit/face.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::maternal {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Wrapped;

namespace {

// Taken from the members of MaternalCycle, so a new member there becomes a column in the selects,
// the insert and, unless it is excluded below, the correction; the table must have it too.
constexpr auto kCycleAll = db::AllColumns<MaternalCycle>();
// The key and the stamps are left out so that the table fills them; Insert reads them back through
// RETURNING.
constexpr auto kCycleInsert = db::ColumnsExcept<MaternalCycle>({"id", "created_at", "updated_at"});
// What a correction overwrites: every column from asisten to is_active.
constexpr auto kCycleEditable = db::ColumnsExcept<MaternalCycle>(
    {"id", "patient_id", "visit_id", "medical_record_id", "tanggal", "tenaga_medis_id", "created_at", "updated_at"});

constexpr auto kANCAll = db::AllColumns<ANCRecord>();
constexpr auto kANCInsert = db::ColumnsExcept<ANCRecord>({"id", "created_at", "updated_at"});
constexpr auto kDeliveryAll = db::AllColumns<DeliveryRecord>();
constexpr auto kDeliveryInsert = db::ColumnsExcept<DeliveryRecord>({"id", "created_at", "updated_at"});
constexpr auto kPNCAll = db::AllColumns<PNCRecord>();
constexpr auto kPNCInsert = db::ColumnsExcept<PNCRecord>({"id", "created_at", "updated_at"});

// A cycle c of the centre $2: its patient is the centre's and not deleted.
const std::string kCycleOfCentre =
    " JOIN patients p ON p.id = c.patient_id AND " + patient::LivingPatientOfCentre("p", "$2");

// rec is both source and target: its members supply the values, and the columns named in returning
// are then read back into it. Those names must therefore match members of T.
template <class T>
Expected<void> Insert(const db::Querier& pool, const platform::Scope& s, const char* table, T& rec,
                      const db::ColumnSet<T>& columns, const std::string& returning, const char* what) {
  // InsertList fills this while it writes the placeholders, which keeps the numbers and the values
  // in step. table and returning are spliced in as plain text, so they must be constants and not
  // request data.
  db::Args args;
  std::string sql =
      std::string("INSERT INTO ") + table + " " + db::InsertList(args, rec, columns) + " RETURNING " + returning;
  if (auto stored = db::WriteReturning(pool, s.ctx, rec, std::string("failed to create ") + what, sql, args); !stored)
    return stored;
  return {};
}

// The records of a cycle of the centre, in the given order.
template <class T>
std::string RecordsOfCycle(const db::ColumnSet<T>& columns, const char* table, const char* order) {
  // The joined condition fixes $2 as the centre, so callers bind the cycle first and the centre
  // second. The r prefix is needed because id, tanggal and the stamps exist in both joined tables.
  // A cycle of another centre gives no rows, not an error.
  return "SELECT " + db::Columns(columns, "r") + " FROM " + table +
         " r JOIN kia_maternal_cycles c ON c.id = r.maternal_cycle_id" + kCycleOfCentre +
         " WHERE r.maternal_cycle_id = $1 ORDER BY " + order;
}

}  // namespace

KiaKohortRepository::KiaKohortRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

namespace {

// Whether the row sql names by $1 (the id) and $2 (the centre) exists; in a
// transaction, with the locking clause lock.
Expected<bool> Exists(const db::Pool& pool, const db::Querier* tx, const platform::Scope& s, const platform::Uuid& id,
                      const std::string& sql, const char* lock, const char* what) {
  // With a transaction the check runs inside it, so it also sees rows that the transaction has
  // written but not yet committed.
  const db::Querier& q = tx != nullptr ? *tx : static_cast<const db::Querier&>(pool);
  std::string text = "SELECT EXISTS(" + sql;
  // The lock belongs to the inner select and so goes before the closing parenthesis, as in SELECT
  // EXISTS(SELECT 1 ... FOR SHARE). Without a transaction it would be released as soon as the
  // statement ended, so it is left off.
  if (tx != nullptr) text.append(" ").append(lock);
  text += ")";
  // Both values are bound on each call, so the sql passed in has to use $1 and $2.
  auto found = q.SelectOne<bool>(s.ctx, text, id, s.puskesmas_id);
  if (!found) return Fail(found.error().Wrap(std::string("failed to find ") + what));
  return found->value_or(false);
}

}  // namespace

Expected<bool> KiaKohortRepository::HasPatient(const platform::Scope& s, const platform::Uuid& id,
                                               const db::Querier* tx) const {
  // In a transaction the share lock makes a concurrent update or deletion of the patient wait
  // until the write under it has finished. The alias is empty because patients is named without
  // one here.
  return Exists(*pool_, tx, s, id,
                "SELECT 1 FROM patients WHERE id = $1 AND " + patient::LivingPatientOfCentre("", "$2"), "FOR SHARE",
                "patient");
}

Expected<bool> KiaKohortRepository::HasVisit(const platform::Scope& s, const platform::Uuid& id,
                                             const db::Querier* tx) const {
  // A write's check holds the visit's living patient as every write under a
  // visit does.
  if (tx != nullptr) {
    // A failed read, a visit that is not found and a held visit are three outcomes: the first
    // becomes an error, the other two become false and true.
    auto held = visit::HoldVisit(*tx, s, id);
    if (!held) return Fail(held.error().Wrap("failed to find visit"));
    return held->has_value();
  }
  // The centre is matched on the visit itself; the patient only has to be living.
  return Exists(*pool_, tx, s, id,
                "SELECT 1 FROM visits v JOIN patients p ON p.id = v.patient_id AND " + patient::LivingPatient("p") +
                    " WHERE v.id = $1 AND v.puskesmas_id = $2",
                "FOR SHARE", "visit");
}

Expected<bool> KiaKohortRepository::HasMedicalRecord(const platform::Scope& s, const platform::Uuid& id,
                                                     const db::Querier* tx) const {
  // The record's centre is found through its visit. FOR SHARE names no table, so in a transaction
  // it locks the medical record, the visit and the patient rows together.
  return Exists(*pool_, tx, s, id,
                "SELECT 1 FROM medical_records m JOIN visits v ON v.id = m.visit_id"
                " JOIN patients p ON p.id = v.patient_id AND " +
                    patient::LivingPatient("p") + " WHERE m.id = $1 AND v.puskesmas_id = $2",
                "FOR SHARE", "medical record");
}

Expected<bool> KiaKohortRepository::HasCycle(const platform::Scope& s, const platform::Uuid& id,
                                             const db::Querier* tx) const {
  // OF c limits the lock to the cycle: a correction of that cycle waits, while the joined patient
  // row is not locked by this check.
  return Exists(*pool_, tx, s, id,
                std::string("SELECT 1 FROM kia_maternal_cycles c") + kCycleOfCentre + " WHERE c.id = $1",
                "FOR SHARE OF c", "maternal cycle");
}

Expected<void> KiaKohortRepository::CreateMaternalCycle(const db::Querier& q, const platform::Scope& s,
                                                        MaternalCycle& c) const {
  // All columns are returned, so c afterwards holds the row as stored, not only the new id and
  // stamps.
  return Insert(q, s, "kia_maternal_cycles", c, kCycleInsert, db::Columns(kCycleAll), "maternal cycle");
}

Expected<bool> KiaKohortRepository::UpdateMaternalCycle(const platform::Scope& s, const MaternalCycle& c) const {
  db::Args args;
  // Each Add returns the placeholder of the value it has just stored, so the numbers fit in
  // whatever order the operands are evaluated. The centre's placeholder is therefore not a fixed
  // $2, and the shared join text cannot be used; a subquery on patients does its work.
  std::string sql = "UPDATE kia_maternal_cycles SET " + db::Assignments(args, c, kCycleEditable) +
                    ", updated_at = NOW() WHERE id = " + args.Add(c.id) +
                    " AND patient_id IN (SELECT id FROM patients WHERE " +
                    patient::LivingPatientOfCentre("", args.Add(s.puskesmas_id)) + ")";
  auto n = pool_->Exec(s.ctx, sql, args);
  if (!n) return Fail(n.error().Wrap("failed to update maternal cycle"));
  // False covers an unknown id, a patient of another centre and a deleted patient alike. A
  // correction that changes no value still counts its row and gives true.
  return *n > 0;
}

Expected<std::optional<MaternalCycle>> KiaKohortRepository::GetActiveMaternalCycle(
    const platform::Scope& s, const platform::Uuid& patient_id) const {
  // A patient may have several active cycles, and the newest by creation wins: of two created in
  // March and June, the June one is returned. The id settles equal creation times, so repeated
  // reads agree.
  std::string sql = "SELECT " + db::Columns(kCycleAll, "c") + " FROM kia_maternal_cycles c" + kCycleOfCentre +
                    " WHERE c.patient_id = $1 AND c.is_active ORDER BY c.created_at DESC, c.id DESC LIMIT 1";
  return Wrapped(pool_->SelectOne<MaternalCycle>(s.ctx, sql, patient_id, s.puskesmas_id),
                 "failed to get active maternal cycle");
}

Expected<std::optional<MaternalCycle>> KiaKohortRepository::GetMaternalCycleByID(const platform::Scope& s,
                                                                                 const platform::Uuid& id) const {
  // There is no condition on is_active, so closed cycles are found by their id as well.
  std::string sql =
      "SELECT " + db::Columns(kCycleAll, "c") + " FROM kia_maternal_cycles c" + kCycleOfCentre + " WHERE c.id = $1";
  return Wrapped(pool_->SelectOne<MaternalCycle>(s.ctx, sql, id, s.puskesmas_id), "failed to get maternal cycle");
}

Expected<void> KiaKohortRepository::CreateANCRecord(const db::Querier& q, const platform::Scope& s,
                                                    ANCRecord& r) const {
  // Only the id and the stamps are read back; the other members of r stay as the caller set them.
  return Insert(q, s, "kia_anc_records", r, kANCInsert, "id, created_at, updated_at", "ANC record");
}

Expected<void> KiaKohortRepository::CreateDeliveryRecord(const db::Querier& q, const platform::Scope& s,
                                                         DeliveryRecord& r) const {
  return Insert(q, s, "kia_delivery_records", r, kDeliveryInsert, "id, created_at, updated_at", "delivery record");
}

Expected<void> KiaKohortRepository::CreatePNCRecord(const db::Querier& q, const platform::Scope& s,
                                                    PNCRecord& r) const {
  return Insert(q, s, "kia_pnc_records", r, kPNCInsert, "id, created_at, updated_at", "PNC record");
}

Expected<std::vector<ANCRecord>> KiaKohortRepository::GetANCRecordsByCycleID(const platform::Scope& s,
                                                                             const platform::Uuid& cycle_id) const {
  // The text is built once, on the first call, and then reused, so only constants may go into it.
  // Check-ups run from oldest to newest; two on the same tanggal are ordered by creation and then
  // by id, which keeps the order stable.
  static const std::string sql =
      RecordsOfCycle(kANCAll, "kia_anc_records", "r.tanggal ASC, r.created_at ASC, r.id ASC");
  return Wrapped(pool_->Select<ANCRecord>(s.ctx, sql, cycle_id, s.puskesmas_id), "failed to get ANC records");
}

Expected<std::vector<PNCRecord>> KiaKohortRepository::GetPNCRecordsByCycleID(const platform::Scope& s,
                                                                             const platform::Uuid& cycle_id) const {
  // The same order as for the ANC records, so both lists of a cycle read chronologically.
  static const std::string sql =
      RecordsOfCycle(kPNCAll, "kia_pnc_records", "r.tanggal ASC, r.created_at ASC, r.id ASC");
  return Wrapped(pool_->Select<PNCRecord>(s.ctx, sql, cycle_id, s.puskesmas_id), "failed to get PNC records");
}

Expected<std::optional<DeliveryRecord>> KiaKohortRepository::GetDeliveryRecordByCycleID(
    const platform::Scope& s, const platform::Uuid& cycle_id) const {
  // The last one entered wins, not the latest by tanggal: a delivery dated 9 May but entered on 13
  // May is chosen over one dated 10 May and entered on 12 May.
  static const std::string sql =
      RecordsOfCycle(kDeliveryAll, "kia_delivery_records", "r.created_at DESC, r.id DESC") + " LIMIT 1";
  return Wrapped(pool_->SelectOne<DeliveryRecord>(s.ctx, sql, cycle_id, s.puskesmas_id),
                 "failed to get delivery record");
}

}  // namespace area::maternal
