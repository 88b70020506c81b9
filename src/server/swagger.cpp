/*
 * Builds a handler that answers each request with a not-found response, whatever its path.
 */
#include "server/swagger.hpp"

#include "pkg/response/response.hpp"

namespace server {

platform::http::Handler SwaggerHandler(const std::string&) {
  return [](platform::http::ResponseWriter& w, platform::http::Request&) {
    response::NotFound(w, "Resource not found");
  };
}

}  // namespace server
