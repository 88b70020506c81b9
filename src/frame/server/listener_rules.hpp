#pragma once
// What the listener decides from a request's head before its body is read:
// how large the body may be, whether a body over it is refused or dropped,
// which worker pool runs the request, and whether the I/O thread runs it
// itself, each as its route declares (kit::Route). The head is classified
// once, on an I/O thread (a lookup in the routes and, for an upload, a token
// signature check, nothing that waits); every later step reads the class.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/kit/table.hpp"
#include "frame/middleware/logger.hpp"
#include "platform/http/http.hpp"

namespace auth {
class JWTManager;
}

namespace server {

// The body limit of every route that takes no file.
inline constexpr size_t kSmallBodyBytes = 1024 * 1024;
// Room for the multipart framing around an uploaded file.
inline constexpr size_t kUploadFramingBytes = 1024 * 1024;
// A body above this runs on the request workers even when its route runs on
// a fiber: parsing, sorting or normalising it takes the thread for a while
// (a 1 MiB JSON body of short members, tens of milliseconds in a Release
// build), and on an I/O thread every other connection of that thread would
// wait for it. Below it the work is well under a millisecond.
inline constexpr size_t kLoopBodyBytes = 64 * 1024;

// The path as the router matches it (one trailing slash dropped).
inline std::string_view RoutePath(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// How the declared routes run (kit::RouteInfo: the upload limit, the lane,
// the time limit, the steps that skip them), read once at start from the
// route table and looked up by method and path as the router matches them:
// one trailing slash dropped, literal segments before path parameters,
// parameters before a trailing "*". Read-only after construction, so any
// thread may look up.
class RouteRules {
 public:
  // No route declared: every request runs as an undeclared one.
  RouteRules();
  explicit RouteRules(const std::vector<kit::RouteInfo>& routes);
  ~RouteRules();
  RouteRules(const RouteRules&) = delete;
  RouteRules& operator=(const RouteRules&) = delete;

  // The route of `method` the router takes for `path`; null for none.
  [[nodiscard]] const kit::RouteInfo* Find(std::string_view method, std::string_view path) const;
  // Every route, in the table's order.
  [[nodiscard]] const std::vector<kit::RouteInfo>& Routes() const { return routes_; }

  // The paths the logger, the rate limiter and the audit recorder skip:
  // those of the routes declared not logged, not counted, not audited.
  [[nodiscard]] const std::vector<std::string>& Unlogged() const { return unlogged_; }
  [[nodiscard]] const std::vector<std::string>& Uncounted() const { return uncounted_; }
  [[nodiscard]] const std::vector<std::string>& Unaudited() const { return unaudited_; }
  // The paths whose last parameter the log lines hide.
  [[nodiscard]] const std::vector<middleware::PersonalTail>& PersonalTails() const { return personal_tails_; }

  struct Node;

 private:
  std::vector<kit::RouteInfo> routes_;
  std::unique_ptr<Node> root_;
  std::vector<std::string> unlogged_, uncounted_, unaudited_;
  std::vector<middleware::PersonalTail> personal_tails_;
};

// The worker pools a request may run on (kit::Lane): the general pool
// for every request whose route declares none.
using Lane = kit::Lane;

// A HEAD runs as the GET of its path would.
inline std::string_view LaneMethod(std::string_view method) { return method == "HEAD" ? "GET" : method; }

// How a request runs, read from its head once: the listener classifies each
// request as its head arrives (ClassifyRequest) and keeps this on it, and
// every later step reads it (ClassOf) instead of looking the route up again.
struct HeadClass {
  // The route of its method; null for none. Its time limit is this route's.
  const kit::RouteInfo* route = nullptr;
  // The pool it runs on, as the route of LaneMethod declares.
  Lane lane = Lane::kGeneral;
  // Answered on the I/O thread that read it: GET and HEAD at exactly the
  // path of a route declared Inline(). Every step of their chain only
  // computes: the route is Quiet() (the logger and the rate limiter skip
  // exactly its path) and its handler answers a constant. With a trailing
  // slash the request is logged and counted, so it takes its lane.
  bool runs_inline = false;
  // Runs on a fiber of the I/O thread that read it (platform/fiber.hpp),
  // from its head to its answer, when its body is at most kLoopBodyBytes
  // (RunsOnLoop): a request of the general lane whose route waits only on
  // the databases and Redis (its row runs on a fiber: kit::RunsOn::kFiber).
  bool on_loop = false;
  // A POST to an upload route ...
  bool upload = false;
  // ... whose staff access token verified (signature, expiry, type, issuer;
  // revocation is the staff authentication's), so that its body may reach
  // the upload limit. Only an upload's token is verified here.
  bool token_verifies = false;
};

// Whether a request of this class, its body read, runs on a fiber of its
// I/O thread: its route runs there and its body is small.
inline bool RunsOnLoop(const HeadClass& c, size_t body_bytes) { return c.on_loop && body_bytes <= kLoopBodyBytes; }

// The route of a request as a stall warning names it: its pattern, or the
// path when none matched.
std::string RouteNameOf(const platform::http::Request& req);

// The routes of the request's method and path, without its token.
HeadClass ClassifyHead(const RouteRules& rules, std::string_view method, std::string_view path);

// What the listener stored on the request; null for a request that did not
// come through it (a test that calls the chain itself).
const HeadClass* ClassOf(const platform::http::Request& req);

// The request's class: the stored one, or one looked up now.
HeadClass ClassOrLookUp(const platform::http::Request& req, const RouteRules& rules);

// The listener's classification: ClassifyHead, and for an upload whether
// its staff token verifies, read from the header as the staff
// authentication reads it (its claims are kept on the request's context for
// that step, middleware::kVerifiedToken). Stored on the request.
void ClassifyRequest(platform::http::Request& head, const RouteRules& rules, const auth::JWTManager& tokens,
                     const std::string& issuer);

// Whether the request is a POST to an upload route.
inline bool IsUpload(const platform::http::Request& head, const RouteRules& rules) {
  return ClassOrLookUp(head, rules).upload;
}

// The upload limit on an upload route whose caller's staff token verifies;
// the small limit everywhere else.
inline size_t BodyLimitOf(const HeadClass& c, size_t upload_limit) {
  if (!c.upload || !c.token_verifies) return kSmallBodyBytes;
  return std::max(upload_limit, kSmallBodyBytes);
}

// An upload over the small limit whose caller's token does not verify is
// answered from its head, without its body: the staff authentication
// refuses it with 401 as on every staff route (a 413 would keep a client
// from renewing its token and sending again). Everywhere else a body over
// its limit answers 413.
inline bool AnswerWithoutBody(const HeadClass& c) { return c.upload && !c.token_verifies; }

inline bool RunsInline(const RouteRules& rules, std::string_view method, std::string_view path) {
  return ClassifyHead(rules, method, path).runs_inline;
}

inline Lane LaneFor(const RouteRules& rules, std::string_view method, std::string_view path) {
  return ClassifyHead(rules, method, path).lane;
}

// The time limit of a route's requests: the general limit (the write
// time-out), or the route's when that is longer.
inline std::chrono::nanoseconds TimeLimitOf(const kit::RouteInfo* route, std::chrono::nanoseconds general) {
  if (!route || route->time_limit <= std::chrono::seconds::zero()) return general;
  return std::max<std::chrono::nanoseconds>(general, route->time_limit);
}

inline std::chrono::nanoseconds TimeLimitFor(const RouteRules& rules, std::chrono::nanoseconds general,
                                             std::string_view method, std::string_view path) {
  return TimeLimitOf(ClassifyHead(rules, method, path).route, general);
}

}  // namespace server
