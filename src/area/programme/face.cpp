#include "area/programme/face.hpp"

#include "area/programme/repository.hpp"
#include "platform/log/log.hpp"

namespace area::programme {

std::unexpected<platform::Error> Failed(const platform::Error& cause, std::string_view message) {
  platform::log::Error().Err(cause).Msg(message);
  return platform::Fail(std::string(message));
}

platform::Expected<void> CheckVisit(const std::shared_ptr<platform::db::Pool>& pool, const platform::Scope& s,
                                    const platform::Uuid& visit_id) {
  auto visit = ProgramKhususRepository(pool).HasVisit(s, visit_id);
  if (!visit) return Failed(visit.error(), "Failed to find visit");
  if (!*visit) return platform::Fail(platform::NewNotFoundError("Visit"));
  return {};
}

platform::Expected<void> CheckParticipant(const std::shared_ptr<platform::db::Pool>& pool, const platform::Scope& s,
                                          const platform::Uuid& participant_id) {
  auto participant = ProgramKhususRepository(pool).HasParticipant(s, participant_id);
  if (!participant) return Failed(participant.error(), "Failed to find participant");
  if (!*participant) return platform::Fail(platform::NewNotFoundError("Participant"));
  return {};
}

}  // namespace area::programme
