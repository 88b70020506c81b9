/*
 * Turns the route table into a segment tree and reads from it how a request is to run. RouteRules
 * builds the tree once; Find walks it, and ClassifyHead turns the route found into a HeadClass.
 * ClassifyRequest adds the token check for uploads and stores the class on the request, where
 * ClassOf and ClassOrLookUp read it back. Classes hold pointers into the routes of RouteRules, so
 * the rules must outlive each request classified with them.
 */
#include "frame/server/listener_rules.hpp"

#include <map>

#include "frame/middleware/auth.hpp"
#include "platform/auth/jwt.hpp"

namespace server {

// The routes' paths as a tree of segments, as the router keeps its
// patterns.
struct RouteRules::Node {
  // The transparent std::less<> lets a string_view segment be looked up without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;                                     // {name}
  std::unique_ptr<Node> rest;                                      // a trailing *
  std::map<std::string, const kit::RouteInfo*, std::less<>> ends;  // by method
};

namespace {

// The segments after the leading slash, as the router splits a path ("/"
// is one empty segment).
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // "/a/b" gives "a", "b"; "/a/" gives "a" and an empty segment. The loop pushes before it tests
  // for the end, so there is at least one segment. The views point into the caller's path.
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

const kit::RouteInfo* EndOf(const RouteRules::Node& n, std::string_view method) {
  auto it = n.ends.find(method);
  return it == n.ends.end() ? nullptr : it->second;
}

// The router's order: a literal segment, then a parameter (never an empty
// segment), then a trailing "*"; the first route of the method wins.
const kit::RouteInfo* Match(const RouteRules::Node& n, const std::vector<std::string_view>& segs, size_t i,
                            std::string_view method) {
  // A branch that ends without a route for the method falls back to the next kind: with /a/b and
  // /{x}/c declared, /a/c enters literal "a", finds no "c" there and then matches through the
  // parameter.
  if (i == segs.size()) return EndOf(n, method);
  std::string_view seg = segs[i];
  if (auto lit = n.literals.find(seg); lit != n.literals.end())
    if (const kit::RouteInfo* r = Match(*lit->second, segs, i + 1, method)) return r;
  if (n.param && !seg.empty())
    if (const kit::RouteInfo* r = Match(*n.param, segs, i + 1, method)) return r;
  if (n.rest) return EndOf(*n.rest, method);
  return nullptr;
}

void AddOnce(std::vector<std::string>& paths, const std::string& path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

}  // namespace

RouteRules::RouteRules() : root_(std::make_unique<Node>()) {}

// The tree points into routes_, the object's own copy, not into the argument. That vector must not
// change after this loop, since a reallocation would leave the pointers dangling.
RouteRules::RouteRules(const std::vector<kit::RouteInfo>& routes) : routes_(routes), root_(std::make_unique<Node>()) {
  for (const kit::RouteInfo& route : routes_) {
    Node* n = root_.get();
    for (std::string_view seg : Segments(route.path)) {
      std::unique_ptr<Node>* next = nullptr;
      if (seg == "*") {
        next = &n->rest;
      } else if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        // The parameter's name is dropped here, so /a/{id} and /a/{name} share one node.
        next = &n->param;
      } else {
        next = &n->literals[std::string(seg)];
      }
      if (!*next) *next = std::make_unique<Node>();
      n = next->get();
      if (seg == "*") break;
    }
    // emplace keeps an existing entry, so of two routes with the same method and shape the earlier
    // in the table wins.
    n->ends.emplace(route.method, &route);
    if (!route.logged) AddOnce(unlogged_, route.path);
    if (!route.counted) AddOnce(uncounted_, route.path);
    if (!route.audited) AddOnce(unaudited_, route.path);
    if (route.personal_tail) {
      // "/p/{token}" splits into "/p/" and "{token}". The path must contain a '{': without one,
      // substr(npos) throws std::out_of_range.
      const size_t open = route.path.rfind('{');
      personal_tails_.push_back({route.path.substr(0, open), route.path.substr(open)});
    }
  }
}

// Defined here because destroying root_ needs the complete Node, which the header only declares.
RouteRules::~RouteRules() = default;

const kit::RouteInfo* RouteRules::Find(std::string_view method, std::string_view path) const {
  return Match(*root_, Segments(RoutePath(path)), 0, method);
}

HeadClass ClassifyHead(const RouteRules& rules, std::string_view method, std::string_view path) {
  HeadClass c;
  // One lookup; a HEAD also takes its GET's lane.
  const std::string_view lane_method = LaneMethod(method);
  const kit::RouteInfo* lane_route = rules.Find(lane_method, path);
  // A HEAD without a route of its own keeps a null route here, and so the general time limit,
  // though it takes its GET's lane.
  c.route = lane_method == method ? lane_route : rules.Find(method, path);
  c.lane = lane_route ? lane_route->lane : Lane::kGeneral;
  // The path is compared with the pattern as text, so neither a trailing slash nor a route with a
  // filled-in parameter runs inline.
  c.runs_inline =
      (method == "GET" || method == "HEAD") && lane_route && lane_route->runs_inline && lane_route->path == path;
  c.upload = method == "POST" && c.route && c.route->upload;
  // Falls back to the GET's route, so that such a HEAD can still run on a fiber.
  const kit::RouteInfo* r = c.route ? c.route : lane_route;
  c.on_loop = c.lane == Lane::kGeneral && !c.runs_inline && r && r->runs_on == kit::RunsOn::kFiber;
  return c;
}

std::string RouteNameOf(const platform::http::Request& req) {
  // Looks nothing up: a request without a stored class is named by its path even if a route would
  // match.
  const HeadClass* c = ClassOf(req);
  return c && c->route ? c->route->path : req.path;
}

// The pointer form of any_cast returns null for an empty or differently typed value instead of
// throwing.
const HeadClass* ClassOf(const platform::http::Request& req) { return std::any_cast<HeadClass>(&req.head_class); }

HeadClass ClassOrLookUp(const platform::http::Request& req, const RouteRules& rules) {
  if (const HeadClass* c = ClassOf(req)) return *c;
  return ClassifyHead(rules, req.method, req.path);
}

void ClassifyRequest(platform::http::Request& head, const RouteRules& rules, const auth::JWTManager& tokens,
                     const std::string& issuer) {
  HeadClass c = ClassifyHead(rules, head.method, head.path);
  if (c.upload) {
    if (std::optional<std::string> token = auth::BearerToken(head.Header("Authorization"))) {
      auto claims = tokens.ValidateAccessToken(*token);
      // A missing, invalid or foreign-issuer token does not refuse the request here;
      // token_verifies just stays false, which keeps the body limit small.
      if (claims && (*claims)->iss == issuer) {
        c.token_verifies = true;
        head.Ctx().SetValue(middleware::kVerifiedToken, middleware::VerifiedToken{std::move(*token), *claims});
      }
    }
  }
  // Stored last, because the request keeps a copy and later changes to c would not reach it.
  head.head_class = c;
}

}  // namespace server
