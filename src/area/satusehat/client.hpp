#pragma once
// The client of the national FHIR R4 platform: an access token by the OAuth
// 2.0 client-credentials grant, held in memory until five minutes before it
// expires, and FHIR requests sent with it as a bearer token.
//
// One renewal serves every caller that finds the token due meanwhile: the
// first runs the token request, the others wait for its outcome (each no
// longer than its own request lives). When the renewal failed because its
// own caller's request ended, a waiting caller takes over; any other failure
// is every waiting caller's failure. The token is never logged or stored.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "area/satusehat/http_call.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace area::satusehat {

// The code of the failure of a platform answer that carries no resource.
inline constexpr std::string_view kUnusableAnswer = "SATUSEHAT_STATUS";

struct Config {
  std::string ClientID;
  std::string ClientSecret;
  std::string BaseURL;  // without a trailing slash; the token and FHIR paths are appended
  std::string OrganizationID;
};

class Client {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Client(Config cfg, Transport transport = CurlExchange, std::function<Clock::time_point()> now = Clock::now);

  // GET of a path under the FHIR base ("Patient/abc", "Patient?name=x&").
  platform::Expected<std::string> Get(const platform::Context& ctx, const std::string& path);
  // POST of a JSON body (sent when not empty).
  platform::Expected<std::string> Post(const platform::Context& ctx, const std::string& path, const std::string& body);
  // One exchange with the FHIR server: a 2xx status with a body gives the
  // answer's bytes unchanged; 400 and above fail with "API error <code>:
  // <body>"; any other answer (a redirect, an empty body) fails with the
  // application error kUnusableAnswer (502), the status as its cause.
  platform::Expected<std::string> Do(const platform::Context& ctx, const std::string& method, const std::string& path,
                                     const std::string& body);

 private:
  platform::Expected<std::string> getToken(const platform::Context& ctx);
  // The token request itself; sets nothing.
  platform::Expected<std::pair<std::string, int64_t>> requestToken(const platform::Context& ctx);
  [[nodiscard]] bool validLocked() const;

  const Config cfg_;
  const Transport transport_;
  const std::function<Clock::time_point()> now_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string token_;
  Clock::time_point token_exp_{};
  bool renewing_ = false;
  uint64_t renewals_ = 0;  // renewals ended, successful or not
  // The failure of the last renewal when it is every waiter's (not its own
  // caller's context ending), and the renewal it belongs to.
  std::optional<platform::Error> failure_;
  uint64_t failure_of_ = 0;
};

}  // namespace area::satusehat
