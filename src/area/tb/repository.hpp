#pragma once
// The tuberculosis records in PostgreSQL. A record belongs to a centre
// through its participant's activity; every method keeps to the scope's
// centre. A save writes the record and all four lists in one transaction
// that holds the record's row lock: it is stored whole or not at all, and of
// two saves of one record the later one replaces the earlier one's lists
// whole. A read sees the record and its lists as one snapshot.
#include <functional>
#include <memory>
#include <optional>

#include "area/tb/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Querier;
}  // namespace platform::db

namespace area::tb {

class TbRepository {
 public:
  explicit TbRepository(std::shared_ptr<platform::db::Pool> pool);

  // The new record of the participant with its lists, as stored, after
  // check(tx) passed in the same transaction (the caller's checks that the
  // records the body names are the centre's; its error is given back
  // unchanged, nothing stored).
  using Check = std::function<platform::Expected<void>(const platform::db::Querier& tx)>;
  platform::Expected<TbAssessmentResponse> Create(const platform::Scope& s, const platform::Uuid& participant_id,
                                                  const TbValues& values, const TbLists& lists,
                                                  const Check& check) const;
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
