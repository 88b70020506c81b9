/*
 * Passes the settings operations of one health centre to the repository and turns its results into
 * response objects. List and Upsert log a repository failure and answer with a general internal
 * error, so its text goes to the log and not to the caller. Nothing is kept between calls.
 */
#include "service/settings_service.hpp"

#include "pkg/response/response.hpp"
#include "platform/log/log.hpp"
#include "repository/settings_repository.hpp"

namespace service {

namespace log = platform::log;

// The methods call through the pointer without testing it, so it must not be null.
SettingsService::SettingsService(std::shared_ptr<repository::SettingsRepository> repo) : repo_(std::move(repo)) {}

std::shared_ptr<SettingsService> NewSettingsService(std::shared_ptr<repository::SettingsRepository> repo) {
  return std::make_shared<SettingsService>(std::move(repo));
}

platform::Expected<std::vector<dto::response::SettingResponse>> SettingsService::List(
    const platform::Context& ctx, const platform::Uuid& puskesmas_id, const std::string& category) const {
  auto settings = repo_->ListByPuskesmas(ctx, puskesmas_id, category);
  if (!settings) {
    log::Error().Err(settings.error()).Msg("Failed to list settings");
    return platform::Fail(response::ErrInternal);
  }
  std::vector<dto::response::SettingResponse> out;
  // An empty result skips the loop and answers an empty list, not an error.
  out.reserve(settings->size());
  for (const auto& s : *settings) out.push_back(dto::response::ToSettingResponse(s));
  return out;
}

platform::Expected<dto::response::SettingResponse> SettingsService::Get(const platform::Context& ctx,
                                                                        const platform::Uuid& puskesmas_id,
                                                                        const std::string& category,
                                                                        const std::string& key) const {
  auto setting = repo_->GetByKey(ctx, puskesmas_id, category, key);
  // The order of the two tests matters: the result may be dereferenced only once the lookup is
  // known to have succeeded, and the inner test then tells whether a setting was found.
  if (!setting || !*setting) return platform::Fail(response::NewNotFoundError("Setting"));
  return dto::response::ToSettingResponse(**setting);
}

platform::Expected<dto::response::SettingResponse> SettingsService::Upsert(
    const platform::Context& ctx, const platform::Uuid& puskesmas_id,
    const dto::request::SettingUpsertRequest& req) const {
  model::Setting setting;
  // The centre comes from the argument, not from the request body, so a request cannot name
  // another centre to write to.
  setting.puskesmas_id = puskesmas_id;
  setting.category = req.category;
  setting.key = req.key;
  setting.value = req.value;
  // An empty text in the request goes to the repository as no description, not as an empty one.
  if (!req.description.empty()) setting.description = std::optional<std::string>(req.description);

  auto saved = repo_->Upsert(ctx, setting);
  if (!saved) {
    log::Error().Err(saved.error()).Msg("Failed to upsert setting");
    return platform::Fail(response::ErrInternal);
  }
  // The answer shows the description as given: none when the request gave
  // none, even where the stored row keeps an earlier one.
  return dto::response::ToSettingResponse(setting);
}

platform::Expected<void> SettingsService::Delete(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                                 const std::string& category, const std::string& key) const {
  auto deleted = repo_->Delete(ctx, puskesmas_id, category, key);
  if (!deleted) return platform::Fail(response::NewNotFoundError("Setting"));
  return {};
}

}  // namespace service
