// The route frame: the open routes outside /api/v1, the /api/v1 sub-router
// with its open group, the patient portal's group behind the portal token,
// and the staff group behind the staff token and the audit recorder, and the
// answers for unmatched paths and wrong methods. The areas' rows (kit::Table) are mounted into it.
#include "frame/middleware/audit.hpp"
#include "frame/middleware/auth.hpp"
#include "frame/response/response.hpp"
#include "frame/server/listener_rules.hpp"
#include "frame/server/server.hpp"
#include "frame/server/swagger.hpp"
#include "platform/http/router.hpp"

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
  // The bounded routes' requests take turns at one gate, past their staff
  // or portal gate.
  workGate_ = WorkGate::ForThisMachine();
  const kit::InTurn in_turn = [gate = workGate_](platform::http::Handler h) { return gate->InTurn(std::move(h)); };
  table_.Mount(kit::Group::kRoot, root, in_turn);
  platform::http::Handler swagger = SwaggerHandler("/swagger/doc.json");
  root.Get("/swagger", swagger);
  root.Get("/swagger/*", swagger);

  root.Route("/api/v1", [&](Router& api) {
    api.Group([&](Router& open) { table_.Mount(kit::Group::kOpen, open, in_turn); });
    // The patient portal: its own token, no audit recorder, no permission gate.
    api.Group([&](Router& portal) {
      portal.Use(middleware::AuthenticatePatient(cfg_.JWT, redis_));
      table_.Mount(kit::Group::kPortal, portal, in_turn);
    });

    api.Group([&](Router& staff) {
      staff.Use(middleware::Authenticate(cfg_.JWT, redis_));
      staff.Use(
          middleware::Audit(auditQueue_, rules_->Unaudited(), middleware::TrustedProxies(cfg_.Server.TrustedProxies)));
      table_.Mount(kit::Group::kStaff, staff, in_turn);
      table_.Mount(kit::Group::kMaster, staff, in_turn);
    });
  });

  root.NotFound([](ResponseWriter& w, Request&) { response::NotFound(w, "Resource not found"); });
  root.MethodNotAllowed([](ResponseWriter& w, Request&) {
    response::JSON(w, 405, MessageOnly{false, "Method not allowed"});
  });
}

}  // namespace server
