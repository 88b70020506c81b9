/*
 * Declares the handler class for the health-centre routes and its factory. Each method answers
 * through the response writer and returns nothing, and the members hold no state of a request.
 */
#pragma once
// HTTP handlers of the health-centre registry.
#include <memory>

#include "platform/http/http.hpp"

namespace service {
// Named only, since the class stores a pointer to it; the implementation includes the full
// definition.
class PuskesmasService;
}
namespace validator {
class Validator;
}

namespace handler::puskesmas {

class Handler {
 public:
  Handler(std::shared_ptr<service::PuskesmasService> service, const validator::Validator* validator);

  // GET /puskesmas?page=&per_page=&search=&is_active=&sort_by=&sort_order=
  void List(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /puskesmas/{id}
  void Get(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /puskesmas
  void Create(platform::http::ResponseWriter& w, platform::http::Request& r);
  // PUT /puskesmas/{id}
  void Update(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  std::shared_ptr<service::PuskesmasService> service_;
  // Borrowed, so it must be valid for the handler's whole life.
  const validator::Validator* validator_;
};

std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::PuskesmasService> service,
                                    const validator::Validator* validator);

}  // namespace handler::puskesmas
