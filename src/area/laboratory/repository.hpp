#pragma once
// The laboratory's orders, items and results in PostgreSQL. Every method
// keeps to the scope's centre: an order is the centre's by its own row, an
// item by its order, a result by its item's order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "area/laboratory/face.hpp"
#include "area/laboratory/model.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::laboratory {

// Filters of the centre's order list; an absent bound or an empty status
// adds no condition. Both bounds take their whole day.
struct ListFilter {
  std::optional<platform::Date> from_date;
  std::optional<platform::Date> to_date;
  std::string status;
};

// The reads of LabOrders (face.hpp) are told there.
class LaboratoryRepository : public LabOrders {
 public:
  explicit LaboratoryRepository(std::shared_ptr<platform::db::Pool> pool);

  // Whether the centre has the visit, of a living patient.
  platform::Expected<bool> HasVisit(const platform::Scope& s, const platform::Uuid& visit_id) const;
  // The position of the first id that names no lab test; none when all do.
  platform::Expected<std::optional<size_t>> FirstUnknownTest(const platform::Context& ctx,
                                                             const std::vector<platform::Uuid>& ids) const;
  // What a create found of the records its order names.
  enum class Created { kDone, kVisitNotFound, kMedicalRecordNotFound };
  // Inserts the order of the actor's centre under a new order number and one
  // item per test (priority = position) in one transaction that first finds
  // the centre's visit and holds its living patient (visit::HoldVisit) and,
  // when the order names one,
  // its medical record of the centre; nothing is stored (and no number
  // drawn) when either is not the centre's. Fills the number and the times
  // the database sets.
  platform::Expected<Created> CreateLabOrder(const platform::Actor& a, LabOrder& o,
                                             const std::vector<platform::Uuid>& test_ids) const;
  platform::Expected<std::optional<LabOrder>> FindLabOrder(const platform::Scope& s,
                                                           const platform::Uuid& id) const override;
  platform::Expected<std::vector<LabOrder>> ListLabOrdersByVisit(const platform::Scope& s,
                                                                 const platform::Uuid& visit_id) const;
  // A page of the centre's orders, newest first, and the count of all that match.
  platform::Expected<std::pair<std::vector<LabOrder>, int64_t>> ListLabOrders(const platform::Scope& s,
                                                                              const ListFilter& f, int64_t limit,
                                                                              int64_t offset) const;
  // Sets the given columns; false when the centre has no such order.
  platform::Expected<bool> UpdateLabOrder(const platform::Scope& s, const platform::Uuid& id,
                                          const std::optional<std::string>& status,
                                          const std::optional<std::string>& notes) const;

  // The item with its test and result.
  platform::Expected<std::optional<LabOrderItem>> FindItem(const platform::Scope& s, const platform::Uuid& id) const;
  // Marks the specimen collected now by the actor; false when the centre has
  // no such item.
  platform::Expected<bool> RecordSpecimen(const platform::Actor& a, const platform::Uuid& item_id,
                                          const std::optional<std::string>& notes) const;
  // Inserts the item's result or replaces the values of the one it has (one
  // statement: concurrent first entries end with one row); the stored row.
  platform::Expected<std::optional<LabResult>> SaveResult(const platform::Actor& a, const LabResult& r) const;
  platform::Expected<std::optional<LabResult>> FindResult(const platform::Scope& s, const platform::Uuid& id) const;
  // Stamps the verification by the actor; the stored row, none when the
  // centre has no such result.
  platform::Expected<std::optional<LabResult>> VerifyResult(const platform::Actor& a, const platform::Uuid& id) const;

 private:
  // Fills the items of the orders, in priority order, then test name.
  platform::Expected<void> LoadItems(const platform::Context& ctx, std::vector<LabOrder>& orders) const;

  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::laboratory
