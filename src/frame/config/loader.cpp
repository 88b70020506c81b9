/*
 * Builds the configuration in two stages: LoadDotEnv copies file entries into the process
 * environment, then Load reads each variable from there through a typed reader and validates the
 * result. The files must be merged before the first read, since the readers see nothing but the
 * environment. A value that cannot be parsed is treated like a missing one and silently takes the
 * default; the checks in validate are what make Load fail. Because setenv changes state shared by
 * the whole process, Load belongs before other threads that use the environment.
 */
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "frame/config/config.hpp"

namespace config {

namespace {
// Narrows the half-open range [b, e) from both ends; text of blanks alone ends with b == e and
// gives an empty string. The result is a copy, so callers may assign it over the string they
// passed in.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n' || s[b] == '\f' || s[b] == '\v')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n' || s[e - 1] == '\f' ||
                   s[e - 1] == '\v'))
    --e;
  return std::string(s.substr(b, e - b));
}
}  // namespace

// Works line by line and skips what it cannot use, so one malformed line does not stop the rest. A
// file that cannot be opened counts as having no entries.
void LoadDotEnv(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("export ", 0) == 0) t = Trim(t.substr(7));
    // The first '=' splits the line, so a value may contain more of them: A=b=c gives key A and
    // value b=c.
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(t.substr(0, eq));
    std::string val = Trim(t.substr(eq + 1));
    if (key.empty()) continue;
    // The length check keeps a lone quote character from serving as both the opening and the
    // closing quote.
    if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front()) {
      bool dq = val.front() == '"';
      val = val.substr(1, val.size() - 2);
      if (dq) {
        std::string un;
        for (size_t i = 0; i < val.size(); ++i) {
          // In double quotes a backslash and n become a newline, and a backslash before any other
          // character yields that character, so \" gives a quote. A backslash at the very end
          // stays. Single-quoted values skip this step and remain literal.
          if (val[i] == '\\' && i + 1 < val.size()) {
            char n = val[++i];
            un.push_back(n == 'n' ? '\n' : n);
          } else {
            un.push_back(val[i]);
          }
        }
        val = un;
      }
    } else {
      // An unquoted value ends at a comment that follows a blank.
      size_t hash = val.find(" #");
      if (hash != std::string::npos) val = Trim(val.substr(0, hash));
    }
    // The first setting of a key wins, also among repeated lines of one file. A variable set to
    // empty still counts as set here, so the file's value is ignored and getEnv then gives the
    // built-in default.
    if (getenv(key.c_str()) != nullptr) continue;  // never override
    setenv(key.c_str(), val.c_str(), 0);
  }
}

std::string getEnv(const std::string& key, const std::string& def) {
  const char* v = getenv(key.c_str());
  if (!v || !*v) return def;
  return v;
}

int getEnvInt(const std::string& key, int def) {
  std::string v = getEnv(key, "");
  if (v.empty()) return def;
  std::string_view s = v;
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is dropped first.
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return def;
  int out = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be a number that fits an int: "80a" and out-of-range values give the
  // default, not a partial result.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return def;
  return out;
}

bool getEnvBool(const std::string& key, bool def) {
  std::string v = getEnv(key, "");
  if (v.empty()) return def;
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return def;
}

// Adds up number-and-unit pairs in nanoseconds: "1m30s" is 1 * 60e9 + 30 * 1e9 = 90e9. One leading
// sign applies to the whole sum.
std::optional<Duration> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone needs no unit; any other number without one, such as "15", is invalid.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0, frac = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    // A digit on either side of the point is enough: ".5s" and "1.s" pass, ".s" does not.
    if (!digits) return std::nullopt;
    // The unit runs to the next digit or point, which is where the following pair starts.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3;
    else if (unit == "ms")
      mult = 1e6;
    else if (unit == "s")
      mult = 1e9;
    else if (unit == "m")
      mult = 60e9;
    else if (unit == "h")
      mult = 3600e9;
    else
      return std::nullopt;
    // For "1.5h", whole is 1, frac 5 and scale 10, giving 1.5 * 3600e9 nanoseconds.
    total += (whole + frac / scale) * mult;
    s.remove_prefix(u);
  }
  // The bound lies just under the int64_t maximum of about 9.22e18, so the cast below stays in
  // range; it drops any fraction of a nanosecond.
  if (total > 9.2e18L) return std::nullopt;
  auto ns = static_cast<int64_t>(total);
  return Duration(neg ? -ns : ns);
}

Duration getEnvDuration(const std::string& key, Duration def) {
  std::string v = getEnv(key, "");
  if (v.empty()) return def;
  auto d = ParseDuration(v);
  return d ? *d : def;
}

// Empty pieces are dropped: "a, ,b" gives a and b, and an empty string gives an empty list.
std::vector<std::string> splitAndTrim(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string piece = Trim(std::string_view(s).substr(start, comma - start));
    if (!piece.empty()) out.push_back(piece);
    start = comma + 1;
  }
  return out;
}

namespace {
// The default applies to an unset or empty variable; a value of "," alone is not empty and gives
// an empty list.
std::vector<std::string> getEnvList(const std::string& key, const std::string& def) {
  return splitAndTrim(getEnv(key, def));
}
using namespace std::chrono_literals;
}  // namespace

std::optional<platform::Error> validate(const Config& cfg) {
  if (cfg.JWT.SecretKey.empty()) return platform::Error("JWT_SECRET_KEY is required");
  if (cfg.JWT.SecretKey.size() < 32) return platform::Error("JWT_SECRET_KEY must be at least 32 characters long");
  // Also catches zero and negative values, which ParseDuration accepts.
  if (cfg.Server.ReadTimeout < 1s) return platform::Error("SERVER_READ_TIMEOUT must be at least 1 second");
  return std::nullopt;
}

platform::Expected<Config> Load() {
  LoadDotEnv(".env");
  // Read second, so .env wins where both files set a key.
  LoadDotEnv("backend/.env");

  Config c;
  c.App.Name = getEnv("APP_NAME", "TEVRAK API");
  c.App.Version = getEnv("APP_VERSION", "1.0.0");
  c.App.Environment = getEnv("APP_ENV", "development");
  c.App.Debug = getEnvBool("APP_DEBUG", true);

  c.Server.Host = getEnv("SERVER_HOST", "");
  c.Server.Port = getEnvInt("SERVER_PORT", 8080);
  c.Server.ReadTimeout = getEnvDuration("SERVER_READ_TIMEOUT", 15s);
  c.Server.WriteTimeout = getEnvDuration("SERVER_WRITE_TIMEOUT", 15s);
  // A limit of zero or below would time out every request at once.
  if (c.Server.WriteTimeout <= Duration::zero()) c.Server.WriteTimeout = 15s;
  c.Server.IdleTimeout = getEnvDuration("SERVER_IDLE_TIMEOUT", 60s);
  c.Server.MaxConnections = getEnvInt("SERVER_MAX_CONNECTIONS", 10000);
  // Zero or a negative number does not mean unlimited; it restores the default, as for the
  // per-address limit below.
  if (c.Server.MaxConnections <= 0) c.Server.MaxConnections = 10000;
  c.Server.MaxConnectionsPerIP = getEnvInt("SERVER_MAX_CONNECTIONS_PER_IP", 512);
  if (c.Server.MaxConnectionsPerIP <= 0) c.Server.MaxConnectionsPerIP = 512;
  c.Server.TrustedProxies = getEnvList("TRUSTED_PROXIES", "127.0.0.1,::1");

  c.Database.Host = getEnv("DB_HOST", "localhost");
  c.Database.Port = getEnvInt("DB_PORT", 5432);
  c.Database.Name = getEnv("DB_NAME", "tevrak");
  c.Database.User = getEnv("DB_USER", "postgres");
  c.Database.Password = getEnv("DB_PASSWORD", "");
  c.Database.SSLMode = getEnv("DB_SSL_MODE", "disable");
  c.Database.MaxOpenConns = getEnvInt("DB_MAX_OPEN_CONNS", 25);
  c.Database.MaxIdleConns = getEnvInt("DB_MAX_IDLE_CONNS", 5);
  c.Database.ConnMaxLifetime = getEnvDuration("DB_CONN_MAX_LIFETIME", 15min);
  c.Database.ConnMaxIdleTime = getEnvDuration("DB_CONN_MAX_IDLE_TIME", 5min);
  c.Database.SkipMigrations = getEnvBool("SKIP_MIGRATIONS", false);

  c.Redis.Host = getEnv("REDIS_HOST", "localhost");
  c.Redis.Port = getEnvInt("REDIS_PORT", 6379);
  c.Redis.Password = getEnv("REDIS_PASSWORD", "");
  c.Redis.DB = getEnvInt("REDIS_DB", 0);

  // The empty default makes validate refuse to start without a configured key.
  c.JWT.SecretKey = getEnv("JWT_SECRET_KEY", "");
  c.JWT.AccessTokenExpiry = getEnvDuration("JWT_ACCESS_EXPIRY", 15min);
  c.JWT.RefreshTokenExpiry = getEnvDuration("JWT_REFRESH_EXPIRY", 168h);
  c.JWT.Issuer = getEnv("JWT_ISSUER", "tevrak-api");

  c.CORS.AllowedOrigins = getEnvList("CORS_ALLOWED_ORIGINS", "http://localhost:3000,http://localhost:5173");
  c.CORS.AllowedMethods = getEnvList("CORS_ALLOWED_METHODS", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  c.CORS.AllowedHeaders =
      getEnvList("CORS_ALLOWED_HEADERS", "Accept,Authorization,Content-Type,X-Request-ID,X-Puskesmas-ID");
  c.CORS.AllowCredentials = getEnvBool("CORS_ALLOW_CREDENTIALS", true);
  c.CORS.MaxAge = getEnvInt("CORS_MAX_AGE", 86400);

  c.RateLimit.Requests = getEnvInt("RATE_LIMIT_REQUESTS", 1000);
  c.RateLimit.Duration_ = getEnvDuration("RATE_LIMIT_DURATION", 1min);

  c.Email.Enabled = getEnvBool("EMAIL_ENABLED", false);
  c.Email.Host = getEnv("SMTP_HOST", "smtp.gmail.com");
  c.Email.Port = getEnvInt("SMTP_PORT", 587);
  c.Email.Username = getEnv("SMTP_USERNAME", "");
  c.Email.Password = getEnv("SMTP_PASSWORD", "");
  c.Email.From = getEnv("EMAIL_FROM", "noreply@localhost");
  c.Email.FromName = getEnv("EMAIL_FROM_NAME", "TEVRAK");
  c.Email.AppURL = getEnv("APP_URL", "http://localhost:5173");

  c.Storage.UploadPath = getEnv("UPLOAD_PATH", "./uploads");
  c.Storage.MaxSizeMB = getEnvInt("UPLOAD_MAX_SIZE_MB", 10);
  c.Storage.BaseURL = getEnv("UPLOAD_BASE_URL", "/api/v1/files");

  c.BPJSPCare.Enabled = getEnvBool("BPJS_PCARE_ENABLED", false);
  c.BPJSPCare.ConsID = getEnv("BPJS_PCARE_CONS_ID", "");
  c.BPJSPCare.SecretKey = getEnv("BPJS_PCARE_SECRET_KEY", "");
  c.BPJSPCare.Username = getEnv("BPJS_PCARE_USERNAME", "");
  c.BPJSPCare.Password = getEnv("BPJS_PCARE_PASSWORD", "");
  c.BPJSPCare.AppCode = getEnv("BPJS_PCARE_APP_CODE", "095");
  c.BPJSPCare.BaseURL = getEnv("BPJS_PCARE_BASE_URL", "https://apijkn-dev.bpjs-kesehatan.go.id:9081");
  c.BPJSPCare.ServiceName = getEnv("BPJS_PCARE_SERVICE_NAME", "pcare-rest-v3.0");
  c.BPJSPCare.UserKey = getEnv("BPJS_PCARE_USER_KEY", "");

  c.SatuSehat.Enabled = getEnvBool("SATUSEHAT_ENABLED", false);
  c.SatuSehat.ClientID = getEnv("SATUSEHAT_CLIENT_ID", "");
  c.SatuSehat.ClientSecret = getEnv("SATUSEHAT_CLIENT_SECRET", "");
  c.SatuSehat.BaseURL = getEnv("SATUSEHAT_BASE_URL", "https://api-satusehat-stg.dto.kemkes.go.id");
  c.SatuSehat.OrganizationID = getEnv("SATUSEHAT_ORGANIZATION_ID", "");

  c.Admin.Username = getEnv("ADMIN_USERNAME", "admin");
  c.Admin.Email = getEnv("ADMIN_EMAIL", "admin@localhost");
  c.Admin.Password = getEnv("ADMIN_PASSWORD", "");

  // Runs after every field is filled, so a failed check returns the error and no partly usable
  // Config.
  if (auto err = validate(c)) return platform::Fail(*err);
  return c;
}

}  // namespace config
