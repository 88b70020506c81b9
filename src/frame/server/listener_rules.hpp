#pragma once
// What the listener decides from a request's head before its body is read:
// how large the body may be, whether a body over it is refused or dropped,
// which worker pool runs the request, and whether the I/O thread runs it
// itself. All run on an I/O thread: plain comparisons
// and a token signature check, nothing that waits.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/auth/jwt.hpp"
#include "platform/http/http.hpp"

namespace server {

// The body limit of every route that takes no file.
inline constexpr size_t kSmallBodyBytes = 1024 * 1024;
// Room for the multipart framing around an uploaded file.
inline constexpr size_t kUploadFramingBytes = 1024 * 1024;

// The paths of the POST routes that take a file (or a whole list to import):
// the only ones whose bodies may reach the upload limit. They come from the
// route table, where a route is marked with Upload().
using UploadPaths = std::set<std::string, std::less<>>;

// The path as the router matches it (one trailing slash dropped).
inline std::string_view RoutePath(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Whether the request is a POST to an upload route.
inline bool IsUpload(const platform::http::Request& head, const UploadPaths& uploads) {
  return head.method == "POST" && uploads.contains(RoutePath(head.path));
}

// Whether the request shows a staff access token with a valid signature and
// expiry, read from the header as the staff authentication reads it
// (revocation is checked later, by that step).
inline bool StaffTokenVerifies(const platform::http::Request& head, const auth::JWTManager& tokens,
                               std::string_view issuer) {
  std::optional<std::string> token = auth::BearerToken(head.Header("Authorization"));
  if (!token) return false;
  auto claims = tokens.ValidateAccessToken(*token);
  return claims && (*claims)->iss == issuer;
}

// The upload limit on an upload route whose caller's staff token verifies;
// the small limit everywhere else.
inline size_t BodyLimitFor(const platform::http::Request& head, const UploadPaths& uploads,
                           const auth::JWTManager& tokens, std::string_view issuer, size_t upload_limit) {
  if (!IsUpload(head, uploads) || !StaffTokenVerifies(head, tokens, issuer)) return kSmallBodyBytes;
  return std::max(upload_limit, kSmallBodyBytes);
}

// An upload over the small limit whose caller's token does not verify is
// answered from its head, without its body: the staff authentication
// refuses it with 401 as on every staff route (a 413 would keep a client
// from renewing its token and sending again). Everywhere else a body over
// its limit answers 413.
inline bool AnswerWithoutBody(const platform::http::Request& head, const UploadPaths& uploads,
                              const auth::JWTManager& tokens, std::string_view issuer) {
  return IsUpload(head, uploads) && !StaffTokenVerifies(head, tokens, issuer);
}

// The worker pools a request may run on.
enum class Lane {
  General,  // every request not named below
  Live,     // the liveness probe: a pool of its own, never behind other work
            // (only with a trailing slash: the exact path runs inline)
  Probe,    // readiness and health: they ask the databases
  Hashing,  // routes that hash or verify a password (Argon2id)
};

// The requests the I/O thread answers itself, without a pool hop: GET and
// HEAD of the liveness probe at exactly its path. Every step of their chain
// only computes: the logger and the rate limiter skip exactly this path
// (GlobalChain, NewRateLimiter), and the route answers a constant. With a
// trailing slash the probe is logged and counted, so it takes the Live lane.
inline bool RunsInline(std::string_view method, std::string_view path) {
  return (method == "GET" || method == "HEAD") && path == "/health/live";
}

inline Lane LaneFor(std::string_view method, std::string_view path) {
  path = RoutePath(path);
  if (method == "GET" || method == "HEAD") {
    if (path == "/health/live") return Lane::Live;
    if (path == "/health/ready" || path == "/health") return Lane::Probe;
    return Lane::General;
  }
  if (method == "POST") {
    if (path == "/api/v1/auth/login" || path == "/api/v1/auth/change-password" ||
        path == "/api/v1/auth/reset-password" || path == "/api/v1/users")
      return Lane::Hashing;
    if (path == "/api/v1/patient-portal/login" || path == "/api/v1/patient-portal/register" ||
        path == "/api/v1/patient-portal/change-password" || path == "/api/v1/patient-portal/reset-password")
      return Lane::Hashing;
    return Lane::General;
  }
  // An update of a user may carry a new password.
  constexpr std::string_view kUsers = "/api/v1/users/";
  if (method == "PUT" && path.starts_with(kUsers) && path.size() > kUsers.size() &&
      path.find('/', kUsers.size()) == std::string_view::npos)
    return Lane::Hashing;
  return Lane::General;
}

// The time limit of the patient import in seconds: it registers up to 10,000
// rows of a file in one request, and this is a slow machine's time for them,
// so that its answer always counts what was stored. Every other request has
// the general limit (the write time-out), and so has the import when that is
// longer.
inline constexpr int kImportTimeLimitSeconds = 120;

inline bool HasImportTimeLimit(std::string_view method, std::string_view path) {
  return method == "POST" && RoutePath(path) == "/api/v1/patients/import";
}

}  // namespace server
