/*
 * Stores and reads patients, visits and the daily queue with hand-written SQL over one shared
 * pool. List methods gather conditions and arguments side by side, then turn the rows into records
 * through column plans; joined tables are told apart by column prefixes. Inserts and record
 * updates write database-made values such as times back into the caller's record. The visit and
 * queue inserts are free functions over a querier, so they run on the pool directly or inside one
 * transaction. Single-record lookups report a missing row as an empty value, while updates and the
 * delete report it as an error.
 */
#include "repository/patient_repository.hpp"

#include <boost/mp11/algorithm.hpp>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/db.hpp"

namespace repository {

namespace db = platform::db;

namespace {

// The text the database client gives for a statement that returned no row.
constexpr const char* kNoRows = "no rows in result set";

// Every register column but the six portal ones, in table order.
constexpr const char* kPatientListColumns =
    "id, puskesmas_id, medical_record_number, bpjs_number, bpjs_fktp_code, bpjs_fktp_name, nik, full_name, "
    "birth_place, birth_date, gender, blood_type, rhesus, phone, phone_alt, email, address, rt, rw, village_code, "
    "district_code, regency_code, province_code, postal_code, emergency_contact_name, emergency_contact_phone, "
    "emergency_contact_relation, marital_status, education_level, employment_status, religion, ethnicity, "
    "insurance_type, insurance_number, insurance_name, mother_name, father_name, spouse_name, is_active, "
    "is_deceased, deceased_at, deleted_at, created_at, updated_at, created_by, updated_by";

// Every column.
constexpr const char* kPatientAllColumns =
    "id, puskesmas_id, medical_record_number, bpjs_number, bpjs_fktp_code, bpjs_fktp_name, nik, full_name, "
    "birth_place, birth_date, gender, blood_type, rhesus, phone, phone_alt, email, address, rt, rw, village_code, "
    "district_code, regency_code, province_code, postal_code, emergency_contact_name, emergency_contact_phone, "
    "emergency_contact_relation, marital_status, education_level, employment_status, religion, ethnicity, "
    "insurance_type, insurance_number, insurance_name, mother_name, father_name, spouse_name, username, "
    "password_hash, email_verified, phone_verified, portal_enabled, last_login_at, is_active, is_deceased, "
    "deceased_at, deleted_at, created_at, updated_at, created_by, updated_by";

// The 32 columns of a visit.
constexpr const char* kVisitAllColumns =
    "v.id, v.puskesmas_id, v.patient_id, v.poli_id, v.visit_number, v.visit_date, v.visit_type, v.visit_status, "
    "v.queue_number, v.estimated_time, v.called_at, v.served_at, v.completed_at, v.bpjs_referral_number, "
    "v.bpjs_referral_date, v.bpjs_referral_fkrtl_code, v.bpjs_referral_fkrtl_name, v.doctor_id, "
    "v.chief_complaint, v.payment_status, v.total_amount, v.paid_amount, v.notes, v.outcome_status, "
    "v.outcome_notes, v.outcome_at, v.final_diagnosis_id, v.final_diagnosis_notes, v.created_at, v.updated_at, "
    "v.created_by, v.updated_by";

// The visit columns of the list: all but the outcome and the final diagnosis.
constexpr const char* kVisitListColumns =
    "v.id, v.puskesmas_id, v.patient_id, v.poli_id, v.visit_number, v.visit_date, v.visit_type, v.visit_status, "
    "v.queue_number, v.estimated_time, v.called_at, v.served_at, v.completed_at, v.bpjs_referral_number, "
    "v.bpjs_referral_date, v.bpjs_referral_fkrtl_code, v.bpjs_referral_fkrtl_name, v.doctor_id, "
    "v.chief_complaint, v.payment_status, v.total_amount, v.paid_amount, v.notes, v.created_at, v.updated_at, "
    "v.created_by, v.updated_by";

// The pl_ aliases are what PlanPrefixed looks up for model::Poli. The statements that use this
// text must join polis under the alias pl.
constexpr const char* kPoliJoinColumns =
    "pl.id AS pl_id, pl.code AS pl_code, pl.name AS pl_name, pl.room_number AS pl_room_number";

// Accepted sort keys and the columns they select.
struct SortKey {
  std::string_view key;
  std::string_view column;
};
// These columns are bare because the patient list reads from a single table. A new sort key needs
// a row here, otherwise SortColumn answers with the fallback.
constexpr SortKey kPatientSort[] = {{"full_name", "full_name"},
                                    {"medical_record_number", "medical_record_number"},
                                    {"birth_date", "birth_date"},
                                    {"created_at", "created_at"}};
// The columns carry the v alias because the list joins patients, which also has created_at; a bare
// name would be ambiguous there.
constexpr SortKey kVisitSort[] = {{"visit_date", "v.visit_date"},
                                  {"visit_number", "v.visit_number"},
                                  {"visit_status", "v.visit_status"},
                                  {"created_at", "v.created_at"}};

// Column names cannot be bound as statement arguments, so the requested sort is only compared with
// the table and its own text never reaches the SQL. The result is either a column from the table
// or the fallback. The match is exact and case-sensitive: "birth_date" is found, "Birth_Date"
// gives the fallback. The fallback is not checked, so callers pass a fixed column name.
template <size_t N>
std::string_view SortColumn(const SortKey (&keys)[N], std::string_view by, std::string_view fallback) {
  for (const auto& k : keys)
    if (k.key == by) return k.column;
  return fallback;
}

// Ascending only for "ASC" in any letter case.
std::string_view SortDirection(std::string_view order) {
  // A text of any other length cannot be "ASC", so empty input and longer words end here as
  // descending.
  if (order.size() != 3) return "DESC";
  std::string up;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for bytes outside ASCII. For example "aSc" becomes "ASC".
  for (char c : order) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // Both results are literals, so the returned view stays valid after the local string is gone.
  return up == "ASC" ? "ASC" : "DESC";
}

// A calendar-date parameter: the date of the time in its own zone.
std::optional<std::string> DateText(const std::optional<platform::Time>& t) {
  // An empty date stays empty instead of turning into some default day, so the optional date
  // columns can be written without a value.
  if (!t) return std::nullopt;
  return t->FormatDate();
}
// Lets wrapped members such as the patient's birth date use the same conversion; the wrapper is
// only peeled off here.
std::optional<std::string> DateText(const platform::OmitEmpty<std::optional<platform::Time>>& t) {
  return DateText(t.value);
}

// Column plan of a record whose columns carry a prefix in the statement
// ("pt_" + member name), for records joined into another one's row.
template <class T>
std::vector<int> PlanPrefixed(const db::Rows& rows, std::string_view prefix) {
  // The plan holds one index per member, in member order, because ScanRecord gets no names, only
  // this list. For the prefix "pt_" and the member full_name the column looked up is
  // "pt_full_name". The joined statements select only part of a patient, so lookups also happen
  // for members that have no column in the result.
  std::vector<int> cols;
  std::string name(prefix);
  boost::mp11::mp_for_each<db::detail::Members<T>>([&](auto m) {
    // Cuts the name back to the bare prefix before the next member is added. Without it the names
    // would pile up, as in "pt_idpuskesmas_id" after "pt_id".
    name.resize(prefix.size());
    name.append(m.name);
    cols.push_back(rows.ColumnIndex(name));
  });
  return cols;
}

// Reads row i into out with a column plan; false with err on text that does
// not read as its member.
template <class T>
bool ScanWith(const db::Rows& rows, size_t i, const std::vector<int>& cols, T& out, std::string& err) {
  // The plan must come from the same result as the row, since its entries are positions in that
  // result's columns.
  return db::detail::ScanRecord(rows[i], cols, out, &err);
}

// Inserts through whatever querier it gets, so CreateVisit can pass the pool and
// CreateVisitWithQueue its transaction. Only the columns known at registration are written;
// payment, outcome, diagnosis and the service times are left to the table.
platform::Expected<void> InsertVisit(const db::Querier& q, const platform::Context& ctx, model::Visit& v) {
  // A nil id is replaced in the caller's record before the insert. CreateVisitWithQueue relies on
  // this to link the queue entry, and a caller that sets its own id keeps it.
  if (v.id.IsNil()) v.id = platform::Uuid::New();
  auto row = q.QueryRow(ctx,
                        "INSERT INTO visits (id, puskesmas_id, patient_id, poli_id, visit_number, visit_date, "
                        "visit_type, visit_status, queue_number, bpjs_referral_number, bpjs_referral_date, "
                        "bpjs_referral_fkrtl_code, bpjs_referral_fkrtl_name, doctor_id, chief_complaint, notes, "
                        "created_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
                        "$17) RETURNING created_at, updated_at",
                        v.id, v.puskesmas_id, v.patient_id, v.poli_id, v.visit_number, v.visit_date.FormatDate(),
                        v.visit_type, v.visit_status, v.queue_number, v.bpjs_referral_number,
                        DateText(v.bpjs_referral_date), v.bpjs_referral_fkrtl_code, v.bpjs_referral_fkrtl_name,
                        v.doctor_id, v.chief_complaint, v.notes, v.created_by);
  // There are two levels to check: the outer value tells whether the statement ran, the inner one
  // whether it returned a row. Reading the columns is valid only after both.
  if (!row) return platform::Fail(row.error().Wrap("failed to create visit"));
  if (!*row) return platform::Fail(platform::Error(kNoRows).Wrap("failed to create visit"));
  // Positions follow the RETURNING clause: 0 is created_at and 1 is updated_at. Changing the order
  // there means changing it here.
  v.created_at = (*row)->Get<platform::Time>(0);
  v.updated_at = (*row)->Get<platform::Time>(1);
  return {};
}

// Works like InsertVisit for the queue table. The entry must already carry the id of its visit,
// because nothing here fills visit_id.
platform::Expected<void> InsertVisitQueue(const db::Querier& q, const platform::Context& ctx,
                                          model::VisitQueue& vq) {
  if (vq.id.IsNil()) vq.id = platform::Uuid::New();
  auto row = q.QueryRow(ctx,
                        "INSERT INTO visit_queues (id, puskesmas_id, visit_id, poli_id, queue_date, queue_number, "
                        "queue_status, doctor_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
                        "RETURNING registered_at, created_at",
                        vq.id, vq.puskesmas_id, vq.visit_id, vq.poli_id, vq.queue_date.FormatDate(),
                        vq.queue_number, vq.queue_status, vq.doctor_id);
  if (!row) return platform::Fail(row.error().Wrap("failed to create visit queue"));
  if (!*row) return platform::Fail(platform::Error(kNoRows).Wrap("failed to create visit queue"));
  // The registration time comes from the database through RETURNING, so a value the caller put in
  // registered_at is not written and is replaced here.
  vq.registered_at = (*row)->Get<platform::Time>(0);
  vq.created_at = (*row)->Get<platform::Time>(1);
  return {};
}

}  // namespace

PatientRepository::PatientRepository(std::shared_ptr<platform::db::Pool> db) : db_(std::move(db)) {}

std::shared_ptr<PatientRepository> NewPatientRepository(std::shared_ptr<platform::db::Pool> db) {
  return std::make_shared<PatientRepository>(std::move(db));
}

// ---------------------------------------------------------------- patients

platform::Expected<std::pair<std::vector<model::Patient>, int64_t>> PatientRepository::ListPatients(
    const platform::Context& ctx, const PatientListParams& params) const {
  // Add stores a value and gives back its placeholder, so text and arguments grow together and the
  // numbering stays right whichever filters are set. With a search and a gender, the centre is $1,
  // the search $2 and the gender $3; with the gender alone, the gender is $2.
  db::Args args;
  std::string where = " WHERE deleted_at IS NULL AND puskesmas_id = " + args.Add(params.PuskesmasID);
  if (!params.Search.empty()) {
    // The search is added once and its placeholder used five times, so one argument serves all
    // five columns. ILIKE with a percent sign on both sides matches the text anywhere and ignores
    // case: "ani" finds "Rani". The parentheses around the OR chain keep the centre and deletion
    // conditions in force for every alternative.
    std::string p = args.Add("%" + params.Search + "%");
    where += " AND (full_name ILIKE " + p + " OR medical_record_number ILIKE " + p + " OR nik ILIKE " + p +
             " OR bpjs_number ILIKE " + p + " OR phone ILIKE " + p + ")";
  }
  if (!params.Gender.empty()) where += " AND gender = " + args.Add(params.Gender);
  if (!params.Insurance.empty()) where += " AND insurance_type = " + args.Add(params.Insurance);

  // The count runs with the filters alone, before paging is added, so the total covers all
  // matching patients and not just the page. With 45 matches and a limit of 20, the caller gets 20
  // records and the total 45.
  auto count = db_->QueryRow(ctx, "SELECT COUNT(*) FROM patients" + where, args);
  if (!count) return platform::Fail(count.error().Wrap("failed to count patients"));
  int64_t total = *count ? (*count)->Get<int64_t>(0) : 0;

  // The page statement reuses the filter text, so it must start from the same arguments in the
  // same order. In the copy the numbering goes on: after three filter values the limit is $4 and
  // the offset $5.
  db::Args page = args;
  std::string sql = std::string("SELECT ") + kPatientListColumns + " FROM patients" + where + " ORDER BY " +
                    std::string(SortColumn(kPatientSort, params.SortBy, "created_at")) + " " +
                    std::string(SortDirection(params.SortOrder));
  sql += " LIMIT " + page.Add(params.Limit);
  sql += " OFFSET " + page.Add(params.Offset);
  auto rows = db_->Query(ctx, sql, page);
  if (!rows) return platform::Fail(rows.error().Wrap("failed to list patients"));
  std::vector<model::Patient> out;
  std::string err;
  // One row that cannot be read fails the whole list, so a caller does not get a shortened page
  // that looks complete.
  if (!db::detail::ScanRows(*rows, out, &err))
    return platform::Fail(platform::Error(err).Wrap("failed to scan patient"));
  return std::make_pair(std::move(out), total);
}

platform::Expected<std::optional<model::Patient>> PatientRepository::FindPatientByID(const platform::Context& ctx,
                                                                                     const platform::Uuid& id) const {
  // A patient marked as deleted is treated like one that does not exist. UpdatePatient and
  // DeletePatient carry the same condition, so the three agree on which patients can be reached.
  auto rows = db_->Query(
      ctx, std::string("SELECT ") + kPatientAllColumns + " FROM patients WHERE id = $1 AND deleted_at IS NULL", id);
  if (!rows) return platform::Fail(rows.error().Wrap("failed to find patient"));
  // A missing patient is a successful empty answer; callers must test the optional apart from the
  // error.
  if (rows->empty()) return std::optional<model::Patient>();
  model::Patient p;
  std::string err;
  if (!ScanWith(*rows, 0, db::detail::PlanColumns<model::Patient>(*rows), p, err))
    return platform::Fail(platform::Error(err).Wrap("failed to find patient"));
  // The hash is fetched by column name in its own step after the scan, as an optional because the
  // column may hold no value. ListPatients does not select it, so listed patients come without a
  // hash.
  p.password_hash = (*rows)[0].Get<std::optional<std::string>>("password_hash");
  return std::optional<model::Patient>(std::move(p));
}

// Fills the id and both times in the caller's record. The portal columns and the deceased state
// are not part of the insert, so values set for them in the record are not stored.
platform::Expected<void> PatientRepository::CreatePatient(const platform::Context& ctx, model::Patient& p) const {
  if (p.id.IsNil()) p.id = platform::Uuid::New();
  // The column list, the placeholders and the arguments must keep the same order, 40 of each. A
  // new column goes into all three at the same place; is_active is $39 and created_by $40.
  auto row = db_->QueryRow(
      ctx,
      "INSERT INTO patients (id, puskesmas_id, medical_record_number, bpjs_number, bpjs_fktp_code, bpjs_fktp_name, "
      "nik, full_name, birth_place, birth_date, gender, blood_type, rhesus, phone, phone_alt, email, address, rt, rw, "
      "village_code, district_code, regency_code, province_code, postal_code, emergency_contact_name, "
      "emergency_contact_phone, emergency_contact_relation, marital_status, education_level, employment_status, "
      "religion, ethnicity, insurance_type, insurance_number, insurance_name, mother_name, father_name, spouse_name, "
      "is_active, created_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, "
      "$18, $19, $20, $21, $22, $23, $24, $25, $26, $27, $28, $29, $30, $31, $32, $33, $34, $35, $36, $37, $38, $39, "
      "$40) RETURNING created_at, updated_at",
      p.id, p.puskesmas_id, p.medical_record_number, p.bpjs_number, p.bpjs_fktp_code, p.bpjs_fktp_name, p.nik,
      p.full_name, p.birth_place, DateText(p.birth_date), p.gender, p.blood_type, p.rhesus, p.phone, p.phone_alt,
      p.email, p.address, p.rt, p.rw, p.village_code, p.district_code, p.regency_code, p.province_code,
      p.postal_code, p.emergency_contact_name, p.emergency_contact_phone, p.emergency_contact_relation,
      p.marital_status, p.education_level, p.employment_status, p.religion, p.ethnicity, p.insurance_type,
      p.insurance_number, p.insurance_name, p.mother_name, p.father_name, p.spouse_name, p.is_active, p.created_by);
  // On failure the record may already have a new id, so an id alone does not show that the patient
  // was stored.
  if (!row) return platform::Fail(row.error().Wrap("failed to create patient"));
  if (!*row) return platform::Fail(platform::Error(kNoRows).Wrap("failed to create patient"));
  p.created_at = (*row)->Get<platform::Time>(0);
  p.updated_at = (*row)->Get<platform::Time>(1);
  return {};
}

// Overwrites all the listed columns with what the record holds, so callers should start from a
// fully loaded patient; a field left empty replaces the stored value. The centre and the medical
// record number are not in the SET list and stay as they are, whatever the record says.
platform::Expected<void> PatientRepository::UpdatePatient(const platform::Context& ctx, model::Patient& p) const {
  // The id takes $1 for the WHERE clause, so the SET columns start at $2, and the last one,
  // updated_by, is $38.
  auto row = db_->QueryRow(
      ctx,
      "UPDATE patients SET bpjs_number = $2, bpjs_fktp_code = $3, bpjs_fktp_name = $4, nik = $5, full_name = $6, "
      "birth_place = $7, birth_date = $8, gender = $9, blood_type = $10, rhesus = $11, phone = $12, phone_alt = $13, "
      "email = $14, address = $15, rt = $16, rw = $17, village_code = $18, district_code = $19, regency_code = $20, "
      "province_code = $21, postal_code = $22, emergency_contact_name = $23, emergency_contact_phone = $24, "
      "emergency_contact_relation = $25, marital_status = $26, education_level = $27, employment_status = $28, "
      "religion = $29, ethnicity = $30, insurance_type = $31, insurance_number = $32, insurance_name = $33, "
      "mother_name = $34, father_name = $35, spouse_name = $36, is_active = $37, updated_by = $38 "
      "WHERE id = $1 AND deleted_at IS NULL RETURNING updated_at",
      p.id, p.bpjs_number, p.bpjs_fktp_code, p.bpjs_fktp_name, p.nik, p.full_name, p.birth_place,
      DateText(p.birth_date), p.gender, p.blood_type, p.rhesus, p.phone, p.phone_alt, p.email, p.address, p.rt, p.rw,
      p.village_code, p.district_code, p.regency_code, p.province_code, p.postal_code, p.emergency_contact_name,
      p.emergency_contact_phone, p.emergency_contact_relation, p.marital_status, p.education_level,
      p.employment_status, p.religion, p.ethnicity, p.insurance_type, p.insurance_number, p.insurance_name,
      p.mother_name, p.father_name, p.spouse_name, p.is_active, p.updated_by);
  if (!row) return platform::Fail(row.error().Wrap("failed to update patient"));
  // No returned row means that the id is unknown or the patient is deleted. Unlike in
  // FindPatientByID, this is an error, since there was nothing to change.
  if (!*row) return platform::Fail(platform::Error(kNoRows).Wrap("failed to update patient"));
  p.updated_at = (*row)->Get<platform::Time>(0);
  return {};
}

platform::Expected<void> PatientRepository::DeletePatient(const platform::Context& ctx, const platform::Uuid& id,
                                                          const platform::Uuid& deleted_by) const {
  // The row stays in the table and only gets a deletion time, so visits can still refer to it. The
  // last condition keeps the first deletion's time and user: a second call changes no row.
  auto n = db_->Exec(ctx,
                     "UPDATE patients SET deleted_at = NOW(), updated_by = $2 WHERE id = $1 AND deleted_at IS NULL",
                     id, deleted_by);
  if (!n) return platform::Fail(n.error().Wrap("failed to delete patient"));
  // Zero changed rows covers both an unknown id and a patient deleted earlier; the caller cannot
  // tell the two apart.
  if (*n == 0) return platform::Fail("patient not found");
  return {};
}

platform::Expected<std::string> PatientRepository::GetNextMRN(const platform::Context& ctx,
                                                              const platform::Uuid& puskesmas_id) const {
  // The number is produced by a database function for the given centre; this method only passes it
  // on as text and does not store it with a patient.
  auto row = db_->QueryRow(ctx, "SELECT get_next_mrn($1)", puskesmas_id);
  if (!row) return platform::Fail(row.error().Wrap("failed to get next MRN"));
  // A NULL result is treated like a missing row, so an empty number is not handed out as if it
  // were valid.
  if (!*row || (*row)->IsNull(0)) return platform::Fail(platform::Error(kNoRows).Wrap("failed to get next MRN"));
  return std::string((*row)->Text(0));
}

platform::Expected<bool> PatientRepository::ExistsPatientByNIK(const platform::Context& ctx, const std::string& nik,
                                                               const platform::Uuid& puskesmas_id) const {
  // The check covers one centre and skips deleted patients, so the same nik at another centre, or
  // on a deleted record, answers false.
  auto row = db_->QueryRow(
      ctx, "SELECT EXISTS(SELECT 1 FROM patients WHERE nik = $1 AND puskesmas_id = $2 AND deleted_at IS NULL)", nik,
      puskesmas_id);
  if (!row) return platform::Fail(row.error());
  // EXISTS gives one row with true or false, so an absent patient is a plain false. The test on
  // the row comes first because reading a column needs a row.
  return *row && (*row)->Get<bool>(0);
}

platform::Expected<bool> PatientRepository::ExistsPatientByBPJS(const platform::Context& ctx,
                                                                const std::string& bpjs_number,
                                                                const platform::Uuid& puskesmas_id) const {
  // Same scope as ExistsPatientByNIK: one centre, deleted patients left out.
  auto row = db_->QueryRow(
      ctx,
      "SELECT EXISTS(SELECT 1 FROM patients WHERE bpjs_number = $1 AND puskesmas_id = $2 AND deleted_at IS NULL)",
      bpjs_number, puskesmas_id);
  if (!row) return platform::Fail(row.error());
  return *row && (*row)->Get<bool>(0);
}

// ---------------------------------------------------------------- visits

platform::Expected<std::pair<std::vector<model::Visit>, int64_t>> PatientRepository::ListVisits(
    const platform::Context& ctx, const VisitListParams& params) const {
  // Only the centre is a fixed condition. The other filters count as unset when the id is nil, the
  // time is zero or the text is empty. With a patient and a status given, the placeholders are $1
  // for the centre, $2 for the patient and $3 for the status.
  db::Args args;
  std::string where = " WHERE v.puskesmas_id = " + args.Add(params.PuskesmasID);
  if (!params.PatientID.IsNil()) where += " AND v.patient_id = " + args.Add(params.PatientID);
  if (!params.PoliID.IsNil()) where += " AND v.poli_id = " + args.Add(params.PoliID);
  if (!params.VisitDate.IsZero()) where += " AND v.visit_date = " + args.Add(params.VisitDate.FormatDate());
  if (!params.Status.empty()) where += " AND v.visit_status = " + args.Add(params.Status);
  // Both ends of the range are included, so the same day in DateFrom and DateTo selects that one
  // day. An exact VisitDate given as well is joined by AND and can only narrow the result further.
  if (!params.DateFrom.IsZero()) where += " AND v.visit_date >= " + args.Add(params.DateFrom.FormatDate());
  if (!params.DateTo.IsZero()) where += " AND v.visit_date <= " + args.Add(params.DateTo.FormatDate());

  auto count = db_->QueryRow(ctx, "SELECT COUNT(*) FROM visits v" + where, args);
  if (!count) return platform::Fail(count.error().Wrap("failed to count visits"));
  int64_t total = *count ? (*count)->Get<int64_t>(0) : 0;

  // As in ListPatients, the copy lets the paging numbers follow on from the filters: three filter
  // values make the limit $4 and the offset $5.
  db::Args page = args;
  // Several of the joined tables have columns such as id, so the visit keeps the bare names and
  // the other two get prefixes. An alias has to be the prefix plus the exact member name, or
  // PlanPrefixed will not find it. Only a short set of patient fields is selected; the full record
  // comes from FindPatientByID.
  std::string sql = std::string("SELECT ") + kVisitListColumns +
                    ", p.id AS pt_id, p.puskesmas_id AS pt_puskesmas_id, "
                    "p.medical_record_number AS pt_medical_record_number, p.bpjs_number AS pt_bpjs_number, "
                    "p.nik AS pt_nik, p.full_name AS pt_full_name, p.birth_date AS pt_birth_date, "
                    "p.gender AS pt_gender, p.phone AS pt_phone, " +
                    kPoliJoinColumns +
                    " FROM visits v JOIN patients p ON p.id = v.patient_id AND p.deleted_at IS NULL"
                    " JOIN polis pl ON pl.id = v.poli_id" +
                    where + " ORDER BY " + std::string(SortColumn(kVisitSort, params.SortBy, "v.created_at")) + " " +
                    std::string(SortDirection(params.SortOrder));
  sql += " LIMIT " + page.Add(params.Limit);
  sql += " OFFSET " + page.Add(params.Offset);
  auto rows = db_->Query(ctx, sql, page);
  if (!rows) return platform::Fail(rows.error().Wrap("failed to list visits"));

  // The column positions are the same for every row, so the three plans are made once, before the
  // loop.
  auto visit_cols = db::detail::PlanColumns<model::Visit>(*rows);
  auto patient_cols = PlanPrefixed<model::Patient>(*rows, "pt_");
  auto poli_cols = PlanPrefixed<model::Poli>(*rows, "pl_");
  std::vector<model::Visit> out;
  out.reserve(rows->size());
  std::string err;
  for (size_t i = 0; i < rows->size(); ++i) {
    // Fresh records in each round keep values of one row from showing up in the next.
    model::Visit v;
    model::Patient p;
    model::Poli pl;
    // The scans stop at the first failure, so err holds the message of the part that failed.
    if (!ScanWith(*rows, i, visit_cols, v, err) || !ScanWith(*rows, i, patient_cols, p, err) ||
        !ScanWith(*rows, i, poli_cols, pl, err))
      return platform::Fail(platform::Error(err).Wrap("failed to scan visit"));
    v.patient = std::move(p);
    v.poli = std::move(pl);
    out.push_back(std::move(v));
  }
  return std::make_pair(std::move(out), total);
}

platform::Expected<std::optional<model::Visit>> PatientRepository::FindVisitByID(const platform::Context& ctx,
                                                                                 const platform::Uuid& id) const {
  // The inner join on patients means that a visit whose patient is deleted comes back as not
  // found. The diagnosis uses a LEFT JOIN, because a visit without one must still be returned. It
  // is matched on the code, so final_diagnosis_id holds an ICD-10 code.
  auto rows = db_->Query(
      ctx,
      std::string("SELECT ") + kVisitAllColumns +
          ", p.id AS pt_id, p.puskesmas_id AS pt_puskesmas_id, p.medical_record_number AS pt_medical_record_number, "
          "p.bpjs_number AS pt_bpjs_number, p.nik AS pt_nik, p.full_name AS pt_full_name, "
          "p.birth_date AS pt_birth_date, p.gender AS pt_gender, p.phone AS pt_phone, p.address AS pt_address, " +
          kPoliJoinColumns +
          ", d.code AS dx_code, d.name AS dx_name, d.name_id AS dx_name_id"
          " FROM visits v JOIN patients p ON p.id = v.patient_id AND p.deleted_at IS NULL"
          " JOIN polis pl ON pl.id = v.poli_id"
          " LEFT JOIN icd10_codes d ON d.code = v.final_diagnosis_id"
          " WHERE v.id = $1",
      id);
  if (!rows) return platform::Fail(rows.error().Wrap("failed to find visit"));
  if (rows->empty()) return std::optional<model::Visit>();
  model::Visit v;
  model::Patient p;
  model::Poli pl;
  std::string err;
  if (!ScanWith(*rows, 0, db::detail::PlanColumns<model::Visit>(*rows), v, err) ||
      !ScanWith(*rows, 0, PlanPrefixed<model::Patient>(*rows, "pt_"), p, err) ||
      !ScanWith(*rows, 0, PlanPrefixed<model::Poli>(*rows, "pl_"), pl, err))
    return platform::Fail(platform::Error(err).Wrap("failed to find visit"));
  v.patient = std::move(p);
  v.poli = std::move(pl);
  // dx_code is the join column, so it is NULL exactly when no diagnosis matched. It is tested
  // before the scan so that final_diagnosis stays unset instead of becoming a record without
  // content.
  int dx = rows->ColumnIndex("dx_code");
  if (!(*rows)[0].IsNull(dx)) {
    model::ICD10Code code;
    if (!ScanWith(*rows, 0, PlanPrefixed<model::ICD10Code>(*rows, "dx_"), code, err))
      return platform::Fail(platform::Error(err).Wrap("failed to find visit"));
    v.final_diagnosis = std::move(code);
  }
  return std::optional<model::Visit>(std::move(v));
}

platform::Expected<void> PatientRepository::CreateVisit(const platform::Context& ctx, model::Visit& v) const {
  // Runs on the pool itself, outside any shared transaction. Use CreateVisitWithQueue when the
  // visit and its queue entry must be stored together.
  return InsertVisit(*db_, ctx, v);
}

platform::Expected<void> PatientRepository::CreateVisitQueue(const platform::Context& ctx,
                                                             model::VisitQueue& q) const {
  // The caller sets visit_id beforehand to a visit that is already stored.
  return InsertVisitQueue(*db_, ctx, q);
}

// Stores both rows or neither: the two inserts share one transaction and take effect only at
// Commit. The records are filled in along the way, so after an error they may hold ids and times
// of rows that were not kept.
platform::Expected<void> PatientRepository::CreateVisitWithQueue(const platform::Context& ctx, model::Visit& v,
                                                                 model::VisitQueue& q) const {
  auto tx = db_->Begin(ctx);
  if (!tx) return platform::Fail(tx.error().Wrap("failed to create visit"));
  // The visit goes first because its id may only be made in this step and the queue row refers to
  // it. The helpers have already added their message to the error, so it is returned unchanged.
  if (auto r = InsertVisit(*tx, ctx, v); !r) return r;
  // Replaces any visit_id the caller set, so the entry belongs to the visit just inserted.
  q.visit_id = v.id;
  if (auto r = InsertVisitQueue(*tx, ctx, q); !r) return r;
  // A failed commit is reported as a failed creation, even though both inserts went through.
  if (auto r = tx->Commit(ctx); !r) return platform::Fail(r.error().Wrap("failed to create visit"));
  return {};
}

platform::Expected<std::string> PatientRepository::GetNextVisitNumber(const platform::Context& ctx,
                                                                      const platform::Uuid& puskesmas_id,
                                                                      const platform::Time& date) const {
  // The date is passed as calendar text in the time's own zone, so near midnight the zone of the
  // value decides which day is used.
  auto row = db_->QueryRow(ctx, "SELECT get_next_visit_number($1, $2)", puskesmas_id, date.FormatDate());
  if (!row) return platform::Fail(row.error().Wrap("failed to get next visit number"));
  // NULL is refused as in GetNextMRN, so success means that the database gave a value.
  if (!*row || (*row)->IsNull(0))
    return platform::Fail(platform::Error(kNoRows).Wrap("failed to get next visit number"));
  return std::string((*row)->Text(0));
}

platform::Expected<int> PatientRepository::GetNextQueueNumber(const platform::Context& ctx,
                                                              const platform::Uuid& puskesmas_id,
                                                              const platform::Uuid& poli_id,
                                                              const platform::Time& date) const {
  // The number is asked for by centre, poli and day together; the clock time in the date has no
  // effect.
  auto row =
      db_->QueryRow(ctx, "SELECT get_next_queue_number($1, $2, $3)", puskesmas_id, poli_id, date.FormatDate());
  if (!row) return platform::Fail(row.error().Wrap("failed to get next queue number"));
  int n = 0;
  // The tests run from left to right: a row must exist before its column is looked at, and TryGet
  // then refuses a value that does not read as an int. All three cases give the same error, so the
  // starting 0 is not returned as a queue number.
  if (!*row || (*row)->IsNull(0) || !(*row)->TryGet(0, n))
    return platform::Fail(platform::Error(kNoRows).Wrap("failed to get next queue number"));
  return n;
}

platform::Expected<void> PatientRepository::UpdateVisit(const platform::Context& ctx, model::Visit& v) const {
  // Writes the listed columns as the record has them, so load the visit first and change only what
  // is needed; an outcome or completion time left empty replaces the stored one. The visit number,
  // date, queue number and payment columns are not written by this update.
  auto row = db_->QueryRow(
      ctx,
      "UPDATE visits SET poli_id = $2, doctor_id = $3, visit_type = $4, visit_status = $5, chief_complaint = $6, "
      "notes = $7, outcome_status = $8, outcome_notes = $9, outcome_at = $10, final_diagnosis_id = $11, "
      "final_diagnosis_notes = $12, completed_at = $13, updated_at = NOW(), updated_by = $14 "
      "WHERE id = $1 RETURNING updated_at",
      v.id, v.poli_id, v.doctor_id, v.visit_type, v.visit_status, v.chief_complaint, v.notes, v.outcome_status,
      v.outcome_notes, v.outcome_at, v.final_diagnosis_id, v.final_diagnosis_notes, v.completed_at, v.updated_by);
  if (!row) return platform::Fail(row.error().Wrap("failed to update visit"));
  // An unknown id returns no row and is an error here, while FindVisitByID answers it with an
  // empty value.
  if (!*row) return platform::Fail(platform::Error(kNoRows).Wrap("failed to update visit"));
  v.updated_at = (*row)->Get<platform::Time>(0);
  return {};
}

platform::Expected<void> PatientRepository::UpdateVisitStatus(const platform::Context& ctx, const platform::Uuid& id,
                                                              const std::string& status,
                                                              const std::optional<platform::Uuid>& user_id) const {
  // The shared start uses $2 and $3 and leaves $1 for the id in the WHERE clause that each branch
  // adds. A branch that also sets a time continues with $4.
  std::string sql = "UPDATE visits SET visit_status = $2, updated_by = $3";
  const platform::Time now = platform::Time::NowUTC();
  platform::Expected<int64_t> n = 0;
  // Entering this status stamps served_at, and the completed status below stamps completed_at,
  // each with the current UTC time. Repeating the same status moves its time forward to the latest
  // call.
  if (status == model::VisitStatusInProgress) {
    n = db_->Exec(ctx, sql + ", served_at = $4 WHERE id = $1", id, status, user_id, now);
  } else if (status == model::VisitStatusCompleted) {
    n = db_->Exec(ctx, sql + ", completed_at = $4 WHERE id = $1", id, status, user_id, now);
  } else {
    // Other statuses leave both times alone, so a completed visit set back to another status keeps
    // its completion time. The time argument is left out because this statement has no $4.
    n = db_->Exec(ctx, sql + " WHERE id = $1", id, status, user_id);
  }
  if (!n) return platform::Fail(n.error().Wrap("failed to update visit status"));
  // The update itself succeeds when no row matches, so the count is what reveals an unknown id.
  if (*n == 0) return platform::Fail("visit not found");
  return {};
}

// ---------------------------------------------------------------- daily queue

platform::Expected<std::vector<model::VisitQueue>> PatientRepository::ListQueue(const platform::Context& ctx,
                                                                                const platform::Uuid& puskesmas_id,
                                                                                const platform::Uuid& poli_id,
                                                                                const platform::Date& date,
                                                                                const std::string& status) const {
  // Centre, poli and day are always applied as $1 to $3; only the status is optional and becomes
  // $4. There is no paging, so the whole queue of the day is returned.
  db::Args args;
  std::string sql =
      "SELECT q.id, q.puskesmas_id, q.visit_id, q.poli_id, q.queue_date, q.queue_number, q.queue_status, "
      "q.registered_at, q.called_at, q.served_at, q.completed_at, q.doctor_id, q.created_at, "
      "v.id AS v_id, v.visit_number AS v_visit_number, v.visit_status AS v_visit_status, "
      "v.chief_complaint AS v_chief_complaint, "
      "p.id AS pt_id, p.medical_record_number AS pt_medical_record_number, p.full_name AS pt_full_name, "
      "p.birth_date AS pt_birth_date, p.gender AS pt_gender, p.phone AS pt_phone, ";
  // The text before this ends with a comma and a space, and the one after it starts with a space,
  // so the parts join into valid SQL.
  sql += kPoliJoinColumns;
  sql +=
      " FROM visit_queues q JOIN visits v ON v.id = q.visit_id"
      " JOIN patients p ON p.id = v.patient_id AND p.deleted_at IS NULL"
      " JOIN polis pl ON pl.id = q.poli_id";
  sql += " WHERE q.puskesmas_id = " + args.Add(puskesmas_id);
  sql += " AND q.poli_id = " + args.Add(poli_id);
  sql += " AND q.queue_date = " + args.Add(date.String());
  if (!status.empty()) sql += " AND q.queue_status = " + args.Add(status);
  // The lowest queue number comes first, and the returned vector keeps that order.
  sql += " ORDER BY q.queue_number ASC";

  auto rows = db_->Query(ctx, sql, args);
  if (!rows) return platform::Fail(rows.error().Wrap("failed to list queue"));
  // The bare names belong to the queue entry here, so the visit needs its own prefix: "id" is the
  // entry and "v_id" the visit. The visit part carries just its id, number, status and complaint.
  auto queue_cols = db::detail::PlanColumns<model::VisitQueue>(*rows);
  auto visit_cols = PlanPrefixed<model::Visit>(*rows, "v_");
  auto patient_cols = PlanPrefixed<model::Patient>(*rows, "pt_");
  auto poli_cols = PlanPrefixed<model::Poli>(*rows, "pl_");
  std::vector<model::VisitQueue> out;
  out.reserve(rows->size());
  std::string err;
  for (size_t i = 0; i < rows->size(); ++i) {
    model::VisitQueue q;
    model::Visit v;
    model::Patient p;
    model::Poli pl;
    if (!ScanWith(*rows, i, queue_cols, q, err) || !ScanWith(*rows, i, visit_cols, v, err) ||
        !ScanWith(*rows, i, patient_cols, p, err) || !ScanWith(*rows, i, poli_cols, pl, err))
      return platform::Fail(platform::Error(err).Wrap("failed to scan queue"));
    // The patient goes to two places, inside the visit and on the entry itself. The copy has to
    // come first: after the move below p no longer holds its data, and v must have its patient
    // before it is moved into the entry.
    v.patient = p;
    q.visit = std::move(v);
    q.patient = std::move(p);
    q.poli = std::move(pl);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace repository
