/*
 * Declares the handler class for roles and permissions and defines its factory inline. Each method
 * writes its answer to the response writer.
 */
#pragma once
// HTTP handlers of roles and permissions (/roles).
#include <memory>

#include "platform/http/http.hpp"

namespace service {
class RoleService;
}
namespace validator {
class Validator;
}

namespace handler::role {

// Holds a shared service and a borrowed validator, with no state kept between requests.
class Handler {
 public:
  Handler(std::shared_ptr<service::RoleService> service, const validator::Validator* validator);

  void List(platform::http::ResponseWriter& w, platform::http::Request& r);
  // Takes neither an id nor the caller's centre from the request.
  void ListPermissions(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Get(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Create(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Update(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Delete(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  std::shared_ptr<service::RoleService> service_;
  // Not owned; it must outlive the handler and must not be null.
  const validator::Validator* validator_;
};

// Defined in the header, so it must be inline: several source files may include it without
// breaking the one-definition rule.
inline std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::RoleService> service,
                                           const validator::Validator* validator) {
  return std::make_unique<Handler>(std::move(service), validator);
}

}  // namespace handler::role
