#pragma once
// HTTP handlers of the caller's own centre's settings.
#include <memory>

#include "platform/http/http.hpp"

namespace service {
class SettingsService;
}
namespace validator {
class Validator;
}

namespace handler::settings {

class Handler {
 public:
  Handler(std::shared_ptr<service::SettingsService> service, const validator::Validator* validator);

  // GET /settings?category=
  void List(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /settings/{category}/{key}
  void Get(platform::http::ResponseWriter& w, platform::http::Request& r);
  // PUT /settings/{category}/{key}: the setting saved is the one the body names.
  void Upsert(platform::http::ResponseWriter& w, platform::http::Request& r);
  // DELETE /settings/{category}/{key}
  void Delete(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  std::shared_ptr<service::SettingsService> service_;
  const validator::Validator* validator_;
};

std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::SettingsService> service,
                                    const validator::Validator* validator);

}  // namespace handler::settings
