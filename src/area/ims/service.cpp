/*
 * Guards the IMS assessments by centre before touching their rows. Both operations first ask
 * whether the visit belongs to the caller's scope, and a save asks the same of the participant;
 * only then is the repository called, which filters by visit alone and knows no centre.
 */
#include "area/ims/service.hpp"

#include <utility>

#include "area/ims/repository.hpp"
#include "area/programme/failed.hpp"
#include "area/programme/repository.hpp"
#include "platform/records.hpp"

namespace area::ims {

using platform::Expected;
using platform::Fail;
using programme::Failed;

ImsService::ImsService(std::shared_ptr<ImsRepository> repo, std::shared_ptr<programme::ProgramKhususRepository> centre)
    : repo_(std::move(repo)), centre_(std::move(centre)) {}

Expected<ImsAssessment> ImsService::Upsert(const platform::Scope& s, const CreateImsAssessmentRequest& req) const {
  // An error means the check itself failed; a false value means the centre has no such visit.
  auto visit = centre_->HasVisit(s, req.visit_id);
  if (!visit) return Failed(visit.error(), "Failed to find visit");
  if (!*visit) return Fail(platform::NewNotFoundError("Visit"));
  auto participant = centre_->HasParticipant(s, req.participant_id);
  if (!participant) return Failed(participant.error(), "Failed to find participant");
  if (!*participant) return Fail(platform::NewNotFoundError("Participant"));
  ImsAssessment rec;
  // The body has no id or times, so these hold no stored values until the repository reads the row
  // back into rec.
  platform::CopyMembers(rec, req);
  if (auto saved = repo_->Upsert(s.ctx, rec); !saved) return Failed(saved.error(), "Failed to save IMS assessment");
  return rec;
}

Expected<std::optional<ImsAssessment>> ImsService::GetByVisitID(const platform::Scope& s,
                                                                const platform::Uuid& visit_id) const {
  auto visit = centre_->HasVisit(s, visit_id);
  if (!visit) return Failed(visit.error(), "Failed to find visit");
  if (!*visit) return Fail(platform::NewNotFoundError("Visit"));
  auto found = repo_->GetByVisitID(s.ctx, visit_id);
  if (!found) return Failed(found.error(), "Failed to get IMS assessment");
  // May hold an empty optional, which is a success here and not an error.
  return found;
}

}  // namespace area::ims
