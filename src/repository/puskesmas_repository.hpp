#pragma once
// The registry of health centres in the puskesmas table.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/puskesmas.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace repository {

struct PuskesmasListParams {
  std::string Search;            // matches name or code (ILIKE %Search%)
  std::optional<bool> IsActive;  // no filter when absent
  int64_t Offset = 0;
  int64_t Limit = 20;
  std::string SortBy;     // name, code, created_at or is_active; else name
  std::string SortOrder;  // DESC in any case sorts descending; else ascending
};

class PuskesmasRepository {
 public:
  explicit PuskesmasRepository(std::shared_ptr<platform::db::Pool> pool);

  // The page of records and the number of all matching ones.
  platform::Expected<std::pair<std::vector<model::Puskesmas>, int64_t>> List(const platform::Context& ctx,
                                                                             const PuskesmasListParams& params) const;
  // Empty when there is no such health centre.
  platform::Expected<std::optional<model::Puskesmas>> FindByID(const platform::Context& ctx,
                                                               const platform::Uuid& id) const;
  // True when a health centre other than exclude_id has the code, compared
  // without regard to letter case.
  platform::Expected<bool> ExistsCode(const platform::Context& ctx, const std::string& code,
                                      const platform::Uuid& exclude_id) const;
  // Inserts the record, giving it a random id when it has none; fills
  // created_at and updated_at.
  platform::Expected<void> Create(const platform::Context& ctx, model::Puskesmas& p) const;
  // Rewrites every field of the row with the record's id and refreshes
  // updated_at; fills created_at and updated_at from the stored row. Fails
  // with "puskesmas not found" when there is no such row.
  platform::Expected<void> Update(const platform::Context& ctx, model::Puskesmas& p) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

std::shared_ptr<PuskesmasRepository> NewPuskesmasRepository(std::shared_ptr<platform::db::Pool> pool);

}  // namespace repository
