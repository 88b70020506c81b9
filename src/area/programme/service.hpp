#pragma once
// The rules of the special programmes: the paging of the activity list, the
// day of a new activity, the default status of a participant, and that every
// activity, patient and visit named belongs to the caller's centre.
#include <memory>
#include <optional>
#include <vector>

#include "area/programme/records.hpp"
#include "frame/pagination/pagination.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"

namespace area::programme {

class ProgramKhususRepository;

class ProgramKhususService {
 public:
  explicit ProgramKhususService(std::shared_ptr<ProgramKhususRepository> repo);

  platform::Expected<std::vector<ProgramTypeResponse>> ListTypes(const platform::Context& ctx) const;
  // meta carries the page and size applied, total_pages 0 when nothing matches.
  platform::Expected<pagination::Page<std::vector<ActivityResponse>>> ListActivities(const platform::Scope& s,
                                                                                     const ActivityFilter& f,
                                                                                     pagination::Params p) const;
  // 404 "Activity not found" when the centre has no such activity.
  platform::Expected<ActivityDetailResponse> GetActivity(const platform::Scope& s, const platform::Uuid& id) const;
  // 422 "Format tanggal tidak valid (YYYY-MM-DD)" for a day that is no date.
  platform::Expected<IdResponse> CreateActivity(const platform::Scope& s, const CreateActivityBody& body,
                                                const std::optional<platform::Uuid>& created_by) const;
  // 404 "Activity not found", "Patient not found" or "Visit not found" when
  // the centre has no such activity, living patient or visit.
  platform::Expected<IdResponse> AddParticipant(const platform::Scope& s, NewParticipant p) const;
  platform::Expected<std::vector<ParticipantResponse>> ListParticipants(const platform::Scope& s,
                                                                        const platform::Uuid& activity_id) const;
  // 404 "Visit not found" for a visit the centre does not have, 404
  // "Participant not found" for one of its visits without a participation.
  platform::Expected<ParticipantByVisitResponse> GetParticipantByVisitID(const platform::Scope& s,
                                                                         const platform::Uuid& visit_id) const;

 private:
  std::shared_ptr<ProgramKhususRepository> repo_;
};

}  // namespace area::programme
