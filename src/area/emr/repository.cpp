#include "area/emr/repository.hpp"

#include <functional>
#include <string>

#include "area/patient/face.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::emr {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Wrapped;

namespace {

constexpr auto kRecordAll = db::AllColumns<MedicalRecord>();
constexpr auto kRecordEditable = db::ColumnsOnly<MedicalRecord>(
    {"doctor_id", "subjective", "objective", "assessment", "plan", "physical_examination", "lab_notes",
     "radiology_notes", "other_notes", "status", "updated_by"});
constexpr auto kVitalInsert = db::ColumnsExcept<VitalSign>({"recorded_at"});
constexpr auto kDiagnosisInsert = db::ColumnsExcept<Diagnosis>({"created_at"});
constexpr auto kPrescriptionInsert = db::ColumnsExcept<Prescription>({"created_at", "updated_at", "updated_by"});
constexpr auto kItemInsert = db::ColumnsExcept<PrescriptionItem>({"created_at"});
// A prescription is the centre's when its visit is, and is seen with a living patient.
const std::string kPrescriptionOfCentre =
    " FROM prescriptions p JOIN visits v ON v.id = p.visit_id"
    " JOIN patients pat ON pat.id = v.patient_id AND " +
    patient::LivingPatient("pat");
constexpr auto kCertificateInsert = db::ColumnsExcept<MedicalCertificate>({"created_at", "updated_at", "updated_by"});
constexpr auto kProcedureInsert = db::ColumnsExcept<Procedure>({"created_at"});

// A record is the centre's when its visit is.
constexpr const char* kRecordOfCentre = " FROM medical_records mr JOIN visits v ON v.id = mr.visit_id";

}  // namespace

std::optional<double> BodyMassIndex(const std::optional<double>& height_cm, const std::optional<double>& weight_kg) {
  if (!height_cm || !weight_kg || !(*height_cm > 0)) return std::nullopt;
  const double h = *height_cm / 100;
  return *weight_kg / (h * h);
}

EMRRepository::EMRRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

std::shared_ptr<const MedicalRecords> NewMedicalRecords(std::shared_ptr<db::Pool> pool) {
  return std::make_shared<const EMRRepository>(std::move(pool));
}

Expected<std::optional<MedicalRecord>> EMRRepository::FindMedicalRecordByID(const platform::Scope& s,
                                                                            const platform::Uuid& id) const {
  return FindMedicalRecord(*pool_, s, id);
}

Expected<std::optional<MedicalRecord>> EMRRepository::FindMedicalRecord(const db::Querier& q, const platform::Scope& s,
                                                                        const platform::Uuid& id) {
  std::string sql =
      "SELECT " + db::Columns(kRecordAll, "mr") + kRecordOfCentre + " WHERE mr.id = $1 AND v.puskesmas_id = $2";
  return Wrapped(q.SelectOne<MedicalRecord>(s.ctx, sql, id, s.puskesmas_id), "failed to find medical record");
}

Expected<std::optional<MedicalRecord>> EMRRepository::FindMedicalRecordByVisitID(const platform::Scope& s,
                                                                                 const platform::Uuid& visit_id) const {
  std::string sql =
      "SELECT " + db::Columns(kRecordAll, "mr") + kRecordOfCentre + " WHERE mr.visit_id = $1 AND v.puskesmas_id = $2";
  return Wrapped(pool_->SelectOne<MedicalRecord>(s.ctx, sql, visit_id, s.puskesmas_id),
                 "failed to find medical record");
}

Expected<void> EMRRepository::SaveMedicalRecordForVisit(const db::Querier& q, const platform::Actor& a,
                                                        MedicalRecord& rec) {
  if (rec.id.IsNil()) rec.id = platform::Uuid::New();
  // $1 id, $2 visit, $3 doctor, $4..$11 the texts, $12 status ("" keeps the
  // stored one; a new record is a draft), $13 the actor. The unique visit
  // key turns a simultaneous first save into the replace.
  std::string sql =
      "INSERT INTO medical_records AS mr (id, visit_id, doctor_id, subjective, objective, assessment, plan,"
      " physical_examination, lab_notes, radiology_notes, other_notes, status, created_by)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, COALESCE(NULLIF($12::text, ''), 'draft'), $13)"
      " ON CONFLICT (visit_id) DO UPDATE SET doctor_id = EXCLUDED.doctor_id, subjective = EXCLUDED.subjective,"
      " objective = EXCLUDED.objective, assessment = EXCLUDED.assessment, plan = EXCLUDED.plan,"
      " physical_examination = EXCLUDED.physical_examination, lab_notes = EXCLUDED.lab_notes,"
      " radiology_notes = EXCLUDED.radiology_notes, other_notes = EXCLUDED.other_notes,"
      " status = COALESCE(NULLIF($12::text, ''), mr.status), updated_by = $13, updated_at = NOW()"
      " RETURNING " +
      db::Columns(kRecordAll);
  db::Args args;
  args.Append(rec.id);
  args.Append(rec.visit_id);
  args.Append(rec.doctor_id);
  args.Append(rec.subjective);
  args.Append(rec.objective);
  args.Append(rec.assessment);
  args.Append(rec.plan);
  args.Append(rec.physical_examination);
  args.Append(rec.lab_notes);
  args.Append(rec.radiology_notes);
  args.Append(rec.other_notes);
  args.Append(rec.status);
  args.Append(a.user_id);
  if (auto saved = db::WriteReturning(q, a.ctx, rec, "failed to save medical record", sql, args); !saved) return saved;
  return {};
}

Expected<std::optional<MedicalRecord>> EMRRepository::UpdateMedicalRecord(
    db::Tx& tx, const platform::Actor& a, const platform::Uuid& id,
    const std::function<Expected<void>(db::Tx&, MedicalRecord&)>& change) {
  // The row's lock holds off a simultaneous edit or signature until this
  // one has ended; the change is then applied to what it stored.
  return db::LockedUpdate<MedicalRecord>(
      tx, a.ctx,
      {"failed to find medical record",
       "SELECT " + db::Columns(kRecordAll, "mr") + kRecordOfCentre +
           " WHERE mr.id = $1 AND v.puskesmas_id = $2 FOR UPDATE OF mr",
       id, a.puskesmas_id},
      [&](db::Tx& q, MedicalRecord& rec) -> Expected<void> {
        if (auto ok = change(q, rec); !ok) return ok;
        rec.updated_by = a.user_id;
        return {};
      },
      [&](db::Args& args, const MedicalRecord& rec) {
        return "UPDATE medical_records mr SET " + db::Assignments(args, rec, kRecordEditable) +
               ", updated_at = NOW() WHERE mr.id = " + args.Add(rec.id) + " RETURNING mr.updated_at";
      },
      "failed to update medical record");
}

Expected<bool> EMRRepository::SignMedicalRecord(const db::Querier& q, const platform::Actor& a,
                                                const platform::Uuid& id) {
  auto n = q.Exec(a.ctx,
                  "UPDATE medical_records mr SET status = 'signed', signed_at = NOW(), signed_by = $3,"
                  " updated_at = NOW() FROM visits v WHERE v.id = mr.visit_id AND mr.id = $1"
                  " AND v.puskesmas_id = $2 AND mr.status <> 'signed'",
                  id, a.puskesmas_id, a.user_id);
  if (!n) return Fail(n.error().Wrap("failed to sign medical record"));
  return *n > 0;
}

Expected<std::vector<VitalSign>> EMRRepository::GetVitalSignsByVisitID(const platform::Scope& s,
                                                                       const platform::Uuid& visit_id) const {
  return GetVitalSignsByVisitID(*pool_, s, visit_id);
}

Expected<std::vector<VitalSign>> EMRRepository::GetVitalSignsByVisitID(const db::Querier& q, const platform::Scope& s,
                                                                       const platform::Uuid& visit_id) {
  std::string sql = "SELECT " + db::Columns(db::AllColumns<VitalSign>(), "vs") +
                    " FROM vital_signs vs JOIN visits v ON v.id = vs.visit_id"
                    " WHERE vs.visit_id = $1 AND v.puskesmas_id = $2 ORDER BY vs.recorded_at DESC";
  return Wrapped(q.Select<VitalSign>(s.ctx, sql, visit_id, s.puskesmas_id), "failed to get vital signs");
}

Expected<void> EMRRepository::CreateVitalSign(const db::Querier& q, const platform::Actor& a, VitalSign& v) {
  if (v.id.IsNil()) v.id = platform::Uuid::New();
  v.bmi = BodyMassIndex(v.height.value, v.weight.value);
  v.recorded_by = a.user_id;
  db::Args args;
  std::string sql = "INSERT INTO vital_signs " + db::InsertList(args, v, kVitalInsert) + " RETURNING recorded_at";
  if (auto r = db::WriteReturning(q, a.ctx, v, "failed to create vital sign", sql, args); !r) return r;
  return {};
}

Expected<std::vector<Diagnosis>> EMRRepository::GetDiagnosesByMedicalRecordID(const platform::Scope& s,
                                                                              const platform::Uuid& id) const {
  return GetDiagnosesByMedicalRecordID(*pool_, s, id);
}

Expected<std::vector<Diagnosis>> EMRRepository::GetDiagnosesByMedicalRecordID(const db::Querier& q,
                                                                              const platform::Scope& s,
                                                                              const platform::Uuid& id) {
  std::string sql = "SELECT " + db::Columns(db::AllColumns<Diagnosis>(), "d") +
                    " FROM diagnoses d JOIN medical_records mr ON mr.id = d.medical_record_id"
                    " JOIN visits v ON v.id = mr.visit_id"
                    " WHERE d.medical_record_id = $1 AND v.puskesmas_id = $2"
                    " ORDER BY d.diagnosis_type ASC, d.created_at ASC";
  return Wrapped(q.Select<Diagnosis>(s.ctx, sql, id, s.puskesmas_id), "failed to get diagnoses");
}

Expected<void> EMRRepository::CreateDiagnosis(const db::Querier& q, const platform::Actor& a, Diagnosis& d) {
  if (d.id.IsNil()) d.id = platform::Uuid::New();
  if (d.diagnosis_type.empty()) d.diagnosis_type = DiagnosisTypePrimary;
  d.created_by = a.user_id;
  db::Args args;
  std::string sql = "INSERT INTO diagnoses " + db::InsertList(args, d, kDiagnosisInsert) + " RETURNING created_at";
  if (auto r = db::WriteReturning(q, a.ctx, d, "failed to create diagnosis", sql, args); !r) return r;
  return {};
}

Expected<bool> EMRRepository::DeleteDiagnosis(const platform::Scope& s, const platform::Uuid& id) const {
  auto n = pool_->Exec(s.ctx,
                       "DELETE FROM diagnoses d USING medical_records mr, visits v"
                       " WHERE d.id = $1 AND mr.id = d.medical_record_id AND v.id = mr.visit_id"
                       " AND v.puskesmas_id = $2",
                       id, s.puskesmas_id);
  if (!n) return Fail(n.error().Wrap("failed to delete diagnosis"));
  return *n > 0;
}

Expected<std::vector<Procedure>> EMRRepository::GetProceduresByMedicalRecordID(const platform::Scope& s,
                                                                               const platform::Uuid& id) const {
  std::string sql = "SELECT " + db::Columns(db::AllColumns<Procedure>(), "p") +
                    " FROM procedures p JOIN medical_records mr ON mr.id = p.medical_record_id"
                    " JOIN visits v ON v.id = mr.visit_id"
                    " WHERE p.medical_record_id = $1 AND v.puskesmas_id = $2 ORDER BY p.created_at ASC";
  return Wrapped(pool_->Select<Procedure>(s.ctx, sql, id, s.puskesmas_id), "failed to get procedures");
}

Expected<void> EMRRepository::CreateProcedure(const db::Querier& q, const platform::Actor& a, Procedure& p) {
  if (p.id.IsNil()) p.id = platform::Uuid::New();
  p.created_by = a.user_id;
  db::Args args;
  std::string sql = "INSERT INTO procedures " + db::InsertList(args, p, kProcedureInsert) + " RETURNING created_at";
  if (auto r = db::WriteReturning(q, a.ctx, p, "failed to create procedure", sql, args); !r) return r;
  return {};
}

Expected<bool> EMRRepository::DeleteProcedure(const platform::Scope& s, const platform::Uuid& id) const {
  auto n = pool_->Exec(s.ctx,
                       "DELETE FROM procedures p USING medical_records mr, visits v"
                       " WHERE p.id = $1 AND mr.id = p.medical_record_id AND v.id = mr.visit_id"
                       " AND v.puskesmas_id = $2",
                       id, s.puskesmas_id);
  if (!n) return Fail(n.error().Wrap("failed to delete procedure"));
  return *n > 0;
}

Expected<std::string> EMRRepository::NextPrescriptionNumber(const platform::Scope& s,
                                                            const platform::Date& date) const {
  auto n = pool_->SelectOne<std::optional<std::string>>(s.ctx, "SELECT get_next_prescription_number($1, $2)",
                                                        s.puskesmas_id, date);
  if (!n) return Fail(n.error().Wrap("failed to get prescription number"));
  if (!*n || !**n) return Fail("failed to get prescription number: no rows in result set");
  return ***n;
}

Expected<void> EMRRepository::CreatePrescription(db::Tx& tx, const platform::Actor& a, PrescriptionWithItems& p) {
  auto& rx = p.prescription;
  if (rx.id.IsNil()) rx.id = platform::Uuid::New();
  rx.created_by = a.user_id;
  db::Args args;
  std::string sql = "INSERT INTO prescriptions " + db::InsertList(args, rx, kPrescriptionInsert) +
                    " RETURNING created_at, updated_at";
  if (auto created = db::WriteReturning(tx, a.ctx, rx, "failed to create prescription", sql, args); !created)
    return created;
  int position = 0;
  for (auto& item : p.items) {
    item.prescription_id = rx.id;
    if (item.id.IsNil()) item.id = platform::Uuid::New();
    item.sort_order = ++position;
    db::Args item_args;
    auto n =
        tx.Exec(a.ctx, "INSERT INTO prescription_items " + db::InsertList(item_args, item, kItemInsert), item_args);
    if (!n) return Fail(n.error().Wrap("failed to create prescription item"));
  }
  return {};
}

Expected<std::vector<PrescriptionWithItems>> EMRRepository::WithItems(const db::Querier& q,
                                                                      const platform::Context& ctx,
                                                                      std::vector<Prescription> rows) {
  std::vector<PrescriptionWithItems> out;
  out.reserve(rows.size());
  for (auto& rx : rows) {
    auto items =
        q.Select<PrescriptionItem>(ctx,
                                   "SELECT " + db::Columns(db::AllColumns<PrescriptionItem>()) +
                                       " FROM prescription_items WHERE prescription_id = $1 ORDER BY sort_order ASC",
                                   rx.id);
    if (!items) return Fail(items.error().Wrap("failed to get prescription items"));
    out.push_back({std::move(rx), std::move(*items)});
  }
  return out;
}

Expected<std::optional<PrescriptionWithItems>> EMRRepository::GetPrescriptionByID(const platform::Scope& s,
                                                                                  const platform::Uuid& id) const {
  auto rx = pool_->SelectOne<Prescription>(s.ctx,
                                           "SELECT " + db::Columns(db::AllColumns<Prescription>(), "p") +
                                               kPrescriptionOfCentre + " WHERE p.id = $1 AND v.puskesmas_id = $2",
                                           id, s.puskesmas_id);
  if (!rx) return Fail(rx.error().Wrap("failed to get prescription"));
  if (!*rx) return std::optional<PrescriptionWithItems>();
  std::vector<Prescription> one;
  one.push_back(std::move(**rx));
  auto full = WithItems(*pool_, s.ctx, std::move(one));
  if (!full) return Fail(full.error());
  return std::optional<PrescriptionWithItems>(std::move(full->front()));
}

Expected<bool> EMRRepository::UpdatePrescriptionStatus(const platform::Scope& s, const platform::Uuid& id,
                                                       const std::string& status) const {
  auto n = pool_->Exec(s.ctx,
                       "UPDATE prescriptions p SET status = $3, updated_at = NOW() FROM visits v"
                       " WHERE v.id = p.visit_id AND p.id = $1 AND v.puskesmas_id = $2",
                       id, s.puskesmas_id, status);
  if (!n) return Fail(n.error().Wrap("failed to update prescription status"));
  return *n > 0;
}

Expected<std::vector<PrescriptionWithItems>> EMRRepository::GetPrescriptionsByVisitID(
    const platform::Scope& s, const platform::Uuid& visit_id) const {
  return GetPrescriptionsByVisitID(*pool_, s, visit_id);
}

Expected<std::vector<PrescriptionWithItems>> EMRRepository::GetPrescriptionsByVisitID(const db::Querier& q,
                                                                                      const platform::Scope& s,
                                                                                      const platform::Uuid& visit_id) {
  auto rows =
      q.Select<Prescription>(s.ctx,
                             "SELECT " + db::Columns(db::AllColumns<Prescription>(), "p") + kPrescriptionOfCentre +
                                 " WHERE p.visit_id = $1 AND v.puskesmas_id = $2 ORDER BY p.created_at ASC",
                             visit_id, s.puskesmas_id);
  if (!rows) return Fail(rows.error().Wrap("failed to get prescriptions"));
  return WithItems(q, s.ctx, std::move(*rows));
}

Expected<std::vector<PrescriptionWithItems>> EMRRepository::ListPrescriptions(
    const platform::Scope& s, const std::string& status, const std::optional<platform::Date>& date) const {
  db::Args args;
  std::string sql = "SELECT " + db::Columns(db::AllColumns<Prescription>(), "p") + kPrescriptionOfCentre +
                    " WHERE v.puskesmas_id = " + args.Add(s.puskesmas_id);
  if (!status.empty()) sql += " AND p.status = " + args.Add(status);
  if (date) sql += " AND local_day(p.created_at) = " + args.Add(*date) + "::date";
  sql += " ORDER BY p.created_at DESC";
  auto rows = pool_->Select<Prescription>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list prescriptions"));
  return WithItems(*pool_, s.ctx, std::move(*rows));
}

Expected<void> EMRRepository::CreateMedicalCertificate(const db::Querier& q, const platform::Actor& a,
                                                       MedicalCertificate& c) {
  if (c.id.IsNil()) c.id = platform::Uuid::New();
  c.puskesmas_id = a.puskesmas_id;
  c.created_by = a.user_id;
  db::Args args;
  std::string sql = "INSERT INTO medical_certificates " + db::InsertList(args, c, kCertificateInsert) +
                    " RETURNING created_at, updated_at";
  if (auto r = db::WriteReturning(q, a.ctx, c, "failed to create medical certificate", sql, args); !r) return r;
  return {};
}

Expected<std::vector<MedicalCertificate>> EMRRepository::GetMedicalCertificatesByVisitID(
    const platform::Scope& s, const platform::Uuid& visit_id) const {
  std::string sql = "SELECT " + db::Columns(db::AllColumns<MedicalCertificate>()) +
                    " FROM medical_certificates WHERE visit_id = $1 AND puskesmas_id = $2 ORDER BY created_at DESC";
  return Wrapped(pool_->Select<MedicalCertificate>(s.ctx, sql, visit_id, s.puskesmas_id),
                 "failed to get medical certificates");
}

Expected<bool> EMRRepository::DeleteMedicalCertificate(const platform::Scope& s, const platform::Uuid& id) const {
  auto n =
      pool_->Exec(s.ctx, "DELETE FROM medical_certificates WHERE id = $1 AND puskesmas_id = $2", id, s.puskesmas_id);
  if (!n) return Fail(n.error().Wrap("failed to delete medical certificate"));
  return *n > 0;
}

}  // namespace area::emr
