#pragma once
// Radiology orders and their examinations in PostgreSQL; every method keeps
// to the scope's centre.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/radiology/model.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::radiology {

class RadiologyRepository {
 public:
  explicit RadiologyRepository(std::shared_ptr<platform::db::Pool> pool);

  // Inserts the order of the actor's centre under a new order number and
  // its examinations, in their order, in one transaction that first finds
  // the centre's visit and holds its living patient (visit::HoldVisit);
  // false, with nothing stored and no number drawn, when the centre has no
  // such visit or its patient is deleted. The keys and times
  // come from the database.
  platform::Expected<bool> CreateOrder(const platform::Actor& a, RadiologyOrder& o,
                                       std::vector<RadiologyOrderItem>& items) const;
  // The order with its examinations, its visit with the patient, and its creator.
  platform::Expected<std::optional<RadiologyOrder>> FindOrder(const platform::Scope& s, const platform::Uuid& id) const;
  // The orders of a visit, newest first, with examinations and creator.
  platform::Expected<std::vector<RadiologyOrder>> ListOrdersByVisit(const platform::Scope& s,
                                                                    const platform::Uuid& visit_id) const;

 private:
  platform::Expected<void> LoadItems(const platform::Context& ctx, std::vector<RadiologyOrder>& orders) const;
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::radiology
