/*
 * Joins assessments, kept by the register frame, with observations, kept by their own repository.
 * Reading goes from visit to assessment to observations; writing and deleting touch observations
 * only. Repository errors become unexpected failures, while a missing row becomes a 404, except in
 * GetByVisit, where it is an empty success.
 */
#include "area/kb/service.hpp"

#include <utility>

#include "area/kb/repository.hpp"
#include "platform/internal.hpp"
#include "platform/records.hpp"

namespace area::kb {

using platform::Expected;
using platform::Fail;

KbService::KbService(std::shared_ptr<const Assessments> assessments,
                     std::shared_ptr<KbObservationRepository> observations)
    : assessments_(std::move(assessments)), observations_(std::move(observations)) {}

Expected<std::optional<KbAssessmentResponse>> KbService::GetByVisit(const platform::Scope& s,
                                                                    const platform::Uuid& visit_id) const {
  auto rec = assessments_->FindByVisit(s, visit_id);
  if (!rec) return Fail(std::move(rec.error()));
  if (!*rec) return std::nullopt;
  // Uses the id of the assessment just found within the scope, because ListByAssessment does not
  // check the centre itself.
  auto obs = observations_->ListByAssessment(s.ctx, (*rec)->id);
  if (!obs) return platform::Unexpected(obs.error(), "Failed to get KB observations");
  KbAssessmentResponse out = Assessments::Answer(**rec);
  for (const auto& o : *obs) {
    KbObservationResponse item;
    platform::CopyMembers(item, o);
    out.observations->push_back(std::move(item));
  }
  return out;
}

Expected<KbObservationResponse> KbService::CreateObservation(const platform::Actor& a,
                                                             const CreateKbObservationRequest& req) const {
  KbObservation obs;
  platform::CopyMembers(obs, req);
  // The request has no author fields, so both come from the actor.
  obs.created_by = a.user_id;
  obs.updated_by = a.user_id;
  auto created = observations_->Create(a, obs);
  if (!created) return platform::Unexpected(created.error(), "Failed to create KB observation");
  if (!*created) return Fail(platform::NewBareError(404, "KB Assessment not found"));
  // Copied only after Create, which puts the stored id and times into obs; the response type
  // leaves the authors out.
  return platform::Copied<KbObservationResponse>(obs);
}

Expected<void> KbService::DeleteObservation(const platform::Scope& s, const platform::Uuid& id) const {
  auto n = observations_->Delete(s, id);
  if (!n) return platform::Unexpected(n.error(), "Failed to delete KB observation");
  // The delete itself succeeds with 0 rows, so the count is what tells a missing observation from
  // a deleted one.
  if (*n == 0) return Fail(platform::NewBareError(404, "KB Observation not found"));
  return {};
}

}  // namespace area::kb
