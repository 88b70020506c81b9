#include "area/tb/service.hpp"

#include <utility>

#include "area/programme/failed.hpp"
#include "area/programme/repository.hpp"
#include "area/tb/repository.hpp"

namespace area::tb {

using platform::Expected;
using platform::Fail;
using programme::Failed;

TbService::TbService(std::shared_ptr<TbRepository> repo, std::shared_ptr<programme::ProgramKhususRepository> centre)
    : repo_(std::move(repo)), centre_(std::move(centre)) {}

Expected<TbAssessmentResponse> TbService::Create(const platform::Scope& s, const CreateTbAssessmentRequest& req) const {
  if (!req.visit_id.IsNil()) {
    auto visit = centre_->HasVisit(s, req.visit_id);
    if (!visit) return Failed(visit.error(), "Failed to find visit");
    if (!*visit) return Fail(platform::NewNotFoundError("Visit"));
  }
  auto participant = centre_->HasParticipant(s, req.participant_id);
  if (!participant) return Failed(participant.error(), "Failed to find participant");
  if (!*participant) return Fail(platform::NewNotFoundError("Participant"));
  auto created = repo_->Create(s, req.participant_id, req, req);
  if (!created) return Failed(created.error(), "Failed to create TB assessment");
  return created;
}

Expected<TbAssessmentResponse> TbService::Update(const platform::Scope& s, const platform::Uuid& id,
                                                 const UpdateTbAssessmentRequest& req) const {
  auto updated = repo_->Update(s, id, req, req);
  if (!updated) return Failed(updated.error(), "Failed to update TB assessment");
  if (!*updated) return Fail(platform::NewNotFoundError("TB assessment"));
  return std::move(**updated);
}

Expected<std::optional<TbAssessmentResponse>> TbService::GetByVisitID(const platform::Scope& s,
                                                                      const platform::Uuid& visit_id) const {
  auto visit = centre_->HasVisit(s, visit_id);
  if (!visit) return Failed(visit.error(), "Failed to find visit");
  if (!*visit) return Fail(platform::NewNotFoundError("Visit"));
  auto found = repo_->GetByVisitID(s, visit_id);
  if (!found) return Failed(found.error(), "Failed to get TB assessment");
  return found;
}

}  // namespace area::tb
