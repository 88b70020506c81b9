#pragma once
// Per-centre settings in the settings table.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/setting.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace repository {

class SettingsRepository {
 public:
  explicit SettingsRepository(std::shared_ptr<platform::db::Pool> pool);

  // The centre's settings ordered by category and key; an empty category
  // means all categories.
  platform::Expected<std::vector<model::Setting>> ListByPuskesmas(const platform::Context& ctx,
                                                                  const platform::Uuid& puskesmas_id,
                                                                  const std::string& category) const;
  // Empty when the centre has no such setting.
  platform::Expected<std::optional<model::Setting>> GetByKey(const platform::Context& ctx,
                                                             const platform::Uuid& puskesmas_id,
                                                             const std::string& category, const std::string& key) const;
  // Inserts or replaces the value (and a given description) of the centre's
  // setting; fills id, created_at and updated_at from the stored row.
  platform::Expected<void> Upsert(const platform::Context& ctx, model::Setting& setting) const;
  // Fails with "setting not found" when no row was deleted.
  platform::Expected<void> Delete(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                  const std::string& category, const std::string& key) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

std::shared_ptr<SettingsRepository> NewSettingsRepository(std::shared_ptr<platform::db::Pool> pool);

}  // namespace repository
