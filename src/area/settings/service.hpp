#pragma once
// The rules of a centre's own settings.
#include <memory>
#include <string>
#include <vector>

#include "area/settings/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"

namespace area::settings {

class SettingsRepository;

class SettingsService {
 public:
  explicit SettingsService(std::shared_ptr<SettingsRepository> repo);

  // The centre's settings; an empty category means all categories.
  platform::Expected<std::vector<Setting>> List(const platform::Scope& s, const std::string& category) const;
  platform::Expected<Setting> Get(const platform::Scope& s, const std::string& category, const std::string& key) const;
  // Saves the setting the body names.
  platform::Expected<Setting> Upsert(const platform::Scope& s, const SettingUpsertRequest& req) const;
  platform::Expected<void> Delete(const platform::Scope& s, const std::string& category, const std::string& key) const;

 private:
  std::shared_ptr<SettingsRepository> repo_;
};

}  // namespace area::settings
