/*
 * Stores and reads dental charts in PostgreSQL, together with their teeth and the conditions and
 * restorations attached to each tooth. A chart is read in two steps: the shared select gives its
 * row with joined names and counts, and LoadTeeth then fills the teeth, which stay empty until it
 * is called. Column lists come from the described structs, so a field added there can reach the
 * SQL without a query being edited. Methods that take a transaction join the caller's work, while
 * the others use the pool. Updates of a tooth, condition or restoration match on the id alone; the
 * centre is checked by the getter that finds the row beforehand.
 */
#include "area/dental/repository.hpp"

#include <string>

#include "area/visit/face.hpp"
#include "frame/audit/audit_log.hpp"
#include "frame/audit/repository.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::dental {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Wrapped;

namespace {

// Columns that odontograms itself holds. The excluded names are produced by the joins and
// subqueries of ChartSelect, so another joined or counted field must be excluded here too, or it
// would be selected as a column of the table.
constexpr auto kChart =
    db::ColumnsExcept<Odontogram>({"patient_name", "medical_record_number", "visit_date", "doctor_name",
                                   "missing_teeth", "conditions_count", "restorations_count"});
// What a change may overwrite. Centre, patient, visit, examination date and creator are not listed
// and keep the values given at creation; updated_at is set by the statement itself.
constexpr auto kChartUpdate = db::ColumnsOnly<Odontogram>(
    {"doctor_id",     "occlusion_type", "torus_palatinus",   "torus_mandibularis", "palatum",       "diastema",
     "diastema_note", "gigi_anomali",   "gigi_anomali_note", "gigi_lainlain",      "index_dmf_d",   "index_dmf_m",
     "index_dmf_f",   "jumlah_foto",    "jenis_foto",        "jumlah_rontgen",     "jenis_rontgen", "keterangan",
     "status",        "updated_by"});
// Taking every described column works because conditions and restorations are left out of Tooth's
// description.
constexpr auto kTooth = db::AllColumns<Tooth>();
constexpr auto kCondition = db::AllColumns<ToothCondition>();
// The id and both timestamps are missing because the database supplies them and the insert reads
// them back.
constexpr auto kConditionInsert =
    db::ColumnsOnly<ToothCondition>({"tooth_id", "surface", "condition_code", "severity", "diagnosis_code",
                                     "treatment_code", "notes", "is_active", "created_by", "updated_by"});
// Surface and condition_code are not here, so a change to them in the struct is not stored;
// neither is a move to another tooth.
constexpr auto kConditionUpdate = db::ColumnsOnly<ToothCondition>(
    {"severity", "diagnosis_code", "treatment_code", "notes", "is_active", "updated_by"});
constexpr auto kRestoration = db::AllColumns<ToothRestoration>();
// Given as exclusions, so a newly described field joins the insert by itself, whereas the
// condition lists must be extended by hand.
constexpr auto kRestorationInsert = db::ColumnsExcept<ToothRestoration>({"id", "created_at", "updated_at"});
// Unlike a condition, a restoration can have its material, type and surfaces changed; its tooth
// and creator stay fixed.
constexpr auto kRestorationUpdate =
    db::ColumnsExcept<ToothRestoration>({"id", "tooth_id", "created_at", "updated_at", "created_by"});

// The chart read: its columns, the names it joins and its three counts.
std::string ChartSelect() {
  // Ends before the WHERE so that callers can add their own filter. The user is left-joined
  // because doctor_id may be null; patient and visit must exist. Counting in subqueries keeps the
  // rows from multiplying, and the casts turn bigint counts into the int fields. missing_teeth
  // includes deciduous teeth, so a fresh chart shows 20. Only completed restorations count: one
  // completed and one planned give 1, though LoadTeeth returns both.
  return "SELECT " + db::Columns(kChart, "o") +
         ", p.full_name AS patient_name, p.medical_record_number, v.visit_date, u.full_name AS doctor_name,"
         " (SELECT COUNT(*) FROM teeth t WHERE t.odontogram_id = o.id AND NOT t.present)::int AS missing_teeth,"
         " (SELECT COUNT(*) FROM tooth_conditions c JOIN teeth t ON t.id = c.tooth_id"
         "   WHERE t.odontogram_id = o.id AND c.is_active)::int AS conditions_count,"
         " (SELECT COUNT(*) FROM tooth_restorations r JOIN teeth t ON t.id = r.tooth_id"
         "   WHERE t.odontogram_id = o.id AND r.status = 'completed')::int AS restorations_count"
         " FROM odontograms o JOIN patients p ON p.id = o.patient_id JOIN visits v ON v.id = o.visit_id"
         " LEFT JOIN users u ON u.id = o.doctor_id";
}

}  // namespace

DentalRepository::DentalRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

// The where text is spliced into the SQL, so it must be a column name fixed in the code; the id
// and the centre are bound as parameters. A chart of another centre comes back empty, just like
// one that does not exist.
Expected<std::optional<Odontogram>> DentalRepository::GetOne(const platform::Scope& s, const char* where,
                                                             const platform::Uuid& id) const {
  std::string sql = ChartSelect() + " WHERE " + where + " = $1 AND o.puskesmas_id = $2";
  return Wrapped(pool_->SelectOne<Odontogram>(s.ctx, sql, id, s.puskesmas_id), "failed to get odontogram");
}

Expected<std::optional<Odontogram>> DentalRepository::GetByID(const platform::Scope& s,
                                                              const platform::Uuid& id) const {
  return GetOne(s, "o.id", id);
}

// A visit has one chart at most: the conflict clause in CreateForVisit relies on visit_id being
// unique.
Expected<std::optional<Odontogram>> DentalRepository::GetByVisitID(const platform::Scope& s,
                                                                   const platform::Uuid& visit_id) const {
  return GetOne(s, "o.visit_id", visit_id);
}

Expected<std::pair<std::vector<Odontogram>, int64_t>> DentalRepository::GetByPatientID(const platform::Scope& s,
                                                                                       const platform::Uuid& patient_id,
                                                                                       int64_t limit,
                                                                                       int64_t offset) const {
  // Repeats the inner joins of ChartSelect so that the total counts the same rows the pages can
  // show. With 25 charts, limit 10 and offset 20, the caller gets 5 rows and a total of 25.
  auto total = pool_->SelectOne<int64_t>(s.ctx,
                                         "SELECT COUNT(*) FROM odontograms o JOIN patients p ON p.id = o.patient_id"
                                         " JOIN visits v ON v.id = o.visit_id"
                                         " WHERE o.patient_id = $1 AND o.puskesmas_id = $2",
                                         patient_id, s.puskesmas_id);
  if (!total) return Fail(total.error().Wrap("failed to count odontograms"));
  // The id breaks ties between equal examination dates; without it a chart could appear on two
  // pages or on none.
  std::string sql = ChartSelect() +
                    " WHERE o.patient_id = $1 AND o.puskesmas_id = $2"
                    " ORDER BY o.examination_date DESC, o.id LIMIT $3 OFFSET $4";
  auto rows = pool_->Select<Odontogram>(s.ctx, sql, patient_id, s.puskesmas_id, limit, offset);
  if (!rows) return Fail(rows.error().Wrap("failed to get odontograms"));
  return std::pair{std::move(*rows), total->value_or(0)};
}

// Returns false only when the visit is not found, and true both for a new chart and for one that
// already existed, so calling it again is harmless.
Expected<bool> DentalRepository::CreateForVisit(const platform::Scope& s, const platform::Uuid& visit_id) const {
  bool found = false;
  auto r = pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    // Reset on entry so that the result reflects the latest run of this body, should it run more
    // than once.
    found = false;
    // A new chart names a living patient: the visit's is held until it is stored.
    auto visit = visit::HoldVisit(tx, s, visit_id);
    if (!visit) return Fail(visit.error());
    if (!*visit) return {};
    found = true;
    // Centre and patient are copied from the visit row, so the chart cannot disagree with its
    // visit. On a conflict nothing is returned, which is how a repeated call avoids adding a
    // second set of teeth.
    auto chart = tx.QueryRow(s.ctx,
                             "INSERT INTO odontograms (puskesmas_id, patient_id, visit_id, examination_date, status)"
                             " SELECT puskesmas_id, patient_id, id, NOW(), 'active' FROM visits WHERE id = $1"
                             " ON CONFLICT (visit_id) DO NOTHING RETURNING id",
                             visit_id);
    if (!chart) return Fail(chart.error().Wrap("failed to create odontogram"));
    if (!*chart) return {};  // the visit has its chart already
    std::vector<std::string> numbers = GetAllPermanentTeeth();
    for (auto& n : GetAllDeciduousTeeth()) numbers.push_back(std::move(n));
    // The comparisons are between texts: "48" sorts before "5", and "51" after it. Permanent teeth
    // therefore start present and erupted, deciduous ones absent and unerupted. Sharing the
    // chart's transaction means no reader sees a chart without its teeth.
    auto teeth = tx.Exec(s.ctx,
                         "INSERT INTO teeth (odontogram_id, tooth_number, is_deciduous, present, erupted)"
                         " SELECT $1, n, n >= '5', n < '5', n < '5' FROM unnest($2::text[]) AS n",
                         (*chart)->Get<std::string>(0), numbers);
    if (!teeth) return Fail(teeth.error().Wrap("failed to initialize teeth"));
    return {};
  });
  if (!r) return Fail(r.error());
  return found;
}

// Fills the caller's charts in place through pointers it does not own, which must not be null. It
// takes three queries however many charts are given, and none for an empty list.
Expected<void> DentalRepository::LoadTeeth(const platform::Context& ctx, std::vector<Odontogram*> charts) const {
  if (charts.empty()) return {};
  std::vector<platform::Uuid> ids;
  for (auto* c : charts) ids.push_back(c->id);
  auto teeth =
      pool_->Select<Tooth>(ctx,
                           "SELECT " + db::Columns(kTooth) +
                               " FROM teeth WHERE odontogram_id = ANY($1) ORDER BY odontogram_id, tooth_number",
                           ids);
  if (!teeth) return Fail(teeth.error().Wrap("failed to load teeth"));
  // Only active conditions are loaded, newest first, with the id settling equal times.
  auto conditions = pool_->Select<ToothCondition>(
      ctx,
      "SELECT " + db::Columns(kCondition, "c") +
          " FROM tooth_conditions c JOIN teeth t ON t.id = c.tooth_id"
          " WHERE t.odontogram_id = ANY($1) AND c.is_active ORDER BY c.created_at DESC, c.id",
      ids);
  if (!conditions) return Fail(conditions.error().Wrap("failed to load conditions"));
  // Restorations of every status are loaded, so planned or failed ones appear beside completed
  // ones.
  auto restorations =
      pool_->Select<ToothRestoration>(ctx,
                                      "SELECT " + db::Columns(kRestoration, "r") +
                                          " FROM tooth_restorations r JOIN teeth t ON t.id = r.tooth_id"
                                          " WHERE t.odontogram_id = ANY($1) ORDER BY r.created_at DESC, r.id",
                                      ids);
  if (!restorations) return Fail(restorations.error().Wrap("failed to load restorations"));

  // Matches rows to teeth in memory. Walking the lists in query order keeps each tooth's entries
  // newest first.
  for (auto& t : *teeth) {
    for (const auto& c : *conditions)
      if (c.tooth_id == t.id) t.conditions.push_back(c);
    for (const auto& r : *restorations)
      if (r.tooth_id == t.id) t.restorations.push_back(r);
  }
  // Reached only after all three queries succeeded, so a failure leaves the charts as they were.
  // Clearing first makes a repeated load replace the teeth instead of appending. Teeth are moved
  // out, so the list must name each chart only once.
  for (auto* chart : charts) {
    chart->teeth.clear();
    for (auto& t : *teeth)
      if (t.odontogram_id == chart->id) chart->teeth.push_back(std::move(t));
  }
  return {};
}

// Returns false when the centre has no chart with this id. The whole set of editable columns is
// written, so the caller must pass a complete chart, not just the changed fields.
Expected<bool> DentalRepository::Update(db::Tx& tx, const platform::Scope& s, const Odontogram& o) const {
  db::Args args;
  // Adding a value to args yields the placeholder put into the text, which keeps the SQL and its
  // bound values in step.
  std::string sql = "UPDATE odontograms SET " + db::Assignments(args, o, kChartUpdate) +
                    ", metadata = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = " + args.Add(o.id) +
                    " AND puskesmas_id = " + args.Add(s.puskesmas_id);
  auto n = tx.Exec(s.ctx, sql, args);
  if (!n) return Fail(n.error().Wrap("failed to update odontogram"));
  return *n == 1;
}

// The share lock keeps the user from being deleted or moved to another centre until the
// transaction ends, so the check must run in the same transaction as the write that names the
// user. Soft-deleted users do not count.
Expected<bool> DentalRepository::IsUserOfCentre(db::Tx& tx, const platform::Scope& s,
                                                const platform::Uuid& user_id) const {
  auto found =
      tx.QueryRow(s.ctx, "SELECT 1 FROM users WHERE id = $1 AND puskesmas_id = $2 AND deleted_at IS NULL FOR SHARE",
                  user_id, s.puskesmas_id);
  if (!found) return Fail(found.error().Wrap("failed to find user"));
  return found->has_value();
}

Expected<std::optional<ToothInChart>> DentalRepository::GetToothByID(const platform::Scope& s,
                                                                     const platform::Uuid& id) const {
  // The first query checks the centre through the chart and fetches the visit id; the second reads
  // the tooth. A tooth that disappears in between is reported as not found, not as an error.
  auto row = pool_->QueryRow(s.ctx,
                             "SELECT o.visit_id FROM teeth t JOIN odontograms o ON o.id = t.odontogram_id"
                             " WHERE t.id = $1 AND o.puskesmas_id = $2",
                             id, s.puskesmas_id);
  if (!row) return Fail(row.error().Wrap("failed to get tooth"));
  if (!*row) return std::optional<ToothInChart>();
  auto visit = platform::Uuid::Parse((*row)->Get<std::string>(0));
  auto tooth = pool_->SelectOne<Tooth>(s.ctx, "SELECT " + db::Columns(kTooth) + " FROM teeth WHERE id = $1", id);
  if (!tooth) return Fail(tooth.error().Wrap("failed to get tooth"));
  if (!*tooth || !visit) return std::optional<ToothInChart>();
  return std::optional<ToothInChart>(ToothInChart{std::move(**tooth), *visit});
}

// Tooth number and dentition cannot be changed here. An id that matches no row still returns
// success, so look the tooth up with GetToothByID first.
Expected<void> DentalRepository::UpdateTooth(const platform::Context& ctx, const Tooth& t) const {
  auto n = pool_->Exec(ctx,
                       "UPDATE teeth SET present = $2, erupted = $3, mobility = $4, rotation_degrees = $5,"
                       " metadata = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = $1",
                       t.id, t.present, t.erupted, *t.mobility, *t.rotation_degrees);
  if (!n) return Fail(n.error().Wrap("failed to update tooth"));
  return {};
}

// Goes through tooth and chart because the centre is recorded on the chart. Inactive conditions
// are found too, unlike in LoadTeeth, so one can be made active again.
Expected<std::optional<ToothCondition>> DentalRepository::GetToothConditionByID(const platform::Scope& s,
                                                                                const platform::Uuid& id) const {
  return Wrapped(pool_->SelectOne<ToothCondition>(
                     s.ctx,
                     "SELECT " + db::Columns(kCondition, "c") +
                         " FROM tooth_conditions c JOIN teeth t ON t.id = c.tooth_id"
                         " JOIN odontograms o ON o.id = t.odontogram_id WHERE c.id = $1 AND o.puskesmas_id = $2",
                     id, s.puskesmas_id),
                 "failed to get tooth condition");
}

// The condition is both input and output: the generated id and timestamps are read back into it.
Expected<void> DentalRepository::CreateToothCondition(db::Tx& tx, const platform::Context& ctx,
                                                      ToothCondition& c) const {
  db::Args args;
  std::string sql = "INSERT INTO tooth_conditions " + db::InsertList(args, c, kConditionInsert) +
                    " RETURNING id, created_at, updated_at";
  if (auto row = db::WriteReturning(tx, ctx, c, "failed to create tooth condition", sql, args); !row) return row;
  return {};
}

// Storing is_active as false keeps the row but drops it from the loaded teeth and from
// conditions_count.
Expected<void> DentalRepository::UpdateToothCondition(const platform::Context& ctx, const ToothCondition& c) const {
  db::Args args;
  std::string sql = "UPDATE tooth_conditions SET " + db::Assignments(args, c, kConditionUpdate) +
                    ", metadata = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = " + args.Add(c.id);
  auto n = pool_->Exec(ctx, sql, args);
  if (!n) return Fail(n.error().Wrap("failed to update tooth condition"));
  return {};
}

Expected<std::optional<ToothRestoration>> DentalRepository::GetToothRestorationByID(const platform::Scope& s,
                                                                                    const platform::Uuid& id) const {
  return Wrapped(pool_->SelectOne<ToothRestoration>(
                     s.ctx,
                     "SELECT " + db::Columns(kRestoration, "r") +
                         " FROM tooth_restorations r JOIN teeth t ON t.id = r.tooth_id"
                         " JOIN odontograms o ON o.id = t.odontogram_id WHERE r.id = $1 AND o.puskesmas_id = $2",
                     id, s.puskesmas_id),
                 "failed to get tooth restoration");
}

// As with a new condition, the caller's object receives the generated id and timestamps.
Expected<void> DentalRepository::CreateToothRestoration(db::Tx& tx, const platform::Context& ctx,
                                                        ToothRestoration& r) const {
  db::Args args;
  std::string sql = "INSERT INTO tooth_restorations " + db::InsertList(args, r, kRestorationInsert) +
                    " RETURNING id, created_at, updated_at";
  if (auto row = db::WriteReturning(tx, ctx, r, "failed to create tooth restoration", sql, args); !row) return row;
  return {};
}

// Changing the status to or from "completed" also changes the chart's restorations_count on its
// next read.
Expected<void> DentalRepository::UpdateToothRestoration(const platform::Context& ctx, const ToothRestoration& r) const {
  db::Args args;
  std::string sql = "UPDATE tooth_restorations SET " + db::Assignments(args, r, kRestorationUpdate) +
                    ", metadata = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = " + args.Add(r.id);
  auto n = pool_->Exec(ctx, sql, args);
  if (!n) return Fail(n.error().Wrap("failed to update tooth restoration"));
  return {};
}

Expected<std::string> DentalRepository::GetNextProcedureNumber(const db::Querier& q, const platform::Scope& s,
                                                               const std::string& procedure_type) const {
  // Three layers can be empty: the outer one when the query fails, the next when there is no row,
  // the inner one when the function returns NULL. The last two become an error, so the caller
  // never gets an empty optional to handle.
  auto n = q.SelectOne<std::optional<std::string>>(
      s.ctx, "SELECT get_next_dental_procedure_number($1, local_today(), $2)", s.puskesmas_id, procedure_type);
  if (!n) return Fail(n.error().Wrap("failed to generate procedure number"));
  if (!*n || !**n) return Fail("failed to generate procedure number: no number returned");
  return ***n;
}

platform::RawJson AuditDetails(std::string_view details) {
  // As PostgreSQL's json_build_object('details', text) writes it: " : "
  // between key and value, the value escaped as its escape_json does (the
  // two-character escapes, the other control characters as a backslash, u
  // and four lower-case hex digits, everything else as it is).
  std::string out = "{\"details\" : \"";
  for (const char ch : details) {
    switch (ch) {
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, pass as below
        // 0x20 and be escaped by mistake.
        if (static_cast<unsigned char>(ch) < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(ch >> 4) & 0xf];
          out += kHex[ch & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += "\"}";
  return platform::RawJson{std::move(out)};
}

// Writes on the caller's transaction, so the entry and the change it describes are committed or
// rolled back together; a failure is returned so that the caller can abandon both. Every entry is
// filed under "odontogram", whatever the action.
Expected<void> DentalRepository::Audit(db::Tx& tx, const platform::Actor& a, const std::string& action,
                                       const platform::Uuid& resource_id, const std::string& details) const {
  audit::AuditLog entry;
  entry.puskesmas_id = a.puskesmas_id;
  entry.user_id = a.user_id;
  entry.action = action;
  entry.resource_type = "odontogram";
  entry.resource_id = resource_id;
  entry.metadata = AuditDetails(details);
  if (auto ok = audit::AuditRepository::CreateOn(tx, a.ctx, entry); !ok)
    return Fail(ok.error().Wrap("failed to write audit entry"));
  return {};
}

}  // namespace area::dental
