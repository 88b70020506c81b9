#include "area/dental/service.hpp"

#include <utility>

#include "area/billing/records.hpp"
#include "area/billing/service.hpp"
#include "area/dental/repository.hpp"
#include "frame/kit/bounds.hpp"
#include "platform/db/db.hpp"
#include "platform/internal.hpp"

namespace area::dental {

using platform::Expected;
using platform::Fail;
using platform::Internal;

const std::shared_ptr<const platform::AppError> ErrDoctorOfAnotherCentre =
    platform::NewValidationError("doctor_id must name a staff member of this health centre");

namespace {

std::shared_ptr<const platform::AppError> ChartNotFound() { return platform::NewNotFoundError("Odontogram"); }
std::shared_ptr<const platform::AppError> ToothNotFound() { return platform::NewNotFoundError("Tooth"); }

// An application error stays as it is; any other failure is logged with its
// cause and answered as the internal error.
platform::Error Answerable(const platform::Error& e, std::string_view message) {
  if (e.App()) return e;
  return Internal(e, message).error();
}

std::unexpected<platform::Error> Invalid(std::string message) {
  return Fail(platform::NewValidationError(std::move(message)));
}

Expected<void> ValidateCondition(const ToothCondition& c) {
  if (!IsSurface(c.surface)) return Invalid("invalid tooth surface: " + c.surface);
  if (!IsCondition(c.condition_code)) return Invalid("invalid condition code: " + c.condition_code);
  if (c.severity.value && (*c.severity.value < 1 || *c.severity.value > 5))
    return Invalid("severity must be between 1 and 5");
  return {};
}

Expected<void> ValidateRestoration(const ToothRestoration& r) {
  if (!IsMaterial(r.material_type)) return Invalid("invalid material type: " + r.material_type);
  if (!IsRestorationType(r.restoration_type)) return Invalid("invalid restoration type: " + r.restoration_type);
  if (!IsRestorationStatus(r.status)) return Invalid("invalid restoration status: " + r.status);
  if (r.surface_area.value && (*r.surface_area.value < 0 || *r.surface_area.value > 100))
    return Invalid("surface area must be between 0 and 100");
  if (r.quality_score.value && (*r.quality_score.value < 1 || *r.quality_score.value > 10))
    return Invalid("quality score must be between 1 and 10");
  if (r.unit_cost.value && *r.unit_cost.value < 0) return Invalid("unit_cost must not be negative");
  // The cost becomes the price of the visit charge a new restoration adds.
  if (r.unit_cost.value) return kit::WithinMoney(*r.unit_cost.value, "unit_cost");
  return {};
}

// A request date: the day when the text reads as one, else none.
std::optional<platform::DayTime> DateOf(const std::optional<kit::DateText>& d) {
  if (!d || !d->value) return std::nullopt;
  return d->Value();
}

ToothCondition ConditionFrom(const ToothConditionRequest& req) {
  ToothCondition c;
  c.surface = req.surface.value_or("");
  c.condition_code = req.condition_code.value_or("");
  c.severity = req.severity;
  c.diagnosis_code = req.diagnosis_code;
  c.treatment_code = req.treatment_code;
  c.notes = req.notes;
  return c;
}

ToothRestoration RestorationFrom(const ToothRestorationRequest& req) {
  ToothRestoration r;
  r.material_type = req.material_type.value_or("");
  r.restoration_type = req.restoration_type.value_or("");
  r.surfaces = req.surfaces;
  r.surface_area = req.surface_area;
  r.billing_code = req.billing_code;
  r.unit_cost = req.unit_cost;
  r.status = req.status.value_or("");
  r.installation_date = DateOf(req.installation_date);
  r.completion_date = DateOf(req.completion_date);
  r.warranty_expiry_date = DateOf(req.warranty_expiry_date);
  r.quality_score = req.quality_score;
  r.failure_reason = req.failure_reason;
  r.notes = req.notes;
  return r;
}

}  // namespace

DentalService::DentalService(std::shared_ptr<DentalRepository> repo, std::shared_ptr<billing::BillingService> billing)
    : repo_(std::move(repo)), billing_(std::move(billing)) {}

Expected<OdontogramResponse> DentalService::GetByVisitID(const platform::Scope& s,
                                                         const platform::Uuid& visit_id) const {
  auto chart = repo_->GetByVisitID(s, visit_id);
  if (!chart) return Internal(chart.error(), "Failed to get odontogram by visit ID");
  if (!*chart) {
    auto created = repo_->CreateForVisit(s, visit_id);
    if (!created) return Internal(created.error(), "Failed to create new odontogram");
    if (!*created) return Fail(platform::NewNotFoundError("Visit"));
    chart = repo_->GetByVisitID(s, visit_id);
    if (!chart) return Internal(chart.error(), "Failed to get odontogram by visit ID");
    if (!*chart) return Fail(ChartNotFound());
  }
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
  std::vector<Odontogram*> charts;
  for (auto& c : page->first) charts.push_back(&c);
  if (auto r = repo_->LoadTeeth(s.ctx, charts); !r)
    return Internal(r.error(), "Failed to get odontograms by patient ID");
  std::vector<OdontogramResponse> items;
  items.reserve(page->first.size());
  for (const auto& c : page->first) items.push_back(ToOdontogramResponse(c));
  auto out = pagination::NewPage(p, page->second, std::move(items));
  // No page at all when there is no chart.
  out.meta.total_pages = p.PerPage > 0 ? (page->second + p.PerPage - 1) / p.PerPage : 0;
  return out;
}

Expected<Odontogram> DentalService::Update(const platform::Actor& a, const platform::Uuid& id,
                                           const UpdateOdontogramRequest& req) const {
  if (req.doctor_id) {
    auto ok = repo_->IsUserOfCentre(a, *req.doctor_id);
    if (!ok) return Internal(ok.error(), "Failed to update odontogram");
    if (!*ok) return Fail(ErrDoctorOfAnotherCentre);
  }
  Odontogram o;
  o.id = id;
  o.doctor_id = req.doctor_id;
  o.occlusion_type = req.occlusion_type;
  o.torus_palatinus = req.torus_palatinus;
  o.torus_mandibularis = req.torus_mandibularis;
  o.palatum = req.palatum;
  o.diastema = req.diastema.value_or(false);
  o.diastema_note = req.diastema_note;
  o.gigi_anomali = req.gigi_anomali.value_or(false);
  o.gigi_anomali_note = req.gigi_anomali_note;
  o.gigi_lainlain = req.gigi_lainlain;
  o.index_dmf_d = req.index_dmf_d.value_or(0);
  o.index_dmf_m = req.index_dmf_m.value_or(0);
  o.index_dmf_f = req.index_dmf_f.value_or(0);
  o.jumlah_foto = req.jumlah_foto.value_or(0);
  o.jenis_foto = req.jenis_foto;
  o.jumlah_rontgen = req.jumlah_rontgen.value_or(0);
  o.jenis_rontgen = req.jenis_rontgen;
  o.keterangan = req.keterangan;
  o.status = req.status;
  o.updated_by = a.user_id;

  // The update and its audit entry are one transaction.
  auto r = repo_->Pool()->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    auto done = repo_->Update(tx, a, o);
    if (!done) return Fail(done.error());
    if (!*done) return Fail(ChartNotFound());
    return repo_->Audit(tx, a, "update_odontogram", id, "Updated odontogram general data");
  });
  if (!r) return Fail(Answerable(r.error(), "Failed to update odontogram"));
  auto back = repo_->GetByID(a, id);
  if (!back) return Internal(back.error(), "Failed to get odontogram by ID");
  if (!*back) return Fail(ChartNotFound());
  return std::move(**back);
}

Expected<void> DentalService::UpdateTooth(const platform::Actor& a, const platform::Uuid& id,
                                          const UpdateToothRequest& req) const {
  auto found = repo_->GetToothByID(a, id);
  if (!found) return Internal(found.error(), "Failed to update tooth");
  if (!*found) return Fail(ToothNotFound());
  Tooth t;
  t.id = id;
  t.present = req.present.value_or(false);
  t.erupted = req.erupted.value_or(false);
  t.mobility = req.mobility;
  t.rotation_degrees = req.rotation_degrees;
  if (auto r = repo_->UpdateTooth(a.ctx, t); !r) return Internal(r.error(), "Failed to update tooth");
  return {};
}

Expected<ToothCondition> DentalService::CreateToothCondition(const platform::Actor& a, const platform::Uuid& tooth_id,
                                                             const ToothConditionRequest& req) const {
  auto found = repo_->GetToothByID(a, tooth_id);
  if (!found) return Internal(found.error(), "Failed to create tooth condition");
  if (!*found) return Fail(ToothNotFound());
  ToothCondition c = ConditionFrom(req);
  c.tooth_id = tooth_id;
  c.is_active = req.is_active.value_or(true);
  c.created_by = a.user_id;
  c.updated_by = a.user_id;
  if (auto v = ValidateCondition(c); !v) return Fail(v.error());

  const std::string& number = (*found)->tooth.tooth_number;
  auto r = repo_->Pool()->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    if (auto w = repo_->CreateToothCondition(tx, a.ctx, c); !w) return w;
    if (c.treatment_code.value && !c.treatment_code.value->empty()) {
      billing::AddChargeRequest charge;
      charge.charge_type = billing::ChargeTypeProcedure;
      charge.charge_code = *c.treatment_code.value;
      charge.charge_name = "Dental Treatment: " + c.condition_code + " on Tooth " + number;
      charge.quantity = 1;
      charge.unit_price = 0;
      charge.is_bpjs_covered = false;
      charge.notes = *c.notes;
      auto added = billing_->AddChargeInTx(tx, a, (*found)->visit_id, charge);
      if (!added) return Fail(added.error());
    }
    return repo_->Audit(tx, a, "create_tooth_condition", c.id,
                        "Added condition " + c.condition_code + " to tooth " + number);
  });
  if (!r) return Fail(Answerable(r.error(), "Failed to create tooth condition"));
  return c;
}

Expected<ToothCondition> DentalService::UpdateToothCondition(const platform::Actor& a, const platform::Uuid& id,
                                                             const ToothConditionRequest& req) const {
  auto stored = repo_->GetToothConditionByID(a, id);
  if (!stored) return Internal(stored.error(), "Failed to update tooth condition");
  if (!*stored) return Fail(platform::NewNotFoundError("Tooth condition"));
  ToothCondition c = ConditionFrom(req);
  c.id = id;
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
  ToothRestoration r = RestorationFrom(req);
  r.tooth_id = tooth_id;
  if (!req.status) r.status = "planned";
  r.created_by = a.user_id;
  r.updated_by = a.user_id;
  if (auto v = ValidateRestoration(r); !v) return Fail(v.error());

  const std::string& number = (*found)->tooth.tooth_number;
  auto done = repo_->Pool()->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    if (!r.billing_code.value) {
      // Drawn in the transaction: a failed creation gives the number back.
      auto n = repo_->GetNextProcedureNumber(tx, a, r.restoration_type);
      if (!n) return Fail(n.error());
      r.billing_code = std::move(*n);
    }
    if (auto w = repo_->CreateToothRestoration(tx, a.ctx, r); !w) return w;
    billing::AddChargeRequest charge;
    charge.charge_type = billing::ChargeTypeProcedure;
    charge.charge_code = *r.billing_code;
    charge.charge_name = "Restoration: " + r.restoration_type + " using " + r.material_type + " on Tooth " + number;
    charge.quantity = 1;
    charge.unit_price = r.unit_cost->value_or(0);
    charge.is_bpjs_covered = false;
    auto added = billing_->AddChargeInTx(tx, a, (*found)->visit_id, charge);
    if (!added) return Fail(added.error());
    return repo_->Audit(tx, a, "create_tooth_restoration", r.id,
                        "Added restoration " + r.restoration_type + " to tooth " + number);
  });
  if (!done) return Fail(Answerable(done.error(), "Failed to create tooth restoration"));
  return r;
}

Expected<ToothRestoration> DentalService::UpdateToothRestoration(const platform::Actor& a, const platform::Uuid& id,
                                                                 const ToothRestorationRequest& req) const {
  auto stored = repo_->GetToothRestorationByID(a, id);
  if (!stored) return Internal(stored.error(), "Failed to update tooth restoration");
  if (!*stored) return Fail(platform::NewNotFoundError("Tooth restoration"));
  ToothRestoration r = RestorationFrom(req);
  r.id = id;
  r.updated_by = a.user_id;
  if (auto v = ValidateRestoration(r); !v) return Fail(v.error());
  if (auto w = repo_->UpdateToothRestoration(a.ctx, r); !w)
    return Internal(w.error(), "Failed to update tooth restoration");
  return r;
}

Expected<ProcedureNumberResponse> DentalService::GenerateProcedureNumber(
    const platform::Actor& a, const GenerateProcedureNumberRequest& req) const {
  auto n = repo_->GetNextProcedureNumber(*repo_->Pool(), a, req.procedure_type.value_or(""));
  if (!n) return Internal(n.error(), "Failed to generate procedure number");
  return ProcedureNumberResponse{std::move(*n)};
}

std::vector<ToothDataResponse> GetTeethData(bool deciduous) {
  std::vector<ToothDataResponse> out;
  for (const auto& n : deciduous ? GetAllDeciduousTeeth() : GetAllPermanentTeeth())
    out.push_back(ToothDataResponse{n, GetToothName(n), deciduous, n[0] - '0'});
  return out;
}

}  // namespace area::dental
