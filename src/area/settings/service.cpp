/*
 * Carries each settings call from the routes to the repository and turns the outcome into what a
 * caller sees: a failed query becomes an internal error with a message for that operation, and an
 * absent row becomes a not-found error. The scope is passed on unchanged, since the repository is
 * what limits the rows to one centre.
 */
#include "area/settings/service.hpp"

#include "area/settings/repository.hpp"
#include "platform/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/records.hpp"

namespace area::settings {

namespace log = platform::log;
using platform::Expected;
using platform::Fail;
using platform::Internal;
using platform::Scope;

SettingsService::SettingsService(std::shared_ptr<SettingsRepository> repo) : repo_(std::move(repo)) {}

Expected<std::vector<Setting>> SettingsService::List(const Scope& s, const std::string& category) const {
  auto settings = repo_->List(s, category);
  if (!settings) return Internal(settings.error(), "Failed to list settings");
  return std::move(*settings);
}

Expected<Setting> SettingsService::Get(const Scope& s, const std::string& category, const std::string& key) const {
  auto setting = repo_->Get(s, category, key);
  if (!setting) return Internal(setting.error(), "Failed to get setting");
  // The outer layer holds a failed read and the inner one an absent row, so the failure is tested
  // first.
  if (!*setting) return Fail(platform::NewNotFoundError("Setting"));
  return std::move(**setting);
}

Expected<Setting> SettingsService::Upsert(const Scope& s, const SettingUpsertRequest& req) const {
  Setting setting;
  platform::CopyMembers(setting, static_cast<const SettingKey&>(req));
  // An empty description stays unset here, which tells the repository that none was given.
  if (!req.description.empty()) setting.description = std::optional<std::string>(req.description);
  if (auto saved = repo_->Upsert(s, setting); !saved) return Internal(saved.error(), "Failed to upsert setting");
  // The answer shows the description as given: none when the request gave
  // none, even where the stored row keeps an earlier one.
  return setting;
}

Expected<void> SettingsService::Delete(const Scope& s, const std::string& category, const std::string& key) const {
  auto deleted = repo_->Delete(s, category, key);
  if (!deleted) return Internal(deleted.error(), "Failed to delete setting");
  if (!*deleted) return Fail(platform::NewNotFoundError("Setting"));
  return {};
}

}  // namespace area::settings
