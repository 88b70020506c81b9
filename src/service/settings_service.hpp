/*
 * Declares the service that lists, reads, stores and deletes settings, each call bound to one
 * centre by puskesmas_id. A single setting is addressed by centre, category and key together, so
 * the same key may appear under two categories. Failures come back in the Expected result.
 */
#pragma once
// The rules of per-centre settings.
#include <memory>
#include <string>
#include <vector>

#include "dto/request/settings_request.hpp"
#include "dto/response/settings_response.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace repository {
class SettingsRepository;
}

namespace service {

class SettingsService {
 public:
  explicit SettingsService(std::shared_ptr<repository::SettingsRepository> repo);

  // The centre's settings; an empty category means all categories.
  platform::Expected<std::vector<dto::response::SettingResponse>> List(const platform::Context& ctx,
                                                                       const platform::Uuid& puskesmas_id,
                                                                       const std::string& category) const;
  platform::Expected<dto::response::SettingResponse> Get(const platform::Context& ctx,
                                                         const platform::Uuid& puskesmas_id,
                                                         const std::string& category, const std::string& key) const;
  // Category, key, value and description all come from req; the centre is passed apart from it.
  platform::Expected<dto::response::SettingResponse> Upsert(const platform::Context& ctx,
                                                            const platform::Uuid& puskesmas_id,
                                                            const dto::request::SettingUpsertRequest& req) const;
  platform::Expected<void> Delete(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                  const std::string& category, const std::string& key) const;

 private:
  // The only state; shared ownership keeps the repository alive as long as the service.
  std::shared_ptr<repository::SettingsRepository> repo_;
};

std::shared_ptr<SettingsService> NewSettingsService(std::shared_ptr<repository::SettingsRepository> repo);

}  // namespace service
