// The route frame: the open routes outside /api/v1, the /api/v1 sub-router
// with its open group, the patient-portal sub-router and the staff group, and
// the answers for unmatched paths and wrong methods.
#include "handler/health/handler.hpp"
// @includes
#include "middleware/auth.hpp"
#include "pkg/response/response.hpp"
#include "platform/http/router.hpp"
#include "server/routes.hpp"
#include "server/server.hpp"
#include "server/swagger.hpp"

namespace server {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Router;

namespace {
struct MessageOnly {
  bool success = false;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(MessageOnly, (), (success, message))
}  // namespace

void Server::setupRoutes() {
  auto& root = *router_;
  auto* health = healthHandler_.get();

  root.Get("/health", Bind(health, &handler::health::Handler::Health));
  root.Get("/health/ready", Bind(health, &handler::health::Handler::Ready));
  root.Get("/health/live", Bind(health, &handler::health::Handler::Live));
  root.Get("/swagger/*", SwaggerHandler("/swagger/doc.json"));

  root.Route("/api/v1", [&](Router& api) {
    // The open group.
    api.Group([&](Router& open) {
      (void)open;
      // @open-routes
    });

    // The patient portal.
    // @portal

    // The staff group.
    api.Group([&](Router& staff) {
      staff.Use(middleware::Authenticate(cfg_.JWT, redis_));
      // @staff-middleware
      // @staff-routes-before-stats
      staff.Get("/health/stats", Bind(health, &handler::health::Handler::Stats));
      // @staff-groups (in the order of the route frame)
    });
  });

  root.NotFound([](ResponseWriter& w, Request&) { response::NotFound(w, "Resource not found"); });
  root.MethodNotAllowed(
      [](ResponseWriter& w, Request&) { response::JSON(w, 405, MessageOnly{false, "Method not allowed"}); });
}

}  // namespace server
