/*
 * Keeps the counselling records within the caller's centre by asking centre_ before the repository
 * is used. A lookup that fails is passed on as a failure, apart from the 404 for a lookup that
 * worked and found nothing.
 */
#include "area/hiv/service.hpp"

#include <utility>

#include "area/hiv/repository.hpp"
#include "area/programme/failed.hpp"
#include "area/programme/repository.hpp"
#include "platform/records.hpp"

namespace area::hiv {

using platform::Expected;
using platform::Fail;
using programme::Failed;

HivService::HivService(std::shared_ptr<HivRepository> repo, std::shared_ptr<programme::ProgramKhususRepository> centre)
    : repo_(std::move(repo)), centre_(std::move(centre)) {}

Expected<HivCounseling> HivService::Upsert(const platform::Scope& s, const CreateHivCounselingRequest& req) const {
  auto visit = centre_->HasVisit(s, req.visit_id);
  if (!visit) return Failed(visit.error(), "Failed to find visit");
  if (!*visit) return Fail(platform::NewNotFoundError("Visit"));
  auto participant = centre_->HasParticipant(s, req.participant_id);
  if (!participant) return Failed(participant.error(), "Failed to find participant");
  if (!*participant) return Fail(platform::NewNotFoundError("Participant"));
  HivCounseling rec;
  // Sets what the body carries; the id and the times come from the stored row, which the
  // repository reads back into rec.
  platform::CopyMembers(rec, req);
  if (auto saved = repo_->Upsert(s.ctx, rec); !saved) return Failed(saved.error(), "Failed to save HIV counseling");
  return rec;
}

Expected<std::optional<HivCounseling>> HivService::GetByVisitID(const platform::Scope& s,
                                                                const platform::Uuid& visit_id) const {
  // The repository's query filters by visit alone, so this check must come first: without it the
  // id of another centre's visit would return its record.
  auto visit = centre_->HasVisit(s, visit_id);
  if (!visit) return Failed(visit.error(), "Failed to find visit");
  if (!*visit) return Fail(platform::NewNotFoundError("Visit"));
  auto found = repo_->GetByVisitID(s.ctx, visit_id);
  if (!found) return Failed(found.error(), "Failed to get HIV counseling");
  return found;
}

}  // namespace area::hiv
