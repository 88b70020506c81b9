/*
 * Checks the ids of inpatient requests, builds the records to store and turns what the repository
 * returns into answers. An error from the repository becomes a failure with a message, while a
 * success holding an empty optional becomes a not-found. Saving and reading an assessment both
 * finish in Load, which adds the visit, the notes and the users behind them. The methods keep
 * nothing between calls; the object holds only shared handles.
 */
#include "area/inpatient/service.hpp"

#include <utility>

#include "area/igd/face.hpp"
#include "area/inpatient/repository.hpp"
#include "platform/internal.hpp"
#include "platform/records.hpp"

namespace area::inpatient {

using platform::Expected;
using platform::Fail;
using platform::Internal;

namespace {

// Null for an absent id and for one without a match in users, so callers leave the person unset in
// both cases. The pointer leads into users and is valid only while that vector lives unchanged.
const user::User* UserOf(const std::vector<user::User>& users, const std::optional<platform::Uuid>& id) {
  if (!id) return nullptr;
  for (const auto& u : users)
    if (u.id == *id) return &u;
  return nullptr;
}

}  // namespace

InpatientService::InpatientService(std::shared_ptr<InpatientRepository> repo, std::shared_ptr<visit::Visits> visits,
                                   std::shared_ptr<platform::db::Pool> pool)
    : repo_(std::move(repo)), visits_(std::move(visits)), pool_(std::move(pool)) {}

// Expects a stored assessment, since the notes are listed by rec.id. The visit is taken by value
// because it is altered here before conversion. A failed read of the notes or users fails the
// whole answer.
Expected<InpatientAssessmentResponse> InpatientService::Load(const platform::Scope& s, const InpatientAssessment& rec,
                                                             visit::Visit visit) const {
  auto notes = repo_->ListProgressNotes(s, rec.id);
  if (!notes) return Internal(notes.error(), "Failed to get inpatient assessment");
  std::vector<platform::Uuid> ids;
  if (rec.created_by) ids.push_back(*rec.created_by);
  // Gathers the ids first so that one lookup serves every person in the answer. A creator and two
  // recorded notes, one of them verified, give 1 + 2 + 1 = 4 ids; someone in several roles is
  // listed several times.
  for (const auto& n : *notes) {
    if (n.recorded_by) ids.push_back(*n.recorded_by);
    if (n.verified_by) ids.push_back(*n.verified_by);
  }
  auto users = igd::FindUsers(*pool_, s.ctx, ids);
  if (!users) return Internal(users.error(), "Failed to get inpatient assessment");

  InpatientAssessmentResponse r;
  platform::CopyMembers(r, rec);
  // Emptied before the conversion, so the visit in the answer is built without its poli.
  visit.poli = visit::Visit::Opt<clinic::Poli>();
  r.visit = visit::ToVisitResponse(visit);
  if (const auto* u = UserOf(*users, rec.created_by)) r.creator = area::user::ToUserResponse(*u);
  for (const auto& n : *notes) {
    auto nr = platform::Copied<InpatientProgressNoteResponse>(n);
    if (const auto* u = UserOf(*users, n.recorded_by)) nr.recorder = area::user::ToUserResponse(*u);
    if (const auto* u = UserOf(*users, n.verified_by)) nr.verifier = area::user::ToUserResponse(*u);
    r.progress_notes->push_back(std::move(nr));
  }
  return r;
}

Expected<InpatientAssessmentResponse> InpatientService::CreateOrUpdateAssessment(
    const platform::Actor& a, const CreateInpatientAssessmentRequest& req) const {
  // Must precede the dereference below, as the parsed id may be absent.
  if (!req.visit_id.value) return Fail(platform::NewValidationError("Invalid visit_id"));
  const platform::Uuid visit_id = *req.visit_id.value;

  InpatientAssessment rec;
  rec.visit_id = visit_id;
  rec.ward_name = req.ward_name;
  rec.bed_number = req.bed_number;
  // An absent text becomes an empty one, and a later save replaces all the texts: a second request
  // without initial_diagnosis blanks the stored diagnosis instead of keeping it.
  rec.contact_person_name = req.contact_person_name.value_or("");
  rec.contact_person_phone = req.contact_person_phone.value_or("");
  rec.contact_person_relation = req.contact_person_relation.value_or("");
  rec.initial_diagnosis = req.initial_diagnosis.value_or("");
  rec.dietary_instructions = req.dietary_instructions.value_or("");
  // Filled by SaveAssessment from the visit it checked, which spares a second lookup before Load.
  visit::Visit visit;
  auto saved = repo_->SaveAssessment(a, rec, visit);
  // An application error: the bed is held by another visit.
  if (!saved) return platform::PassOrInternal(saved.error(), "Failed to save inpatient assessment");
  if (!*saved) return Fail(platform::NewNotFoundError("Visit"));
  // The save is complete by now, so an error from Load does not mean that nothing was stored.
  // Repeating the request updates the same row.
  return Load(a, **saved, std::move(visit));
}

Expected<InpatientAssessmentResponse> InpatientService::GetAssessmentByVisitID(const platform::Scope& s,
                                                                               const platform::Uuid& visit_id) const {
  auto rec = repo_->FindAssessmentByVisitID(s, visit_id);
  if (!rec) return Internal(rec.error(), "Failed to get inpatient assessment");
  if (!*rec) return Fail(platform::NewNotFoundError("Inpatient Assessment"));
  auto visit = visits_->FindVisit(s, visit_id);
  if (!visit) return Internal(visit.error(), "Failed to get inpatient assessment");
  // Gives the same message as a missing assessment, so the caller cannot tell which of the two was
  // not found.
  if (!*visit) return Fail(platform::NewNotFoundError("Inpatient Assessment"));
  return Load(s, **rec, std::move(**visit));
}

Expected<InpatientProgressNoteResponse> InpatientService::CreateProgressNote(
    const platform::Actor& a, const CreateInpatientProgressNoteRequest& req) const {
  if (!req.inpatient_assessment_id.value) return Fail(platform::NewValidationError("Invalid inpatient_assessment_id"));
  InpatientProgressNote note;
  note.inpatient_assessment_id = *req.inpatient_assessment_id.value;
  note.profession = req.profession;
  note.subjective = req.subjective.value_or("");
  note.objective = req.objective.value_or("");
  note.assessment = req.assessment.value_or("");
  note.plan = req.plan.value_or("");
  note.instructions = req.instructions.value_or("");
  auto stored = repo_->CreateProgressNote(a, note);
  if (!stored) return Internal(stored.error(), "Failed to create progress note");
  if (!*stored) return Fail(platform::NewNotFoundError("Inpatient Assessment"));
  // Copies the stored row only; the recorder and verifier as users are filled in by Load when the
  // assessment is read.
  return platform::Copied<InpatientProgressNoteResponse>(**stored);
}

// A failure is answered 500 "An unexpected error occurred", its cause logged.
Expected<std::vector<Bed>> InpatientService::GetBeds(const platform::Scope& s) const {
  // The flag is available_only: false lists the occupied beds too.
  auto beds = repo_->FindBeds(s, false);
  if (!beds) return platform::Unexpected(beds.error(), "Failed to get beds");
  return beds;
}

Expected<std::vector<Bed>> InpatientService::GetAvailableBeds(const platform::Scope& s) const {
  auto beds = repo_->FindBeds(s, true);
  if (!beds) return platform::Unexpected(beds.error(), "Failed to get available beds");
  return beds;
}

}  // namespace area::inpatient
