#pragma once
// The registry of health centres in the puskesmas table. The registry is the
// list of tenants itself: it is not kept to the caller's centre.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "area/puskesmas/model.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::puskesmas {

struct ListFilter {
  std::string search;             // matches name or code (ILIKE %search%)
  std::optional<bool> is_active;  // no filter when absent
  std::string sort_by;            // name, code, created_at or is_active; else name
  std::string sort_order;         // DESC in any case sorts descending; else ascending
};

class PuskesmasRepository {
 public:
  explicit PuskesmasRepository(std::shared_ptr<platform::db::Pool> pool);

  // The page of records and the number of all matching ones.
  platform::Expected<std::pair<std::vector<Puskesmas>, int64_t>> List(const platform::Context& ctx,
                                                                      const ListFilter& filter, int64_t limit,
                                                                      int64_t offset) const;
  // Empty when there is no such health centre.
  platform::Expected<std::optional<Puskesmas>> FindByID(const platform::Context& ctx, const platform::Uuid& id) const;
  // Inserts the record, giving it a random id when it has none; fills
  // created_at and updated_at.
  platform::Expected<void> Create(const platform::Context& ctx, Puskesmas& p) const;
  // Reads the row with p's id under its lock into p, lets apply() change it,
  // rewrites every field and refreshes updated_at, in one transaction; fills
  // created_at and updated_at from the stored row. False when there is no
  // such row.
  platform::Expected<bool> Update(const platform::Context& ctx, Puskesmas& p,
                                  const std::function<void(Puskesmas&)>& apply) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::puskesmas
