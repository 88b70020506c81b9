/*
 * Runs the server under test on a thread of the test process and talks to it over loopback with
 * libcurl. The constructor goes from configuration to database, Redis handle and server, then
 * waits until the serving thread reports its port. The request methods pass that port to Send,
 * which collects the answer through two callbacks. Destruction goes the other way: the server
 * stops and is destroyed before the handles it was given are closed.
 */
#include "support/test_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cmd/api/areas.hpp"
#include "frame/db/postgres.hpp"
#include "frame/db/redis.hpp"
#include "frame/server/server.hpp"
#include "support/db_support.hpp"
#include "support/rerun_watch.hpp"

namespace testsupport {

// WriteHeader stores names in lower case, so a name with capitals finds nothing. A missing header
// and an empty one both give an empty string, and of a repeated header only one value is returned.
std::string HttpResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {
// libcurl may deliver a body in several pieces, hence the append. Returning any count but the one
// received would abort the transfer.
size_t WriteBody(char* ptr, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(ptr, size * n);
  return size * n;
}
size_t WriteHeader(char* ptr, size_t size, size_t n, void* ud) {
  std::string line(ptr, size * n);
  auto* h = static_cast<std::multimap<std::string, std::string>*>(ud);
  // The status line and the closing blank line have no colon and are dropped. Only the first colon
  // splits: "X-A: b:c" is stored as "x-a" with the value "b:c".
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    h->emplace(name, value);
  }
  return size * n;
}
}  // namespace

// Each call has its own handle, so threads can send at the same time and no connection is reused.
// When the transfer fails, status stays 0, which no HTTP answer has.
HttpResponse Send(int port, const HttpRequest& req) {
  HttpResponse res;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + req.path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // Keeps libcurl from using signals for time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Beyond the test server's time limit, so that the server's answer comes first.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 180L);
  // Sends "/../" and "/./" as written; libcurl would otherwise resolve them before the server saw
  // them.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // An empty POST or PUT comes here too, so that it announces a length of 0. libcurl does not copy
  // the data: req.body must last until the transfer ends. The explicit size lets a body contain
  // NUL bytes.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  }
  // Without this libcurl would wait for the body that a HEAD answer's Content-Length announces.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  struct curl_slist* hl = nullptr;
  bool has_ct = false;
  for (const auto& h : req.headers) {
    if (h.rfind("Content-Type:", 0) == 0) has_ct = true;
    hl = curl_slist_append(hl, h.c_str());
  }
  if (!has_ct && !req.body.empty()) hl = curl_slist_append(hl, "Content-Type: application/json");
  // A name without a value removes the header, so a large body is not held back for a "100
  // Continue".
  hl = curl_slist_append(hl, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return res;
}

config::Config TestConfig() {
  config::Config c;
  using namespace std::chrono_literals;
  c.App = {"TEVRAK API", "1.0.0", "test", false};
  c.Server.Host = "127.0.0.1";
  // Port 0 lets the system choose a free port; Serve reports the one it got.
  c.Server.Port = 0;
  c.Server.ReadTimeout = 15s;
  // A request's time limit far beyond what any test's request needs on a
  // slow or busy machine (a sanitizer build beside other work): a test
  // whose subject is not time must not meet it. The tests of time limits
  // set their own.
  c.Server.WriteTimeout = 120s;
  c.Server.IdleTimeout = 60s;
  c.Server.TrustedProxies = {"127.0.0.1", "::1"};
  c.Database = DatabaseConfig();
  c.Redis = RedisConfig();
  c.JWT = {"test-secret-key-that-is-long-enough-123", 15min, 168h, "tevrak-api"};
  c.CORS.AllowedOrigins = {"http://localhost:3000", "http://localhost:5173"};
  c.CORS.AllowedMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  c.CORS.AllowedHeaders = {"Accept", "Authorization", "Content-Type", "X-Request-ID", "X-Puskesmas-ID"};
  c.CORS.AllowCredentials = true;
  c.CORS.MaxAge = 86400;
  c.RateLimit.Requests = 1000000000;  // the loopback counter is shared by every test server
  c.RateLimit.Duration_ = 1min;
  c.Email.Enabled = false;
  c.Email.AppURL = "http://localhost:5173";
  // The process id keeps test programs that run at the same time out of each other's uploads.
  c.Storage.UploadPath = "/tmp/test-uploads-" + std::to_string(getpid());
  c.Storage.MaxSizeMB = 10;
  c.Storage.BaseURL = "/api/v1/files";
  return c;
}

TestServer::TestServer(RedisAtStart redis, const std::function<void(config::Config&)>& adjust) {
  curl_global_init(CURL_GLOBAL_ALL);
  WatchForcedReruns();
  cfg_ = TestConfig();
  cfg_.Database = FreshDatabase();
  // Runs after the fresh database is set, so adjust sees its settings and can replace them, and
  // before anything is opened from the configuration.
  if (adjust) adjust(cfg_);
  auto db = database::NewPostgresDB(cfg_.Database);
  if (!db) throw std::runtime_error("test database: " + db.error().Text());
  db_ = *db;
  if (redis == RedisAtStart::kAnswers) {
    auto r = database::NewRedisDB(cfg_.Redis);
    if (!r) throw std::runtime_error("test redis: " + r.error().Text());
    redis_ = *r;
  } else if (redis == RedisAtStart::kMayBeDown) {
    // The handle is kept whatever the connection attempt returns. With kNone neither branch runs
    // and redis_ stays null.
    redis_ = database::NewRedisClient(cfg_.Redis);
    (void)database::ConnectRedis(*redis_, cfg_.Redis);
  }
  srv_ = server::NewServer(cfg_, db_, redis_, api::Areas());
  std::mutex mu;
  std::condition_variable cv;
  // -1 means not known yet, 0 that Serve returned an error, and a positive number is the port in
  // use. The wait below tests this value, so a report made before the wait begins is not lost.
  int port = -1;
  thread_ = std::thread([&, this] {
    auto res = srv_->Serve([&](int p) {
      std::lock_guard lock(mu);
      port = p;
      cv.notify_all();
    });
    if (!res) {
      std::lock_guard lock(mu);
      port = 0;
      cv.notify_all();
    }
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return port >= 0; });
  port_ = port;
  if (port_ == 0) throw std::runtime_error("test server failed to listen");
}

bool TestServer::Stop(std::chrono::milliseconds timeout) {
  // A repeated call, such as the destructor's after a test's own Stop, returns true whatever the
  // first one returned.
  if (stopped_) return true;
  stopped_ = true;
  bool ok = srv_->StopServing(timeout);
  // The join comes after StopServing because the thread ends only when Serve returns.
  if (thread_.joinable()) thread_.join();
  return ok;
}

TestServer::~TestServer() {
  Stop();
  srv_.reset();
  if (redis_) (void)redis_->Close();
  if (db_) db_->Close();
}

HttpResponse TestServer::Get(const std::string& path, const std::vector<std::string>& headers) const {
  return Send(port_, {"GET", path, "", headers});
}
HttpResponse TestServer::Post(const std::string& path, const std::string& json,
                              const std::vector<std::string>& headers) const {
  return Send(port_, {"POST", path, json, headers});
}
HttpResponse TestServer::Put(const std::string& path, const std::string& json,
                             const std::vector<std::string>& headers) const {
  return Send(port_, {"PUT", path, json, headers});
}
HttpResponse TestServer::Delete(const std::string& path, const std::vector<std::string>& headers) const {
  return Send(port_, {"DELETE", path, "", headers});
}
HttpResponse TestServer::Json(const std::string& method, const std::string& path, const std::string& body,
                              std::vector<std::string> headers) const {
  // Send adds this header only to a body that is not empty, so it is named here for the empty
  // ones.
  headers.push_back("Content-Type: application/json");
  return Send(port_, {method, path, body, std::move(headers)});
}

}  // namespace testsupport
