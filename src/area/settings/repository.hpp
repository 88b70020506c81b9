#pragma once
// The settings a health centre keeps for itself, in the settings table;
// every method keeps to the scope's centre.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/settings/model.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"

namespace platform::db {
class Pool;
}

namespace area::settings {

class SettingsRepository {
 public:
  explicit SettingsRepository(std::shared_ptr<platform::db::Pool> pool);

  // The centre's settings ordered by category and key; an empty category
  // means all categories.
  platform::Expected<std::vector<Setting>> List(const platform::Scope& s, const std::string& category) const;
  // Empty when the centre has no such setting.
  platform::Expected<std::optional<Setting>> Get(const platform::Scope& s, const std::string& category,
                                                 const std::string& key) const;
  // Inserts or replaces the value (and a given description) of the centre's
  // setting; fills id, created_at and updated_at from the stored row.
  platform::Expected<void> Upsert(const platform::Scope& s, Setting& setting) const;
  // False when the centre had no such setting.
  platform::Expected<bool> Delete(const platform::Scope& s, const std::string& category, const std::string& key) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::settings
