#pragma once
// The tuberculosis records in PostgreSQL. A record belongs to a centre
// through its participant's activity; every method keeps to the scope's
// centre. A save writes the record and all four lists in one transaction
// that holds the record's row lock: it is stored whole or not at all, and of
// two saves of one record the later one replaces the earlier one's lists
// whole. A read sees the record and its lists as one snapshot.
#include <memory>
#include <optional>

#include "area/tb/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::tb {

class TbRepository {
 public:
  explicit TbRepository(std::shared_ptr<platform::db::Pool> pool);

  // The new record of the participant (which the caller checked is the
  // centre's) with its lists, as stored.
  platform::Expected<TbAssessmentResponse> Create(const platform::Scope& s, const platform::Uuid& participant_id,
                                                  const TbValues& values, const TbLists& lists) const;
  // The record overwritten with the values and lists, as stored; none when
  // the centre has no such record (nothing is written then).
  platform::Expected<std::optional<TbAssessmentResponse>> Update(const platform::Scope& s, const platform::Uuid& id,
                                                                 const TbValues& values, const TbLists& lists) const;
  // The newest record reachable through the visit, with its lists.
  platform::Expected<std::optional<TbAssessmentResponse>> GetByVisitID(const platform::Scope& s,
                                                                       const platform::Uuid& visit_id) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::tb
