/*
 * Carries out the reads and writes of dental charts between the routes and the repository. Reads
 * fetch charts first and then fill their teeth in one further call, and the read by visit creates
 * the chart when there is none. Creating a condition or a restoration looks up the tooth within
 * the caller's centre, checks the row, and then holds the visit, stores the row, bills it and
 * audits it in one transaction. Updates of teeth, conditions and restorations are a scoped lookup
 * followed by a single write. Database failures come back as internal errors with a message for
 * the operation, while not-found and validation failures keep their own form.
 */
#include "area/dental/service.hpp"

#include <utility>

#include "area/billing/face.hpp"
#include "area/dental/repository.hpp"
#include "area/visit/face.hpp"
#include "frame/kit/bounds.hpp"
#include "platform/db/db.hpp"
#include "platform/internal.hpp"
#include "platform/records.hpp"

namespace area::dental {

using platform::Expected;
using platform::Fail;
using platform::Internal;

// Update must fail with this very object, since the route recognises it by its address. A new
// error with the same text would not be matched and would lose its place on the doctor_id field.
const std::shared_ptr<const platform::AppError> ErrDoctorOfAnotherCentre =
    platform::NewValidationError("doctor_id must name a staff member of this health centre");

namespace {

std::shared_ptr<const platform::AppError> ChartNotFound() { return platform::NewNotFoundError("Odontogram"); }
std::shared_ptr<const platform::AppError> ToothNotFound() { return platform::NewNotFoundError("Tooth"); }

// Gives the bare failure rather than an Expected, so it can be returned from a function whatever
// its value type.
std::unexpected<platform::Error> Invalid(std::string message) {
  return Fail(platform::NewValidationError(std::move(message)));
}

// Stops at the first rule broken, so the caller learns of one problem at a time. Create and update
// both run it before they write.
Expected<void> ValidateCondition(const ToothCondition& c) {
  if (!IsSurface(c.surface)) return Invalid("invalid tooth surface: " + c.surface);
  if (!IsCondition(c.condition_code)) return Invalid("invalid condition code: " + c.condition_code);
  // A missing severity passes. When given, both ends count: 1 and 5 pass, 0 and 6 fail.
  if (c.severity.value && (*c.severity.value < 1 || *c.severity.value > 5))
    return Invalid("severity must be between 1 and 5");
  return {};
}

// Run on the finished row, not the body, so the status that create fills in is checked against the
// table as well.
Expected<void> ValidateRestoration(const ToothRestoration& r) {
  if (!IsMaterial(r.material_type)) return Invalid("invalid material type: " + r.material_type);
  if (!IsRestorationType(r.restoration_type)) return Invalid("invalid restoration type: " + r.restoration_type);
  if (!IsRestorationStatus(r.status)) return Invalid("invalid restoration status: " + r.status);
  // Zero is allowed here, unlike in the quality score below, which starts at 1. Both may be
  // missing.
  if (r.surface_area.value && (*r.surface_area.value < 0 || *r.surface_area.value > 100))
    return Invalid("surface area must be between 0 and 100");
  if (r.quality_score.value && (*r.quality_score.value < 1 || *r.quality_score.value > 10))
    return Invalid("quality score must be between 1 and 10");
  if (r.unit_cost.value && *r.unit_cost.value < 0) return Invalid("unit_cost must not be negative");
  // The cost becomes the price of the visit charge a new restoration adds.
  if (r.unit_cost.value) return kit::WithinMoney(*r.unit_cost.value, "unit_cost");
  // Reached only without a unit_cost, which a restoration may leave out.
  return {};
}

// Holds the chart's visit and its living patient on the write's transaction
// (visit::HoldVisit): 404 "Visit not found", as the visit's bill answers,
// when its patient is deleted.
Expected<void> HoldChartVisit(const platform::db::Tx& tx, const platform::Scope& s, const platform::Uuid& visit_id) {
  auto held = visit::HoldVisit(tx, s, visit_id);
  if (!held) return Fail(held.error());
  // Two levels of answer: the outer one is a call that failed, the inner false a visit that cannot
  // be used. Only the second becomes a 404.
  if (!*held) return Fail(platform::NewNotFoundError("Visit"));
  return {};
}

// The row of a condition's or a restoration's body; the body's tooth_id is
// never taken (the tooth is the path's, or the stored row's).
template <class Row, class Request>
Row RowFrom(const Request& req) {
  // The copy comes first and the tooth is blanked after it, so a tooth_id in the body cannot
  // survive. Create then sets the tooth from the path.
  auto row = platform::Copied<Row>(req);
  row.tooth_id = {};
  return row;
}

}  // namespace

DentalService::DentalService(std::shared_ptr<DentalRepository> repo, std::shared_ptr<platform::db::Pool> pool)
    : repo_(std::move(repo)), pool_(std::move(pool)) {}

Expected<OdontogramResponse> DentalService::GetByVisitID(const platform::Scope& s,
                                                         const platform::Uuid& visit_id) const {
  auto chart = repo_->GetByVisitID(s, visit_id);
  if (!chart) return Internal(chart.error(), "Failed to get odontogram by visit ID");
  // No chart is not yet an error here: it is created and then read again. False from
  // CreateForVisit means there is no such visit or its patient is deleted, hence "Visit" in the
  // 404 and not "Odontogram".
  if (!*chart) {
    auto created = repo_->CreateForVisit(s, visit_id);
    if (!created) return Internal(created.error(), "Failed to create new odontogram");
    if (!*created) return Fail(platform::NewNotFoundError("Visit"));
    // CreateForVisit gives only a bool, so the chart has to be read back. This also finds the
    // chart that a simultaneous request made first.
    chart = repo_->GetByVisitID(s, visit_id);
    if (!chart) return Internal(chart.error(), "Failed to get odontogram by visit ID");
    if (!*chart) return Fail(ChartNotFound());
  }
  // The first star opens the Expected, the second the optional. LoadTeeth fills the chart in place
  // through the pointer, so it must run before the response is built.
  if (auto r = repo_->LoadTeeth(s.ctx, {&**chart}); !r)
    return Internal(r.error(), "Failed to load related odontogram data");
  return ToOdontogramResponse(**chart);
}

Expected<OdontogramResponse> DentalService::GetByID(const platform::Scope& s, const platform::Uuid& id) const {
  auto chart = repo_->GetByID(s, id);
  if (!chart) return Internal(chart.error(), "Failed to get odontogram by ID");
  if (!*chart) return Fail(ChartNotFound());
  if (auto r = repo_->LoadTeeth(s.ctx, {&**chart}); !r)
    return Internal(r.error(), "Failed to load related odontogram data");
  return ToOdontogramResponse(**chart);
}

Expected<pagination::Page<std::vector<OdontogramResponse>>> DentalService::GetByPatientID(
    const platform::Scope& s, const pagination::Params& p, const platform::Uuid& patient_id) const {
  auto page = repo_->GetByPatientID(s, patient_id, p.PerPage, p.Offset);
  if (!page) return Internal(page.error(), "Failed to get odontograms by patient ID");
  // The pointers lead into page->first, which must not grow or move until LoadTeeth has filled the
  // teeth. Passing all charts at once keeps it at three statements for the page instead of three
  // per chart.
  std::vector<Odontogram*> charts;
  for (auto& c : page->first) charts.push_back(&c);
  if (auto r = repo_->LoadTeeth(s.ctx, charts); !r)
    return Internal(r.error(), "Failed to get odontograms by patient ID");
  std::vector<OdontogramResponse> items;
  items.reserve(page->first.size());
  for (const auto& c : page->first) items.push_back(ToOdontogramResponse(c));
  auto out = pagination::NewPage(p, page->second, std::move(items));
  if (page->second == 0) out.meta.total_pages = 0;  // no page at all when there is no chart
  return out;
}

Expected<Odontogram> DentalService::Update(const platform::Actor& a, const platform::Uuid& id,
                                           const UpdateOdontogramRequest& req) const {
  // The id and the user are set after the copy, so the path and the caller decide them, whatever
  // the body holds.
  auto o = platform::Copied<Odontogram>(req);
  o.id = id;
  o.updated_by = a.user_id;

  // The doctor's check, the update and its audit entry are one transaction.
  auto r = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    // Without a doctor_id there is nothing to check. With one, the account stays held until the
    // transaction ends, so it cannot be deleted between this check and the commit.
    if (req.doctor_id.value) {
      auto ok = repo_->IsUserOfCentre(tx, a, *req.doctor_id.value);
      if (!ok) return Fail(ok.error());
      if (!*ok) return Fail(ErrDoctorOfAnotherCentre);
    }
    auto done = repo_->Update(tx, a, o);
    if (!done) return Fail(done.error());
    // Failing here ends the transaction before the audit entry, so no entry is written for a chart
    // the centre does not have.
    if (!*done) return Fail(ChartNotFound());
    return repo_->Audit(tx, a, "update_odontogram", id, "Updated odontogram general data");
  });
  // Lets the 404 and the doctor error through as they are, which the route's comparison depends
  // on. Other failures become internal ones.
  if (!r) return platform::PassOrInternal(r.error(), "Failed to update odontogram");
  // Read again after the commit, because the row built from the body lacks the joined names and
  // counts. The chart could be gone by now, so a missing one is handled once more.
  auto back = repo_->GetByID(a, id);
  if (!back) return Internal(back.error(), "Failed to get odontogram by ID");
  if (!*back) return Fail(ChartNotFound());
  return std::move(**back);
}

Expected<void> DentalService::UpdateTooth(const platform::Actor& a, const platform::Uuid& id,
                                          const UpdateToothRequest& req) const {
  // UpdateTooth takes a context but no scope, so this lookup is what keeps the write to the
  // caller's centre. It has to stay before the write.
  auto found = repo_->GetToothByID(a, id);
  if (!found) return Internal(found.error(), "Failed to update tooth");
  if (!*found) return Fail(ToothNotFound());
  auto t = platform::Copied<Tooth>(req);
  t.id = id;
  if (auto r = repo_->UpdateTooth(a.ctx, t); !r) return Internal(r.error(), "Failed to update tooth");
  return {};
}

Expected<ToothCondition> DentalService::CreateToothCondition(const platform::Actor& a, const platform::Uuid& tooth_id,
                                                             const ToothConditionRequest& req) const {
  auto found = repo_->GetToothByID(a, tooth_id);
  if (!found) return Internal(found.error(), "Failed to create tooth condition");
  if (!*found) return Fail(ToothNotFound());
  auto c = RowFrom<ToothCondition>(req);
  c.tooth_id = tooth_id;
  // A new condition is active unless the body says otherwise. The update below takes a missing
  // is_active as false.
  c.is_active = req.is_active.value_or(true);
  c.created_by = a.user_id;
  c.updated_by = a.user_id;
  if (auto v = ValidateCondition(c); !v) return Fail(v.error());

  // Refers into found, which lives until the method returns and so outlasts the transaction's
  // lambda.
  const std::string& number = (*found)->tooth.tooth_number;
  auto r = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    // The visit is held before anything is written, so its patient cannot be deleted while the
    // condition and its charge are being added.
    if (auto held = HoldChartVisit(tx, a, (*found)->visit_id); !held) return held;
    if (auto w = repo_->CreateToothCondition(tx, a.ctx, c); !w) return w;
    // A code that is missing or empty means no charge: the condition is then only stored and
    // audited.
    if (c.treatment_code.value && !c.treatment_code.value->empty()) {
      // The charge passes 0 where a restoration passes its unit_cost. For tooth 16 the text ends
      // in "on Tooth 16".
      billing::ProcedureCharge charge{*c.treatment_code.value,
                                      "Dental Treatment: " + c.condition_code + " on Tooth " + number, 0, *c.notes};
      if (auto added = billing::AddProcedureCharge(tx, a, (*found)->visit_id, charge); !added) return added;
    }
    // Comes after the insert because the entry names c.id, which this method does not set itself.
    return repo_->Audit(tx, a, "create_tooth_condition", c.id,
                        "Added condition " + c.condition_code + " to tooth " + number);
  });
  if (!r) return platform::PassOrInternal(r.error(), "Failed to create tooth condition");
  return c;
}

Expected<ToothCondition> DentalService::UpdateToothCondition(const platform::Actor& a, const platform::Uuid& id,
                                                             const ToothConditionRequest& req) const {
  // Used only to see that the condition exists in the caller's centre, as the write itself takes
  // no scope. The new row is built from the body, not merged with the stored one.
  auto stored = repo_->GetToothConditionByID(a, id);
  if (!stored) return Internal(stored.error(), "Failed to update tooth condition");
  if (!*stored) return Fail(platform::NewNotFoundError("Tooth condition"));
  auto c = RowFrom<ToothCondition>(req);
  c.id = id;
  // Leaving is_active out switches the condition off, so a client that wants to keep it active has
  // to send true each time.
  c.is_active = req.is_active.value_or(false);
  c.updated_by = a.user_id;
  if (auto v = ValidateCondition(c); !v) return Fail(v.error());
  if (auto w = repo_->UpdateToothCondition(a.ctx, c); !w)
    return Internal(w.error(), "Failed to update tooth condition");
  return c;
}

Expected<ToothRestoration> DentalService::CreateToothRestoration(const platform::Actor& a,
                                                                 const platform::Uuid& tooth_id,
                                                                 const ToothRestorationRequest& req) const {
  auto found = repo_->GetToothByID(a, tooth_id);
  if (!found) return Internal(found.error(), "Failed to create tooth restoration");
  if (!*found) return Fail(ToothNotFound());
  auto r = RowFrom<ToothRestoration>(req);
  r.tooth_id = tooth_id;
  // Set before the validation, which needs a status from the table. The update has no such
  // default.
  if (!req.status) r.status = "planned";
  r.created_by = a.user_id;
  r.updated_by = a.user_id;
  if (auto v = ValidateRestoration(r); !v) return Fail(v.error());

  const std::string& number = (*found)->tooth.tooth_number;
  // Kept aside because the lambda changes r, and the transaction may run it more than once.
  const auto sent_code = r.billing_code;
  auto done = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    // Without this reset, a second run would find the number drawn by the first, skip the draw and
    // store a number that was already given back.
    r.billing_code = sent_code;  // a run again draws its own number
    if (auto held = HoldChartVisit(tx, a, (*found)->visit_id); !held) return held;
    // A code that was sent is kept as it is; a number is drawn only when there is none.
    if (!r.billing_code.value) {
      // Drawn in the transaction: a failed creation gives the number back.
      auto n = repo_->GetNextProcedureNumber(tx, a, r.restoration_type);
      if (!n) return Fail(n.error());
      r.billing_code = std::move(*n);
    }
    if (auto w = repo_->CreateToothRestoration(tx, a.ctx, r); !w) return w;
    // Every new restoration is charged, whatever its status. A unit_cost of 150000 becomes the
    // price 150000, and a missing one gives 0. The code is the one sent or just drawn, so the bill
    // and the restoration carry the same.
    billing::ProcedureCharge charge{
        r.billing_code->value_or(""),
        "Restoration: " + r.restoration_type + " using " + r.material_type + " on Tooth " + number,
        r.unit_cost->value_or(0), std::nullopt};
    if (auto added = billing::AddProcedureCharge(tx, a, (*found)->visit_id, charge); !added) return added;
    // Last in the transaction, so the entry exists only together with the restoration and its
    // charge.
    return repo_->Audit(tx, a, "create_tooth_restoration", r.id,
                        "Added restoration " + r.restoration_type + " to tooth " + number);
  });
  if (!done) return platform::PassOrInternal(done.error(), "Failed to create tooth restoration");
  return r;
}

Expected<ToothRestoration> DentalService::UpdateToothRestoration(const platform::Actor& a, const platform::Uuid& id,
                                                                 const ToothRestorationRequest& req) const {
  // As with conditions, the lookup ties the write to the caller's centre. This method only
  // rewrites the row: it draws no number and adds no charge.
  auto stored = repo_->GetToothRestorationByID(a, id);
  if (!stored) return Internal(stored.error(), "Failed to update tooth restoration");
  if (!*stored) return Fail(platform::NewNotFoundError("Tooth restoration"));
  auto r = RowFrom<ToothRestoration>(req);
  r.id = id;
  r.updated_by = a.user_id;
  if (auto v = ValidateRestoration(r); !v) return Fail(v.error());
  if (auto w = repo_->UpdateToothRestoration(a.ctx, r); !w)
    return Internal(w.error(), "Failed to update tooth restoration");
  return r;
}

Expected<ProcedureNumberResponse> DentalService::GenerateProcedureNumber(
    const platform::Actor& a, const GenerateProcedureNumberRequest& req) const {
  // Runs on the pool itself and not in a transaction opened here, unlike the draw in
  // CreateToothRestoration. A missing type is passed on as empty text.
  auto n = repo_->GetNextProcedureNumber(*pool_, a, req.procedure_type.value_or(""));
  if (!n) return Internal(n.error(), "Failed to generate procedure number");
  return ProcedureNumberResponse{std::move(*n)};
}

std::vector<ToothDataResponse> GetTeethData(bool deciduous) {
  std::vector<ToothDataResponse> out;
  // The quadrant is the first digit as a number: "16" gives '1' - '0' = 1, and the deciduous "55"
  // gives 5. This needs tooth numbers that are not empty and begin with a digit.
  for (const auto& n : deciduous ? GetAllDeciduousTeeth() : GetAllPermanentTeeth())
    out.push_back(ToothDataResponse{n, GetToothName(n), deciduous, n[0] - '0'});
  return out;
}

}  // namespace area::dental
