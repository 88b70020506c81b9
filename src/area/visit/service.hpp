#pragma once
// The rules of the visits and the daily queue: registration for today with
// its visit and queue numbers, status changes, completion. Everything keeps
// to the caller's centre; a visit of another centre answers as a missing one.
#include <memory>
#include <string>
#include <vector>

#include "area/visit/records.hpp"
#include "frame/pagination/pagination.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::visit {

class VisitRepository;

class VisitService {
 public:
  // The writes of more than one statement run in transactions of the pool.
  VisitService(std::shared_ptr<VisitRepository> repo, std::shared_ptr<platform::db::Pool> pool);

  platform::Expected<pagination::Page<std::vector<VisitResponse>>> ListVisits(const platform::Scope& s,
                                                                              const pagination::Params& params,
                                                                              const ListFilter& filter) const;
  platform::Expected<VisitResponse> GetVisit(const platform::Scope& s, const platform::Uuid& id) const;
  // Registers the visit for today (a Sunday moves to the Monday) with its
  // visit number, queue number and queue row.
  platform::Expected<VisitResponse> CreateVisit(const platform::Actor& a, const CreateVisitRequest& req) const;
  platform::Expected<VisitResponse> UpdateVisit(const platform::Actor& a, const platform::Uuid& id,
                                                const UpdateVisitRequest& req) const;
  platform::Expected<void> UpdateVisitStatus(const platform::Actor& a, const platform::Uuid& id,
                                             const std::string& status) const;
  platform::Expected<void> CompleteVisit(const platform::Actor& a, const platform::Uuid& id,
                                         const CompleteVisitRequest& req) const;
  // queue_date "YYYY-MM-DD", or empty for the server's local today.
  platform::Expected<std::vector<VisitQueueResponse>> ListQueue(const platform::Scope& s, const platform::Uuid& poli_id,
                                                                const std::string& queue_date,
                                                                const std::string& status) const;

 private:
  std::shared_ptr<VisitRepository> repo_;
  std::shared_ptr<platform::db::Pool> pool_;
};

// The day of a visit registered at `now`: a Sunday (in now's zone) becomes
// the Monday at the same clock time; every other day stays.
platform::Time VisitDateFor(const platform::Time& now);

}  // namespace area::visit
