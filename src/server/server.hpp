/*
 * Declares the central object of the program: it keeps configuration, connections, repositories,
 * services and handlers together and puts routes in front of them. Requests reach it through the
 * router, which calls either a handler object held here or, for the /master endpoints, a member
 * function of the server itself. Those then go to the services held here. The routes keep bare
 * pointers into this object, so it has to stay in place for as long as requests are served.
 */
#pragma once
// The server object: owns every long-lived object and builds them once.
#include <functional>
#include <memory>

#include "config/config.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"

namespace platform {
// These types are only named here, which is enough for smart pointer members and keeps their
// headers out of this one. Code that uses or destroys such an object through a unique_ptr needs
// the full definition.
class WorkerPool;
class Timers;
}
namespace platform::http {
class Router;
// Not the class declared further down: this one is platform::http::Server, which http_ holds,
// while that one is server::Server.
class Server;
}  // namespace platform::http
namespace database {
class PostgresDB;
class RedisDB;
}  // namespace database
namespace validator {
class Validator;
}
namespace middleware {
class RateLimiter;
}
namespace handler::health {
// Several classes are called Handler and differ only by namespace, so the members below spell the
// namespace out.
class Handler;
}
namespace repository {
class AuditRepository;
}
namespace service {
class AuditService;
}
namespace middleware {
class AuditQueue;
}
namespace handler::audit {
class Handler;
}
namespace repository {
class SettingsRepository;
class PuskesmasRepository;
}  // namespace repository
namespace service {
class SettingsService;
class PuskesmasService;
}  // namespace service
namespace handler::settings {
class Handler;
}
namespace handler::puskesmas {
class Handler;
}
namespace repository {
class UserRepository;
}
namespace service {
class UserService;
class RoleService;
}  // namespace service
namespace handler::user {
class Handler;
}
namespace handler::role {
class Handler;
}
namespace repository {
class FileRepository;
}
namespace service {
class FileService;
}
namespace handler::file {
class Handler;
}
namespace email {
class Sender;
}
namespace service {
class AuthService;
}
namespace handler::auth {
class Handler;
}
namespace repository {
class MasterRepository;
}
namespace service {
class MasterService;
}
namespace repository {
class PatientRepository;
}
namespace service {
class PatientService;
}
namespace handler::patient {
class Handler;
}
// @forward-declarations

namespace server {

class Server {
 public:
  // The configuration is taken by value and kept as the server's own copy, while the two
  // connections are shared with whoever else holds them.
  Server(config::Config cfg, std::shared_ptr<database::PostgresDB> db, std::shared_ptr<database::RedisDB> redis);
  // Declared here and defined elsewhere, because the unique_ptr members cannot delete types that
  // are still incomplete in this header.
  ~Server();
  // Copying is ruled out because routes are bound to the address of this object and its handlers;
  // a copy's routes would still lead to the original. Declaring these also leaves the class
  // without implicit moves.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until SIGINT/SIGTERM or a listener failure.
  platform::Expected<void> Run();

  // For tests: serve on the configured port (0 = any) until StopServing;
  // on_listening gets the bound port.
  platform::Expected<void> Serve(const std::function<void(int)>& on_listening);
  bool StopServing(std::chrono::milliseconds timeout);

  platform::http::Handler RootHandler();
  // Returns a reference into the server, valid only as long as the server lives.
  const config::Config& Config() const { return cfg_; }
  // Tests add routes of their own before the first request.
  platform::http::Router& RouterForTesting() { return *router_; }

 private:
  void initRepositories();
  void initServices();
  // Must run before setupRoutes, which takes bare pointers from the handler members and binds them
  // into the routes.
  void initHandlers();
  void setupMiddleware();
  void setupRoutes();
  // Work to finish before the connections close (queued audit entries).
  void drainBackground();
  void makeListener();

  // Members are destroyed in reverse order of declaration, so the configuration outlasts those
  // below it.
  config::Config cfg_;
  // Its routes hold bare pointers to the handler objects declared further down, which are
  // destroyed before it. No request may still be running by then.
  std::unique_ptr<platform::http::Router> router_;
  std::shared_ptr<database::PostgresDB> db_;
  // Also given to the Authenticate middleware of the staff routes.
  std::shared_ptr<database::RedisDB> redis_;
  // Lent as a bare pointer to ReadBody by the clinic and tariff handlers; the server keeps
  // ownership.
  std::unique_ptr<validator::Validator> validator_;

  std::unique_ptr<platform::WorkerPool> workers_;
  // The listener's other pools: the liveness probe, the other probes, and
  // the routes that hash passwords.
  std::unique_ptr<platform::WorkerPool> liveWorkers_, probeWorkers_, hashWorkers_;
  std::unique_ptr<platform::Timers> timers_;
  // GlobalChain takes a limiter by reference and keeps its address, so a limiter used there must
  // live as long as the chain does.
  std::unique_ptr<middleware::RateLimiter> rate_limiter_;
  std::unique_ptr<platform::http::Server> http_;

  // Repositories.
  std::shared_ptr<repository::AuditRepository> auditRepo_;
  std::shared_ptr<repository::SettingsRepository> settingsRepo_;
  std::shared_ptr<repository::PuskesmasRepository> puskesmasRepo_;
  std::shared_ptr<repository::UserRepository> userRepo_;
  std::shared_ptr<repository::FileRepository> fileRepo_;
  std::shared_ptr<repository::MasterRepository> masterRepo_;
  // The register, the visits and the queue; also read by the dashboard.
  std::shared_ptr<repository::PatientRepository> patientRepo_;
  // @repositories

  // Services.
  std::shared_ptr<service::AuditService> auditService_;
  // The staff recorder's entries on their way to the table.
  std::shared_ptr<middleware::AuditQueue> auditQueue_;
  std::shared_ptr<service::SettingsService> settingsService_;
  std::shared_ptr<service::PuskesmasService> puskesmasService_;
  // Besides the staff accounts, this supplies the doctor and role lists under /master.
  std::shared_ptr<service::UserService> userService_;
  std::shared_ptr<service::RoleService> roleService_;
  std::shared_ptr<service::FileService> fileService_;
  // The one mail sender, shared by the staff account flows and the patient portal.
  std::shared_ptr<email::Sender> emailSender_;
  std::shared_ptr<service::AuthService> authService_;
  // Called directly by the handle... members below; the /master endpoints have no handler class of
  // their own.
  std::shared_ptr<service::MasterService> masterService_;
  std::shared_ptr<service::PatientService> patientService_;
  // @services

  // Handlers.
  std::unique_ptr<handler::health::Handler> healthHandler_;
  // The routes store the address of each handler object, so replacing one after setupRoutes would
  // leave its routes pointing at a destroyed object.
  std::unique_ptr<handler::audit::Handler> auditHandler_;
  std::unique_ptr<handler::settings::Handler> settingsHandler_;
  std::unique_ptr<handler::puskesmas::Handler> puskesmasHandler_;
  std::unique_ptr<handler::user::Handler> userHandler_;
  std::unique_ptr<handler::role::Handler> roleHandler_;
  std::unique_ptr<handler::file::Handler> fileHandler_;
  // Serves both sides of the sign-in: login and password reset in the open group, logout and the
  // caller's own account in the staff group.
  std::unique_ptr<handler::auth::Handler> authHandler_;
  // Reference data under /master (master_handlers.cpp).
  void handleGetProvinces(platform::http::ResponseWriter&, platform::http::Request&);
  void handleGetRegencies(platform::http::ResponseWriter&, platform::http::Request&);
  void handleGetDistricts(platform::http::ResponseWriter&, platform::http::Request&);
  void handleGetVillages(platform::http::ResponseWriter&, platform::http::Request&);
  void handleSearchICD10(platform::http::ResponseWriter&, platform::http::Request&);
  void handleGetICD10(platform::http::ResponseWriter&, platform::http::Request&);
  void handleSearchICD9CM(platform::http::ResponseWriter&, platform::http::Request&);
  // Unlike most lookups here, this one and handleGetDoctors need a caller with a health centre.
  void handleGetRoles(platform::http::ResponseWriter&, platform::http::Request&);
  void handleImportICD10(platform::http::ResponseWriter&, platform::http::Request&);
  void handleImportICD9CM(platform::http::ResponseWriter&, platform::http::Request&);
  void handleGetLabCategories(platform::http::ResponseWriter&, platform::http::Request&);
  void handleSearchLabTests(platform::http::ResponseWriter&, platform::http::Request&);
  void handleGetMedicineCategories(platform::http::ResponseWriter&, platform::http::Request&);
  void handleGetMedicineForms(platform::http::ResponseWriter&, platform::http::Request&);
  void handleGetMedicineUnits(platform::http::ResponseWriter&, platform::http::Request&);
  void handleGetMedicineFrequencies(platform::http::ResponseWriter&, platform::http::Request&);
  void handleSearchMedicines(platform::http::ResponseWriter&, platform::http::Request&);
  void handleGetDoctors(platform::http::ResponseWriter&, platform::http::Request&);
  // Clinics and tariffs under /master (master_clinic_handlers.cpp).
  void handleGetPolis(platform::http::ResponseWriter&, platform::http::Request&);
  void handleGetPoliByID(platform::http::ResponseWriter&, platform::http::Request&);
  void handleCreatePoli(platform::http::ResponseWriter&, platform::http::Request&);
  void handleUpdatePoli(platform::http::ResponseWriter&, platform::http::Request&);
  void handleDeletePoli(platform::http::ResponseWriter&, platform::http::Request&);
  void handleGetTariffs(platform::http::ResponseWriter&, platform::http::Request&);
  void handleGetTariffByID(platform::http::ResponseWriter&, platform::http::Request&);
  void handleCreateTariff(platform::http::ResponseWriter&, platform::http::Request&);
  void handleUpdateTariff(platform::http::ResponseWriter&, platform::http::Request&);
  void handleDeleteTariff(platform::http::ResponseWriter&, platform::http::Request&);
  void handleImportTariffs(platform::http::ResponseWriter&, platform::http::Request&);
  // One object behind three groups of routes: /patients, /visits and /queue.
  std::unique_ptr<handler::patient::Handler> patientHandler_;
  // @handlers
};

// Takes the same arguments as the constructor and hands sole ownership to the caller, so the
// object stays at one address while the pointer may move.
std::unique_ptr<Server> NewServer(config::Config cfg, std::shared_ptr<database::PostgresDB> db,
                                  std::shared_ptr<database::RedisDB> redis);

}  // namespace server
