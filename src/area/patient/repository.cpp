#include "area/patient/repository.hpp"

#include <string>
#include <vector>

#include "area/patient/face.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"
#include "platform/json/writer.hpp"

namespace area::patient {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Wrapped;

namespace {

// The patient portal's account columns, which the register never writes.
#define PORTAL_COLUMNS "username", "email_verified", "phone_verified", "portal_enabled", "last_login_at"

// What a list reads (the search's pages).
constexpr auto kListColumns = db::ColumnsExcept<Patient>({PORTAL_COLUMNS});
// What the database, the portal and the death register set.
constexpr auto kInsert = db::ColumnsExcept<Patient>(
    {PORTAL_COLUMNS, "is_deceased", "deceased_at", "deleted_at", "created_at", "updated_at", "updated_by"});
// The register fields; the number, the centre and the creator stay.
constexpr auto kUpdate =
    db::ColumnsExcept<Patient>({PORTAL_COLUMNS, "id", "puskesmas_id", "medical_record_number", "is_deceased",
                                "deceased_at", "deleted_at", "created_at", "updated_at", "created_by"});
#undef PORTAL_COLUMNS

}  // namespace

PatientRepository::PatientRepository(std::shared_ptr<db::Pool> pool)
    : pool_(std::move(pool)), search_(pool_, db::Columns(kListColumns)) {}

Expected<std::pair<std::vector<Patient>, int64_t>> PatientRepository::ListPatients(const platform::Scope& s,
                                                                                   const ListFilter& filter,
                                                                                   int64_t limit,
                                                                                   int64_t offset) const {
  return search_.List(s, filter, limit, offset);
}

Expected<std::vector<Patient>> PatientRepository::FindPatients(const platform::Scope& s, const ListFilter& filter,
                                                               int64_t limit, int64_t offset) const {
  return search_.Page(s, filter, limit, offset);
}

Expected<std::optional<Patient>> PatientRepository::FindPatient(const platform::Scope& s,
                                                                const platform::Uuid& id) const {
  auto rows = pool_->Query(s.ctx,
                           "SELECT " + db::Columns<Patient>() + ", password_hash FROM patients WHERE id = $1 AND " +
                               LivingPatientOfCentre("", "$2"),
                           id, s.puskesmas_id);
  if (!rows) return Fail(rows.error().Wrap("failed to find patient"));
  auto found = Wrapped(db::ReadOne<Patient>(*rows), "failed to find patient");
  if (found && *found) (*found)->password_hash = (*rows)[0].Get<std::optional<std::string>>("password_hash");
  return found;
}

Expected<void> PatientRepository::CreatePatient(const platform::Actor& a, Patient& p) const {
  if (p.id.IsNil()) p.id = platform::Uuid::New();
  p.puskesmas_id = a.puskesmas_id;
  p.created_by = a.user_id;
  // A row a unique key refuses gives its number back (the whole transaction
  // rolls back); a row refused otherwise keeps it drawn, as the draw stands
  // on its own (back to the savepoint, and commit; the refusal is the
  // outcome whatever the commit gives). A conflict is no refusal of the row:
  // the transaction ends and runs again.
  std::optional<platform::Error> refused;
  auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    refused.reset();
    auto mrn = tx.SelectOne<std::optional<std::string>>(a.ctx, "SELECT get_next_mrn($1)", a.puskesmas_id);
    if (!mrn) return Fail(mrn.error().Wrap("failed to get next MRN"));
    if (!*mrn || !**mrn) return Fail("failed to get next MRN: no rows in result set");
    p.medical_record_number = ***mrn;
    if (auto sp = tx.ExecScript(a.ctx, "SAVEPOINT patient_row"); !sp)
      return Fail(sp.error().Wrap("failed to create patient"));
    db::Args args;
    std::string sql = "INSERT INTO patients " + db::InsertList(args, p, kInsert) + " RETURNING created_at, updated_at";
    auto row = tx.SelectInto(a.ctx, p, sql, args);
    if (row || db::IsUniqueViolation(row.error()) || db::IsConflict(row.error()) ||
        !tx.ExecScript(a.ctx, "ROLLBACK TO SAVEPOINT patient_row"))
      return db::Returned(row, "failed to create patient");
    refused = row.error().Wrap("failed to create patient");
    return {};
  });
  if (refused) return Fail(std::move(*refused));
  if (!done) return Fail(done.error());
  return {};
}

Expected<std::optional<Patient>> PatientRepository::UpdatePatient(const platform::Actor& a, const platform::Uuid& id,
                                                                  const std::function<void(Patient&)>& change) const {
  std::optional<Patient> out;
  auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    // The row's lock holds off a simultaneous edit (or deletion) until this
    // one has ended; the change is then applied to what it stored.
    auto locked = [&](db::Tx& q) -> Expected<std::optional<Patient>> {
      auto rows = q.Query(a.ctx,
                          "SELECT " + db::Columns<Patient>() + ", password_hash FROM patients WHERE id = $1 AND " +
                              LivingPatientOfCentre("", "$2") + " FOR UPDATE",
                          id, a.puskesmas_id);
      if (!rows) return Fail(rows.error().Wrap("failed to find patient"));
      auto found = Wrapped(db::ReadOne<Patient>(*rows), "failed to find patient");
      if (found && *found) (*found)->password_hash = (*rows)[0].Get<std::optional<std::string>>("password_hash");
      return found;
    };
    auto stored = db::LockedUpdate<Patient>(
        tx, a.ctx, locked,
        [&](Patient& p) {
          change(p);
          p.updated_by = a.user_id;
        },
        [&](db::Args& args, const Patient& p) {
          return "UPDATE patients SET " + db::Assignments(args, p, kUpdate) + " WHERE id = " + args.Add(p.id) +
                 " AND " + LivingPatientOfCentre("", args.Add(a.puskesmas_id)) + " RETURNING updated_at";
        },
        "failed to update patient");
    if (!stored) return Fail(stored.error());
    out = std::move(*stored);
    return {};
  });
  if (!done) return Fail(done.error());
  return out;
}

Expected<bool> PatientRepository::DeletePatient(const platform::Actor& a, const platform::Uuid& id) const {
  // The row's exclusive lock waits for the writes under the patient's visits
  // that hold it (visit::HoldVisit, by a key-share lock, which the update's
  // own lock would not wait for), and every later one waits for the deletion
  // and then finds the patient gone. The deletion's time is taken once the
  // row is held: each record stored under the patient before it has an
  // earlier creation time.
  static const std::string sql =
      "WITH held AS (SELECT id FROM patients WHERE id = $1 AND " + LivingPatientOfCentre("", "$2") +
      " FOR UPDATE) UPDATE patients p SET deleted_at = clock_timestamp(), updated_by = $3 FROM held"
      " WHERE p.id = held.id";
  auto n = pool_->Exec(a.ctx, sql, id, a.puskesmas_id, a.user_id);
  if (!n) return Fail(n.error().Wrap("failed to delete patient"));
  return *n > 0;
}

Expected<PatientRepository::HeldNumbers> PatientRepository::HeldNumbersOf(
    const platform::Scope& s, const std::vector<std::string>& niks,
    const std::vector<std::string>& bpjs_numbers) const {
  HeldNumbers held;
  if (niks.empty() && bpjs_numbers.empty()) return held;
  // The numbers the keys uq_patients_puskesmas_nik and
  // uq_patients_puskesmas_bpjs hold (a living patient's, not empty).
  static const std::string sql =
      "SELECT true AS nik, nik AS number FROM patients WHERE nik = ANY($2) AND " + LivingPatientOfCentre("", "$1") +
      " AND nik IS NOT NULL AND nik <> '' UNION ALL SELECT false, bpjs_number FROM patients WHERE bpjs_number = "
      "ANY($3) AND " +
      LivingPatientOfCentre("", "$1") + " AND bpjs_number IS NOT NULL AND bpjs_number <> ''";
  auto rows = pool_->Query(s.ctx, sql, s.puskesmas_id, niks, bpjs_numbers);
  if (!rows) return Fail(rows.error().Wrap("failed to check numbers"));
  for (size_t i = 0; i < rows->size(); ++i) {
    auto number = (*rows)[i].Get<std::string>("number");
    ((*rows)[i].Get<bool>("nik") ? held.niks : held.bpjs_numbers).push_back(std::move(number));
  }
  return held;
}

Expected<void> PatientRepository::CreatePatients(const platform::Actor& a, std::vector<Patient>& rows) const {
  if (rows.empty()) return {};
  return pool_->InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    auto numbers = tx.Query(a.ctx, "SELECT mrn FROM get_next_mrns($1, $2) ORDER BY n", a.puskesmas_id,
                            static_cast<int64_t>(rows.size()));
    if (!numbers) return Fail(numbers.error().Wrap("failed to get next MRN"));
    if (numbers->size() != rows.size()) return Fail("failed to get next MRN: too few numbers drawn");

    // The rows as one JSON array of objects, each column's value in the text
    // a statement parameter would carry (null for NULL), read back by the
    // columns' own input functions.
    static const std::vector<std::string> names = db::ColumnNames(kInsert);
    std::string json = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
      Patient& p = rows[i];
      if (p.id.IsNil()) p.id = platform::Uuid::New();
      p.puskesmas_id = a.puskesmas_id;
      p.created_by = a.user_id;
      p.medical_record_number = (*numbers)[i].Get<std::string>("mrn");
      db::Args values;
      (void)db::InsertList(values, p, kInsert);
      if (values.size() != names.size()) return Fail("failed to create patients: columns and values differ");
      if (i > 0) json.push_back(',');
      json.push_back('{');
      for (size_t c = 0; c < names.size(); ++c) {
        if (c > 0) json.push_back(',');
        platform::json::AppendString(json, names[c]);
        json.push_back(':');
        if (const auto& v = values.Items()[c]) {
          platform::json::AppendString(json, *v);
        } else {
          json += "null";
        }
      }
      json.push_back('}');
    }
    json.push_back(']');

    // One statement in the file's order, so the triggers run once; the
    // creation times rise by a microsecond from row to row, which keeps the
    // list's newest-first order that of the file, as one insert after the
    // other would.
    static const std::string sql =
        "INSERT INTO patients (" + db::Columns(kInsert) + ", created_at, updated_at) SELECT " +
        db::Columns(kInsert, "r") +
        ", b.at + (r.ordinality - 1) * interval '1 microsecond', b.at + (r.ordinality - 1) * "
        "interval '1 microsecond' FROM json_populate_recordset(NULL::patients, $1::json) "
        "WITH ORDINALITY AS r, (SELECT clock_timestamp() AS at) b ORDER BY r.ordinality "
        "RETURNING created_at, updated_at";
    auto stored = tx.Query(a.ctx, sql, json);
    if (!stored) return Fail(stored.error().Wrap("failed to create patients"));
    if (stored->size() != rows.size()) return Fail("failed to create patients: not every row returned");
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].created_at = (*stored)[i].Get<platform::Time>("created_at");
      rows[i].updated_at = (*stored)[i].Get<platform::Time>("updated_at");
    }
    return {};
  });
}

}  // namespace area::patient
