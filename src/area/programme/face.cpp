#include "area/programme/face.hpp"

#include "area/programme/repository.hpp"
#include "platform/internal.hpp"

namespace area::programme {

namespace {

// Nothing when found; 404 "<what> not found" when not; a failed look-up
// goes back with its line (the message), to be logged once by the caller and
// answered 500.
platform::Expected<void> Found(const platform::Expected<bool>& found, const char* what, std::string_view message) {
  if (!found) return platform::UnexpectedLater(found.error(), message);
  if (!*found) return platform::Fail(platform::NewNotFoundError(what));
  return {};
}

}  // namespace

platform::Expected<void> CheckVisit(const std::shared_ptr<platform::db::Pool>& pool, const platform::Scope& s,
                                    const platform::Uuid& visit_id, const platform::db::Querier* tx) {
  return Found(ProgramKhususRepository(pool).HasVisit(s, visit_id, tx), "Visit", "Failed to find visit");
}

platform::Expected<void> CheckParticipant(const std::shared_ptr<platform::db::Pool>& pool, const platform::Scope& s,
                                          const platform::Uuid& participant_id, const platform::db::Querier* tx) {
  return Found(ProgramKhususRepository(pool).HasParticipant(s, participant_id, tx), "Participant",
               "Failed to find participant");
}

}  // namespace area::programme
