/*
 * Saves and reads a visit's emergency assessment and builds the same kind of answer for both. A
 * save fills a record from the body, then checks the visit and stores the row in one transaction;
 * a read fetches the row first and the visit after it. Both then load the users named as authors
 * and hand row, visit and users to Answer. Each step returns its error at once, so later steps can
 * rely on what the earlier ones found.
 */
#include "area/igd/service.hpp"

#include <utility>
#include <vector>

#include "area/igd/repository.hpp"
#include "area/visit/face.hpp"
#include "platform/db/db.hpp"
#include "platform/internal.hpp"
#include "platform/records.hpp"

namespace area::igd {

using platform::Expected;
using platform::Fail;
using platform::Internal;

namespace {

// The answer of a stored assessment with its visit (and patient, without
// the clinic) and the users who created and last replaced it.
IGDAssessmentResponse Answer(const IGDAssessment& rec, visit::Visit visit, const std::vector<user::User>& users) {
  IGDAssessmentResponse r;
  platform::CopyMembers(r, rec);
  // Has to come before the conversion on the next line, which reads this copy of the visit.
  visit.poli = visit::Visit::Opt<clinic::Poli>();
  r.visit = visit::ToVisitResponse(visit);
  // Two separate tests, as one user may be both creator and updater. An author who is not among
  // the users leaves the field unset.
  for (const auto& u : users) {
    if (rec.created_by && u.id == *rec.created_by) r.creator = area::user::ToUserResponse(u);
    if (rec.updated_by && u.id == *rec.updated_by) r.updater = area::user::ToUserResponse(u);
  }
  return r;
}

// Gives up to two ids; the same id comes twice when the creator also made the last replacement.
std::vector<platform::Uuid> Authors(const IGDAssessment& rec) {
  std::vector<platform::Uuid> ids;
  if (rec.created_by) ids.push_back(*rec.created_by);
  if (rec.updated_by) ids.push_back(*rec.updated_by);
  return ids;
}

}  // namespace

IGDService::IGDService(std::shared_ptr<IGDRepository> repo, std::shared_ptr<visit::Visits> visits,
                       std::shared_ptr<platform::db::Pool> pool)
    : repo_(std::move(repo)), visits_(std::move(visits)), pool_(std::move(pool)) {}

Expected<IGDAssessmentResponse> IGDService::CreateOrUpdateAssessment(const platform::Actor& a,
                                                                     const CreateIGDAssessmentRequest& req) const {
  // Tested first because the next line dereferences the id.
  if (!req.visit_id.value) return Fail(platform::NewValidationError("Invalid visit_id"));
  const platform::Uuid visit_id = *req.visit_id.value;

  IGDAssessment rec;
  rec.visit_id = visit_id;
  rec.triage_level = req.triage_level;
  rec.arrival_method = req.arrival_method;
  // From here on, optional texts left out become empty strings, the trauma flag false and the
  // scores 0.
  rec.referral_source = req.referral_source.value_or("");
  rec.is_trauma = req.is_trauma.value_or(false);
  rec.mechanism_of_injury = req.mechanism_of_injury.value_or("");
  rec.gcs_eye = req.gcs_eye.value_or(0);
  rec.gcs_verbal = req.gcs_verbal.value_or(0);
  rec.gcs_motor = req.gcs_motor.value_or(0);
  // Worked out from the three parts: 4, 5 and 6 give 15, while a verbal score left out counts as 0
  // and gives 10.
  rec.gcs_total = rec.gcs_eye + rec.gcs_verbal + rec.gcs_motor;
  rec.airway_status = req.airway_status.value_or("");
  rec.breathing_status = req.breathing_status.value_or("");
  rec.circulation_status = req.circulation_status.value_or("");
  rec.disability_status = req.disability_status.value_or("");
  rec.exposure_status = req.exposure_status.value_or("");

  // The visit is checked, and its patient held, in the save's transaction.
  std::optional<visit::Visit> visit;
  IGDAssessment saved;
  auto done = pool_->InTx(a.ctx, [&](platform::db::Tx& tx) -> Expected<void> {
    // Three outcomes: an error, an empty optional for a visit that is not found, or the visit.
    auto held = visit::HoldVisit(tx, a, visit_id);
    if (!held) return Fail(held.error());
    if (!*held) return Fail(platform::NewNotFoundError("Visit"));
    visit = std::move(*held);
    auto stored = IGDRepository::Save(tx, a, rec);
    if (!stored) return Fail(stored.error());
    saved = std::move(*stored);
    return {};
  });
  if (!done) return platform::PassOrInternal(done.error(), "Failed to save IGD assessment");
  auto users = FindUsers(*pool_, a.ctx, Authors(saved));
  if (!users) return Internal(users.error(), "Failed to get IGD assessment");
  // The visit is set whenever the transaction succeeds, because its body returns success only
  // after filling both visit and saved.
  return Answer(saved, std::move(*visit), *users);
}

Expected<IGDAssessmentResponse> IGDService::GetAssessmentByVisitID(const platform::Scope& s,
                                                                   const platform::Uuid& visit_id) const {
  auto rec = repo_->FindByVisitID(s, visit_id);
  if (!rec) return Internal(rec.error(), "Failed to get IGD assessment");
  if (!*rec) return Fail(platform::NewNotFoundError("IGD Assessment"));
  auto visit = visits_->FindVisit(s, visit_id);
  if (!visit) return Internal(visit.error(), "Failed to get IGD assessment");
  // The row and the visit are read separately, so the visit may be missing although the row was
  // found; the caller gets the same answer as for a missing assessment.
  if (!*visit) return Fail(platform::NewNotFoundError("IGD Assessment"));
  auto users = FindUsers(*pool_, s.ctx, Authors(**rec));
  if (!users) return Internal(users.error(), "Failed to get IGD assessment");
  return Answer(**rec, std::move(**visit), *users);
}

}  // namespace area::igd
