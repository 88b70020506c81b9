/*
 * Joins the programme's visit and participant checks to the record store and turns outcomes into
 * the errors a caller sees. Creating passes its checks into the repository's transaction, updating
 * relies on the repository's centre filter, and reading checks the visit first.
 */
#include "area/tb/service.hpp"

#include <utility>

#include "area/programme/face.hpp"
#include "area/tb/repository.hpp"
#include "platform/internal.hpp"

namespace area::tb {

using platform::Expected;
using platform::Fail;

TbService::TbService(std::shared_ptr<TbRepository> repo, std::shared_ptr<platform::db::Pool> pool)
    : repo_(std::move(repo)), pool_(std::move(pool)) {}

Expected<TbAssessmentResponse> TbService::Create(const platform::Scope& s, const CreateTbAssessmentRequest& req) const {
  // The visit and the participant are checked and held in the insert's
  // transaction.
  auto check = [&](const platform::db::Querier& tx) -> Expected<void> {
    // A nil visit means none was named and is skipped, while the participant is checked in every
    // case. With both unknown, the visit's error is the one returned.
    if (!req.visit_id.IsNil()) {
      if (auto visit = programme::CheckVisit(pool_, s, req.visit_id, &tx); !visit) return visit;
    }
    return programme::CheckParticipant(pool_, s, req.participant_id, &tx);
  };
  // req is given twice because it is both the values and the lists, through its two bases.
  auto created = repo_->Create(s, req.participant_id, req, req, check);
  if (!created) return platform::PassOrUnexpected(created.error(), "Failed to create TB assessment");
  return created;
}

Expected<TbAssessmentResponse> TbService::Update(const platform::Scope& s, const platform::Uuid& id,
                                                 const UpdateTbAssessmentRequest& req) const {
  auto updated = repo_->Update(s, id, req, req);
  if (!updated) return platform::Unexpected(updated.error(), "Failed to update TB assessment");
  if (!*updated) return Fail(platform::NewNotFoundError("TB assessment"));
  return std::move(**updated);
}

Expected<std::optional<TbAssessmentResponse>> TbService::GetByVisitID(const platform::Scope& s,
                                                                      const platform::Uuid& visit_id) const {
  // Checked first so that an unknown visit is an error, while a known visit without a record gives
  // an empty result.
  if (auto visit = programme::CheckVisit(pool_, s, visit_id); !visit)
    return platform::PassOrUnexpected(visit.error(), "Failed to find visit");
  auto found = repo_->GetByVisitID(s, visit_id);
  if (!found) return platform::Unexpected(found.error(), "Failed to get TB assessment");
  return found;
}

}  // namespace area::tb
