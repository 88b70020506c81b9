#pragma once
// Databases for tests: the servers are the ones scripts/services started
// (their addresses come from the environment that .services.env sets).
#include <string>

#include "frame/config/config.hpp"

namespace testsupport {

// The tests' settings of a server's database: no TLS, small pools.
config::DatabaseConfig TestDatabase(std::string host, int port, std::string user, std::string password,
                                    std::string name);

// DB_HOST, DB_PORT, DB_USER, DB_PASSWORD of the environment, database
// "postgres", small pools. Throws when DB_PORT is unset (services not started).
config::DatabaseConfig DatabaseConfig();

// A new database of its own, cloned from the template that holds the repo's
// migrations. The template is built once per migration set (its name carries
// a digest of the migration files' names, sizes and times) by whichever test
// process needs it first, under an advisory lock. The database is dropped when
// the process ends. Throws on failure.
config::DatabaseConfig FreshDatabase();

// A new empty database (no migrations, no extensions); dropped at exit.
config::DatabaseConfig EmptyDatabase();

// REDIS_HOST and REDIS_PORT of the environment, database 0.
config::RedisConfig RedisConfig();

// The name of the current template database (builds nothing).
std::string TemplateName();

}  // namespace testsupport
