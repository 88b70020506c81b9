#pragma once
// The configuration: filled once by Load from the environment (after .env and
// backend/.env), read-only afterwards.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/mail/settings.hpp"

namespace config {

using Duration = std::chrono::nanoseconds;

struct AppConfig {
  std::string Name, Version, Environment;
  bool Debug = true;
};
struct ServerConfig {
  std::string Host;
  int Port = 8080;
  Duration ReadTimeout{}, WriteTimeout{}, IdleTimeout{};
  // Open client connections at most (lowered at start-up to fit under the
  // process's descriptor limit).
  int MaxConnections = 10000;
  // Open connections of one client address at most; the trusted proxies
  // have none.
  int MaxConnectionsPerIP = 512;
  // Addresses and ranges of proxies whose forwarding headers are believed.
  std::vector<std::string> TrustedProxies;
  // Audit entries held while the database takes none, but those of stored
  // writes (middleware::AuditQueue); 0 keeps the queue's own. Not read from
  // the environment: a program that embeds the server (a test) sets it.
  size_t AuditQueueCapacity = 0;
};
struct DatabaseConfig {
  std::string Host;
  int Port = 5432;
  std::string Name, User, Password, SSLMode;
  int MaxOpenConns = 25, MaxIdleConns = 5;
  Duration ConnMaxLifetime{}, ConnMaxIdleTime{};
  bool SkipMigrations = false;
};
struct RedisConfig {
  std::string Host;
  int Port = 6379;
  std::string Password;
  int DB = 0;
};
struct JWTConfig {
  std::string SecretKey;
  Duration AccessTokenExpiry{}, RefreshTokenExpiry{};
  std::string Issuer;
};
struct CORSConfig {
  std::vector<std::string> AllowedOrigins, AllowedMethods, AllowedHeaders;
  bool AllowCredentials = true;
  int MaxAge = 86400;
};
struct RateLimitConfig {
  int Requests = 1000;
  Duration Duration_{};
};
// The mail sender's settings, read from the environment.
using EmailConfig = email::Settings;
struct StorageConfig {
  std::string UploadPath;
  int MaxSizeMB = 10;
  std::string BaseURL;
};
struct BPJSPCareConfig {
  bool Enabled = false;
  std::string ConsID, SecretKey, Username, Password, AppCode, BaseURL, ServiceName, UserKey;
};
struct SatuSehatConfig {
  bool Enabled = false;
  std::string ClientID, ClientSecret, BaseURL, OrganizationID;
};
// The first administrator, created at start-up when no user exists yet.
struct AdminConfig {
  std::string Username, Email, Password;
};

struct Config {
  AppConfig App;
  ServerConfig Server;
  DatabaseConfig Database;
  RedisConfig Redis;
  JWTConfig JWT;
  CORSConfig CORS;
  RateLimitConfig RateLimit;
  EmailConfig Email;
  StorageConfig Storage;
  BPJSPCareConfig BPJSPCare;
  SatuSehatConfig SatuSehat;
  AdminConfig Admin;
};

// Reads .env and backend/.env (never overriding a set variable), every
// variable, and validates.
platform::Expected<Config> Load();

// The readers, by kind; unset or empty values take the default.
std::string getEnv(const std::string& key, const std::string& def);
int getEnvInt(const std::string& key, int def);
bool getEnvBool(const std::string& key, bool def);
Duration getEnvDuration(const std::string& key, Duration def);
std::vector<std::string> splitAndTrim(const std::string& s);
// The first failing check, or none.
std::optional<platform::Error> validate(const Config& cfg);

// Go-style duration text ("15s", "1m30s", "1.5h", "0"); nullopt when invalid.
std::optional<Duration> ParseDuration(std::string_view text);
// Loads KEY=value lines of a file into the environment without overriding.
void LoadDotEnv(const std::string& path);

}  // namespace config
