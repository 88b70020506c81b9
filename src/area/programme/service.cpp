/*
 * Applies the programme rules between the routes and the repository, and turns what the repository
 * reports into an answer or an error. A failed repository call is passed on with a message naming
 * the operation, while a record that was not found becomes a 404 naming its kind. Dates and
 * defaults are settled before the repository is called. The service keeps no state besides the
 * repository pointer, so its methods can be called in any order.
 */
#include "area/programme/service.hpp"

#include <utility>

#include "area/programme/face.hpp"
#include "area/programme/repository.hpp"
#include "platform/internal.hpp"

namespace area::programme {

using platform::Expected;
using platform::Fail;

ProgramKhususService::ProgramKhususService(std::shared_ptr<ProgramKhususRepository> repo) : repo_(std::move(repo)) {}

Expected<std::vector<ProgramTypeResponse>> ProgramKhususService::ListTypes(const platform::Context& ctx) const {
  auto rows = repo_->ListTypes(ctx);
  if (!rows) return platform::Unexpected(rows.error(), "Failed to list program types");
  return rows;
}

Expected<pagination::Page<std::vector<ActivityResponse>>> ProgramKhususService::ListActivities(
    const platform::Scope& s, const ActivityFilter& f, pagination::Params p) const {
  // The pair holds the rows of this page and the count of all matches, and the page count is
  // worked out from the latter.
  auto rows = repo_->ListActivities(s, f, p.PerPage, p.Offset);
  if (!rows) return platform::Unexpected(rows.error(), "Failed to list activities");
  // The division below rounds up. With 20 per page, 41 matches give 60 / 20 = 3 pages, 40 give 59
  // / 20 = 2, and none give 19 / 20 = 0. PerPage must be at least 1.
  const int64_t total = rows->second;
  // This list counts no page when nothing matches.
  const int64_t pages = (total + p.PerPage - 1) / p.PerPage;
  return pagination::Page<std::vector<ActivityResponse>>{std::move(rows->first),
                                                         pagination::Meta{p.Page, p.PerPage, total, pages}};
}

Expected<ActivityDetailResponse> ProgramKhususService::GetActivity(const platform::Scope& s,
                                                                   const platform::Uuid& id) const {
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // the activity exists. The outer one must be tested first, since the inner one is there only on
  // success.
  auto found = repo_->GetActivityByID(s, id);
  if (!found) return platform::Unexpected(found.error(), "Failed to get activity");
  if (!*found) return Fail(platform::NewNotFoundError("Activity"));
  return std::move(**found);
}

Expected<IdResponse> ProgramKhususService::CreateActivity(const platform::Scope& s, const CreateActivityBody& body,
                                                          const std::optional<platform::Uuid>& created_by) const {
  // The parsed day goes to the repository beside the body, whose activity_date is still the raw
  // text.
  auto day = platform::Date::Parse(body.activity_date);
  if (!day) return Fail(platform::NewValidationError("Format tanggal tidak valid (YYYY-MM-DD)"));
  auto id = repo_->CreateActivity(s, body, *day, created_by);
  if (!id) return platform::Unexpected(id.error(), "Failed to create activity");
  return IdResponse{*id};
}

Expected<IdResponse> ProgramKhususService::AddParticipant(const platform::Scope& s, NewParticipant p) const {
  // p is taken by value, so the default changes this copy and not the caller's record.
  if (p.status.empty()) p.status = "hadir";
  // The activity, the patient and the visit are checked and held in the
  // insert's transaction.
  platform::Uuid id;
  // id is passed to be filled, and is read only after kDone. The other outcomes return from the
  // switch before it is used.
  auto added = repo_->AddParticipant(s, p, id);
  if (!added) return platform::Unexpected(added.error(), "Failed to add participant");
  switch (*added) {
    case ProgramKhususRepository::Added::kActivityNotFound:
      return Fail(platform::NewNotFoundError("Activity"));
    case ProgramKhususRepository::Added::kPatientNotFound:
      return Fail(platform::NewNotFoundError("Patient"));
    case ProgramKhususRepository::Added::kVisitNotFound:
      return Fail(platform::NewNotFoundError("Visit"));
    case ProgramKhususRepository::Added::kDone:
      break;
  }
  return IdResponse{id};
}

Expected<std::vector<ParticipantResponse>> ProgramKhususService::ListParticipants(
    const platform::Scope& s, const platform::Uuid& activity_id) const {
  // An activity of another centre gives an empty list and no 404, because the repository does not
  // tell it apart from an activity without participants.
  auto rows = repo_->ListParticipants(s, activity_id);
  if (!rows) return platform::Unexpected(rows.error(), "Failed to list participants");
  return rows;
}

Expected<ParticipantByVisitResponse> ProgramKhususService::GetParticipantByVisitID(
    const platform::Scope& s, const platform::Uuid& visit_id) const {
  // The visit is looked up first so that the two 404 answers can differ: the second query alone
  // could not tell an unknown visit from one without a participation. No transaction is passed, so
  // the visit row is not held between the two queries.
  auto visit = repo_->HasVisit(s, visit_id);
  if (!visit) return platform::Unexpected(visit.error(), "Failed to find visit");
  if (!*visit) return Fail(platform::NewNotFoundError("Visit"));
  auto found = repo_->GetParticipantByVisitID(s, visit_id);
  if (!found) return platform::Unexpected(found.error(), "Failed to get participant");
  if (!*found) return Fail(platform::NewNotFoundError("Participant"));
  return **found;
}

}  // namespace area::programme
