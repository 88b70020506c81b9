#pragma once
// What other areas may use of the laboratory: its rows (model.hpp) and the
// reads they make of its orders, each keeping to the scope's centre (another
// centre's order reads as none).
#include <memory>
#include <optional>
#include <vector>

#include "area/laboratory/model.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::laboratory {

class LabOrders {
 public:
  virtual ~LabOrders() = default;

  // The order with its items, their tests and results.
  virtual platform::Expected<std::optional<LabOrder>> FindLabOrder(const platform::Scope& s,
                                                                   const platform::Uuid& id) const = 0;
  // The orders of a visit, newest first, with their items.
  virtual platform::Expected<std::vector<LabOrder>> ListLabOrdersByVisit(const platform::Scope& s,
                                                                         const platform::Uuid& visit_id) const = 0;
};

// The lab orders in the database of the pool.
std::shared_ptr<const LabOrders> NewLabOrders(std::shared_ptr<platform::db::Pool> pool);

}  // namespace area::laboratory
