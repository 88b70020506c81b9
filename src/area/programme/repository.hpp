#pragma once
// The special programmes in PostgreSQL. An activity belongs to a health
// centre; a participant through its activity. Every method keeps to the
// scope's centre: another centre's activity or participant is not found.
// The checks of the centre's visits, patients and participants are here too,
// for the registers that hang their records on them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "area/programme/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Querier;
}  // namespace platform::db

namespace area::programme {

class ProgramKhususRepository {
 public:
  explicit ProgramKhususRepository(std::shared_ptr<platform::db::Pool> pool);

  // The active types in their order.
  platform::Expected<std::vector<ProgramTypeResponse>> ListTypes(const platform::Context& ctx) const;
  // A page of the centre's activities, newest day first, and the count of all
  // that match.
  platform::Expected<std::pair<std::vector<ActivityResponse>, int64_t>> ListActivities(const platform::Scope& s,
                                                                                       const ActivityFilter& f,
                                                                                       int64_t limit,
                                                                                       int64_t offset) const;
  platform::Expected<std::optional<ActivityDetailResponse>> GetActivityByID(const platform::Scope& s,
                                                                            const platform::Uuid& id) const;
  platform::Expected<platform::Uuid> CreateActivity(const platform::Scope& s, const CreateActivityBody& body,
                                                    const platform::Date& day,
                                                    const std::optional<platform::Uuid>& created_by) const;
  // What adding a participant found of the records it names.
  enum class Added { kDone, kActivityNotFound, kPatientNotFound, kVisitNotFound };
  // Adds the participant to the centre's activity in one transaction that
  // first finds and holds (FOR SHARE) the activity, the living patient and,
  // when given, the visit of the centre, in this order; nothing is stored
  // when one is not the centre's. Fills id.
  platform::Expected<Added> AddParticipant(const platform::Scope& s, const NewParticipant& p, platform::Uuid& id) const;
  // The participants of the centre's activity whose patient is not deleted,
  // by name; none for an activity of another centre.
  platform::Expected<std::vector<ParticipantResponse>> ListParticipants(const platform::Scope& s,
                                                                        const platform::Uuid& activity_id) const;
  // The newest participation recorded for the visit in the centre.
  platform::Expected<std::optional<ParticipantByVisitResponse>> GetParticipantByVisitID(
      const platform::Scope& s, const platform::Uuid& visit_id) const;

  // Whether the centre has the activity / the living patient / the visit /
  // the participant (through its activity). Asked in a transaction (tx),
  // the row found is held (FOR SHARE) until it ends.
  platform::Expected<bool> HasActivity(const platform::Scope& s, const platform::Uuid& id,
                                       const platform::db::Querier* tx = nullptr) const;
  platform::Expected<bool> HasPatient(const platform::Scope& s, const platform::Uuid& id,
                                      const platform::db::Querier* tx = nullptr) const;
  platform::Expected<bool> HasVisit(const platform::Scope& s, const platform::Uuid& id,
                                    const platform::db::Querier* tx = nullptr) const;
  platform::Expected<bool> HasParticipant(const platform::Scope& s, const platform::Uuid& id,
                                          const platform::db::Querier* tx = nullptr) const;

 private:
  // sql names the centre's row by $1 (the id) and $2 (the centre); lock is
  // its locking clause, used in a transaction only.
  platform::Expected<bool> Exists(const platform::Scope& s, const char* sql, const char* lock, const platform::Uuid& id,
                                  const platform::db::Querier* tx) const;
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::programme
