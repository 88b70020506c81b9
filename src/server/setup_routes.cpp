// The route frame: the open routes outside /api/v1, the /api/v1 sub-router
// with its open group, the patient-portal sub-router and the staff group, and
// the answers for unmatched paths and wrong methods.
#include "handler/health/handler.hpp"
#include "handler/audit/handler.hpp"
#include "middleware/audit.hpp"
#include "handler/puskesmas/handler.hpp"
#include "handler/settings/handler.hpp"
#include "handler/role/handler.hpp"
#include "handler/user/handler.hpp"
#include "handler/file/handler.hpp"
#include "handler/auth/handler.hpp"
#include "handler/patient/handler.hpp"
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
// A body with just a flag and a text, used for the 405 answer below. The default of false suits an
// error, and the message has to be given.
struct MessageOnly {
  bool success = false;
  std::string message;
};
// Boost.Describe knows only the members listed here, so a field added to the struct must be added
// to this list as well to be seen by code that walks the description. The macro also has to stay
// in the struct's own namespace.
BOOST_DESCRIBE_STRUCT(MessageOnly, (), (success, message))
}  // namespace

// Fills the router from the outside in: root routes, then /api/v1 with its open and staff groups,
// then the fallback answers. It needs the handler objects to exist already, since each route
// stores a bare pointer to one of them, or to this server for the /master rows. The lambdas
// capture by reference and use names local to this function, so they must have run before it
// returns.
void Server::setupRoutes() {
  auto& root = *router_;
  // Borrowed from the unique_ptr. Bind copies the pointer into each route, so the local may go
  // away but the object may not.
  auto* health = healthHandler_.get();

  // These three sit on the root, outside the staff group, and so are reached without a token.
  // Their full paths are repeated in the skip lists of the rate limiter, the logger and the audit
  // middleware; a renamed path has to be changed there too.
  root.Get("/health", Bind(health, &handler::health::Handler::Health));
  root.Get("/health/ready", Bind(health, &handler::health::Handler::Ready));
  root.Get("/health/live", Bind(health, &handler::health::Handler::Live));
  // The document path given to the handler falls under the same wildcard, so a request for
  // /swagger/doc.json comes to this handler as well.
  root.Get("/swagger/*", SwaggerHandler("/swagger/doc.json"));

  // Paths inside are relative to this prefix: "/auth/login" below is served as /api/v1/auth/login.
  root.Route("/api/v1", [&](Router& api) {
    // The open group.
    api.Group([&](Router& open) {
      (void)open;
      {
        auto* h = authHandler_.get();
        using H = handler::auth::Handler;
        // No Authenticate is applied in this group, so these four can be called by someone who has
        // no valid token yet, or no longer knows the password. Moving one into the staff group
        // would shut those callers out.
        open.Post("/auth/login", Bind(h, &H::Login));
        open.Post("/auth/refresh", Bind(h, &H::RefreshToken));
        open.Post("/auth/forgot-password", Bind(h, &H::ForgotPassword));
        open.Post("/auth/reset-password", Bind(h, &H::ResetPassword));
      }
      // @open-routes
    });

    // The patient portal.
    // @portal

    // The staff group.
    api.Group([&](Router& staff) {
      // Applies to the whole staff group, ahead of its routes. The permission gates that
      // RegisterRows adds to single rows come on top of this and do not replace it.
      staff.Use(middleware::Authenticate(cfg_.JWT, redis_));
      // The skipped paths are written in full, with /api/v1, although the routes below are
      // relative to it. Only the stats path belongs to this group; the other two are served from
      // the root.
      staff.Use(middleware::Audit(auditQueue_, {"/health/live", "/health/ready", "/api/v1/health/stats"},
                                  middleware::TrustedProxies(cfg_.Server.TrustedProxies)));
      // @staff-middleware
      {
        auto* h = authHandler_.get();
        using H = handler::auth::Handler;
        // Registered directly and not as rows, so no permission code is asked for: a signed-in
        // caller needs no role right to log out, change a password or read the own account.
        staff.Post("/auth/logout", Bind(h, &H::Logout));
        staff.Post("/auth/change-password", Bind(h, &H::ChangePassword));
        staff.Get("/auth/me", Bind(h, &H::Me));
      }
      // @staff-routes-before-stats
      staff.Get("/health/stats", Bind(health, &handler::health::Handler::Stats));
      // The braces fill a StaffGroup in order: prefix, resource, rows. The code is built from the
      // resource, not from the path, so GET /audit-logs needs "audit:read". The path "/" stands
      // for the prefix itself.
      RegisterStaffGroup(staff, {"/audit-logs", "audit",
                                 {Row("GET", "/", Bind(auditHandler_.get(), &handler::audit::Handler::List))}});
      {
        // Both GET rows need "puskesmas:read", POST and PUT need "puskesmas:write". With no DELETE
        // row, no delete code comes into play.
        auto* h = puskesmasHandler_.get();
        using H = handler::puskesmas::Handler;
        RegisterStaffGroup(staff, {"/puskesmas",
                                   "puskesmas",
                                   {Row("GET", "/", Bind(h, &H::List)), Row("GET", "/{id}", Bind(h, &H::Get)),
                                    Row("POST", "/", Bind(h, &H::Create)), Row("PUT", "/{id}", Bind(h, &H::Update))}});
      }
      {
        // By rule the DELETE row would ask for "settings:delete", so its code is spelled out. PUT
        // arrives at the same "settings:write" by rule, which lets one code cover changing and
        // removing a setting.
        auto* h = settingsHandler_.get();
        using H = handler::settings::Handler;
        // Deleting a setting needs the write code, not a delete code.
        RegisterStaffGroup(staff, {"/settings",
                                   "settings",
                                   {Row("GET", "/", Bind(h, &H::List)),
                                    Row("GET", "/{category}/{key}", Bind(h, &H::Get)),
                                    Row("PUT", "/{category}/{key}", Bind(h, &H::Upsert)),
                                    RowWithCode("DELETE", "/{category}/{key}", Bind(h, &H::Delete),
                                                "settings:write")}});
      }
      {
        // The rule applies throughout, so this group uses all three codes: "users:read",
        // "users:write" and, for DELETE /users/{id}, "users:delete".
        auto* h = userHandler_.get();
        using H = handler::user::Handler;
        RegisterStaffGroup(staff, {"/users",
                                   "users",
                                   {Row("GET", "/", Bind(h, &H::List)), Row("GET", "/{id}", Bind(h, &H::Get)),
                                    Row("POST", "/", Bind(h, &H::Create)), Row("PUT", "/{id}", Bind(h, &H::Update)),
                                    Row("DELETE", "/{id}", Bind(h, &H::Delete))}});
      }
      {
        // Listing the permissions is a GET and so needs "roles:read", like the roles themselves.
        // The role list under /master is a separate route that asks for no code.
        auto* h = roleHandler_.get();
        using H = handler::role::Handler;
        // The literal /permissions wins over /{id}.
        RegisterStaffGroup(staff, {"/roles",
                                   "roles",
                                   {Row("GET", "/", Bind(h, &H::List)),
                                    Row("GET", "/permissions", Bind(h, &H::ListPermissions)),
                                    Row("GET", "/{id}", Bind(h, &H::Get)), Row("POST", "/", Bind(h, &H::Create)),
                                    Row("PUT", "/{id}", Bind(h, &H::Update)), Row("DELETE", "/{id}", Bind(h, &H::Delete))}});
      }
      {
        // The resource differs from the prefix here: GET /files/{id}/download needs
        // "patients:read" and POST /files/upload needs "patients:write". A role that may see
        // patients can therefore fetch their files without a further code.
        auto* h = fileHandler_.get();
        using H = handler::file::Handler;
        // Attachments use the patient codes; deleting one needs the write code.
        RegisterStaffGroup(staff, {"/files",
                                   "patients",
                                   {Row("GET", "/", Bind(h, &H::List)), Row("POST", "/upload", Bind(h, &H::Upload)),
                                    Row("GET", "/{id}/download", Bind(h, &H::Download)),
                                    RowWithCode("DELETE", "/{id}", Bind(h, &H::Delete), "patients:write")}});
      }
      {
        // Reference data, clinics and tariffs: handlers of the server object.
        // The lookups need no code; the writes need "master:write".
        RegisterStaffGroup(staff, {"/master",
                                   "master",
                                   {RowNoCode("GET", "/provinces", Bind(this, &Server::handleGetProvinces)),
                                    RowNoCode("GET", "/regencies", Bind(this, &Server::handleGetRegencies)),
                                    RowNoCode("GET", "/districts", Bind(this, &Server::handleGetDistricts)),
                                    RowNoCode("GET", "/villages", Bind(this, &Server::handleGetVillages)),
                                    RowNoCode("GET", "/icd10", Bind(this, &Server::handleSearchICD10)),
                                    RowNoCode("GET", "/icd10/{code}", Bind(this, &Server::handleGetICD10)),
                                    RowNoCode("GET", "/icd9cm", Bind(this, &Server::handleSearchICD9CM)),
                                    RowNoCode("GET", "/roles", Bind(this, &Server::handleGetRoles)),
                                    RowNoCode("GET", "/polis", Bind(this, &Server::handleGetPolis)),
                                    RowNoCode("GET", "/polis/{id}", Bind(this, &Server::handleGetPoliByID)),
                                    Row("POST", "/polis", Bind(this, &Server::handleCreatePoli)),
                                    Row("PUT", "/polis/{id}", Bind(this, &Server::handleUpdatePoli)),
                                    RowWithCode("DELETE", "/polis/{id}", Bind(this, &Server::handleDeletePoli),
                                                "master:write"),
                                    RowNoCode("GET", "/tariffs", Bind(this, &Server::handleGetTariffs)),
                                    RowNoCode("GET", "/tariffs/{id}", Bind(this, &Server::handleGetTariffByID)),
                                    Row("POST", "/tariffs", Bind(this, &Server::handleCreateTariff)),
                                    Row("PUT", "/tariffs/{id}", Bind(this, &Server::handleUpdateTariff)),
                                    RowWithCode("DELETE", "/tariffs/{id}", Bind(this, &Server::handleDeleteTariff),
                                                "master:write"),
                                    Row("POST", "/tariffs/import", Bind(this, &Server::handleImportTariffs)),
                                    // @master-rows
                                    Row("POST", "/icd10/import", Bind(this, &Server::handleImportICD10)),
                                    Row("POST", "/icd9cm/import", Bind(this, &Server::handleImportICD9CM)),
                                    RowNoCode("GET", "/lab-categories", Bind(this, &Server::handleGetLabCategories)),
                                    RowNoCode("GET", "/lab-tests", Bind(this, &Server::handleSearchLabTests)),
                                    RowNoCode("GET", "/medicine-categories",
                                              Bind(this, &Server::handleGetMedicineCategories)),
                                    RowNoCode("GET", "/medicine-forms", Bind(this, &Server::handleGetMedicineForms)),
                                    RowNoCode("GET", "/medicine-units", Bind(this, &Server::handleGetMedicineUnits)),
                                    RowNoCode("GET", "/medicine-frequencies",
                                              Bind(this, &Server::handleGetMedicineFrequencies)),
                                    RowNoCode("GET", "/medicines", Bind(this, &Server::handleSearchMedicines)),
                                    RowNoCode("GET", "/doctors", Bind(this, &Server::handleGetDoctors))}});
      }
      {
        // The same object serves the three groups below; they are split by path and by permission
        // code, not by handler.
        auto* h = patientHandler_.get();
        using H = handler::patient::Handler;
        // The word "search" would also fit /{id}, so this relies on the literal path winning, as
        // with /roles/permissions. Deleting a patient goes by rule to "patients:delete", while
        // deleting a file asks only for "patients:write".
        RegisterStaffGroup(staff, {"/patients",
                                   "patients",
                                   {Row("GET", "/", Bind(h, &H::ListPatients)),
                                    Row("GET", "/search", Bind(h, &H::SearchPatients)),
                                    Row("GET", "/{id}", Bind(h, &H::GetPatient)),
                                    Row("POST", "/", Bind(h, &H::CreatePatient)),
                                    Row("PUT", "/{id}", Bind(h, &H::UpdatePatient)),
                                    Row("DELETE", "/{id}", Bind(h, &H::DeletePatient))}});
        // Changing the status and completing a visit are both writes by rule: PUT
        // /visits/{id}/status and POST /visits/{id}/complete need "visits:write", the same code as
        // creating a visit. There is no DELETE row.
        RegisterStaffGroup(staff, {"/visits",
                                   "visits",
                                   {Row("GET", "/", Bind(h, &H::ListVisits)), Row("GET", "/{id}", Bind(h, &H::GetVisit)),
                                    Row("POST", "/", Bind(h, &H::CreateVisit)),
                                    Row("PUT", "/{id}", Bind(h, &H::UpdateVisit)),
                                    Row("PUT", "/{id}/status", Bind(h, &H::UpdateVisitStatus)),
                                    Row("POST", "/{id}/complete", Bind(h, &H::CompleteVisit))}});
        // The queue borrows the resource of the visits, so reading it needs "visits:read"; a role
        // that can list visits sees the queue too.
        RegisterStaffGroup(staff, {"/queue", "visits", {Row("GET", "/", Bind(h, &H::ListQueue))}});
      }
      // @staff-groups (in the order of the route frame)
    });
  });

  // For paths that match no route. The request is not used, so the answer does not repeat the
  // path.
  root.NotFound([](ResponseWriter& w, Request&) { response::NotFound(w, "Resource not found"); });
  // For a path that exists under another method: DELETE /health is such a case, as only GET is
  // registered for it. The first value is the success flag, the second the message.
  root.MethodNotAllowed(
      [](ResponseWriter& w, Request&) { response::JSON(w, 405, MessageOnly{false, "Method not allowed"}); });
}

}  // namespace server
