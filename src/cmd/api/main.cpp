// The entry: logger, configuration, migrations, connections, the server
// object, serving until a signal, then closing Redis and PostgreSQL.
#include <signal.h>

#include "cmd/api/areas.hpp"
#include "frame/config/config.hpp"
#include "frame/db/postgres.hpp"
#include "frame/db/redis.hpp"
#include "frame/server/server.hpp"
#include "platform/log/log.hpp"

namespace log = platform::log;

namespace {
// Readable lines in development or with APP_DEBUG set (the flag rule of
// every other flag); read after the .env files are in the environment, and
// with no default of the configuration, so an unset environment logs JSON.
void setupLogger() {
  bool readable = config::getEnv("APP_ENV", "") == "development" || config::getEnvBool("APP_DEBUG", false);
  log::Setup(readable);
}
}  // namespace

int main() {
  // SIGINT and SIGTERM are taken by the server's signal thread; every thread
  // made from here on inherits the block.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Loading the configuration logs nothing; it runs first so that the .env
  // files decide the log format too.
  auto cfg = config::Load();
  setupLogger();
  log::Info().Msg("Starting TEVRAK Backend API...");
  if (!cfg) log::Fatal().Err(cfg.error()).Msg("Failed to load configuration");
  log::Info()
      .Str("app", cfg->App.Name)
      .Str("version", cfg->App.Version)
      .Str("env", cfg->App.Environment)
      .Bool("debug", cfg->App.Debug)
      .Msg("Configuration loaded");

  if (cfg->Database.SkipMigrations) {
    log::Info().Msg("Skipping database migrations (SKIP_MIGRATIONS=true)");
  } else if (auto m = database::RunMigrations("migrations", cfg->Database); !m) {
    log::Fatal().Err(m.error()).Msg("Failed to run database migrations");
  }

  auto db = database::NewPostgresDB(cfg->Database);
  if (!db) log::Fatal().Err(db.error()).Msg("Failed to connect to PostgreSQL");

  // The client is built whether or not Redis answers now: one that does not
  // is an outage like one that begins later (what needs Redis fails or
  // answers 503 meanwhile), and the client dials again until it answers.
  std::shared_ptr<database::RedisDB> redis = database::NewRedisClient(cfg->Redis);
  if (auto up = database::ConnectRedis(*redis, cfg->Redis); !up)
    log::Warn().Err(up.error()).Msg("Failed to connect to Redis - continuing without cache");

  auto srv = server::NewServer(*cfg, *db, redis, api::Areas());
  log::Info().Str("host", cfg->Server.Host).Int("port", cfg->Server.Port).Msg("Server starting...");
  if (auto run = srv->Run(); !run) log::Fatal().Err(run.error()).Msg("Server failed");
  log::Info().Msg("Server shutdown complete");
  srv.reset();

  (void)redis->Close();
  (*db)->Close();
  return 0;
}
