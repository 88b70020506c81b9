/*
 * Builds a tree of path segments at registration and walks it for each request. Registration
 * stores each handler already wrapped in its group's middleware; serving passes through the
 * router-wide chain, then the search, then the handler found or a 404/405 fallback. Inline groups
 * share their router's state, whereas a mounted sub-router has its own and is entered with a
 * rewritten route_path. The tree has no lock, so registration must end before requests are served
 * concurrently.
 */
#include "platform/http/router.hpp"

#include <map>
#include <set>
#include <stdexcept>

namespace platform::http {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>> literals;
  std::unique_ptr<Node> param;  // {name}
  std::string param_name;
  std::unique_ptr<Node> catch_all;           // *
  std::map<std::string, Handler> endpoints;  // method -> handler; "*" any method
};

struct Router::State {
  Node root;
  std::vector<Middleware> use;
  Handler not_found, method_not_allowed;
  // Not owning: the parent's tree already holds a mounted sub-router through its handler, and a
  // shared_ptr back would form a cycle. Each mount overwrites it, so a router mounted twice
  // inherits fallbacks through the last parent.
  Router::State* parent = nullptr;
  std::once_flag built;
  Handler handler;  // use-chain around routing, built on first request
};

namespace {
// Keeps empty segments: "/a/" gives "a" and "", which makes it a different route from "/a", and
// "/" gives a single "".
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

struct Match {
  Handler h;
  std::vector<std::pair<std::string, std::string>> params;
};
}  // namespace

Router::Router() : st_(std::make_shared<State>()) {}
Router::Router(std::shared_ptr<State> st, std::vector<Middleware> mws)
    : st_(std::move(st)), inline_mws_(std::move(mws)) {}

void Router::Use(Middleware m) {
  // A non-empty list is what marks an inline group. Its middleware wraps only handlers registered
  // afterwards, as Handle applies the chain at registration.
  if (!inline_mws_.empty()) {
    inline_mws_.push_back(std::move(m));
    return;
  }
  st_->use.push_back(std::move(m));
}

Handler Router::Chain(Handler h) const {
  // Wrapping from last to first leaves the first middleware outermost: [A, B] gives A(B(h)).
  for (auto it = inline_mws_.rbegin(); it != inline_mws_.rend(); ++it) h = (*it)(h);
  return h;
}

void Router::Handle(const std::string& method, const std::string& pattern, Handler h) {
  if (pattern.empty() || pattern[0] != '/')
    throw std::invalid_argument("routing pattern must begin with '/': " + pattern);
  Node* n = &st_->root;
  for (const auto& seg : Split(pattern)) {
    if (seg == "*") {
      if (!n->catch_all) n->catch_all = std::make_unique<Node>();
      n = n->catch_all.get();
      break;
    }
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string name = seg.substr(1, seg.size() - 2);
      // A node has a single parameter child, so "/u/{id}" and "/u/{name}/x" cannot coexist on one
      // router.
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        throw std::invalid_argument("conflicting parameter names in " + pattern);
      }
      n = n->param.get();
      continue;
    }
    auto& child = n->literals[seg];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  n->endpoints[method] = Chain(std::move(h));
}

Router Router::With(std::vector<Middleware> mws) const {
  std::vector<Middleware> all = inline_mws_;
  for (auto& m : mws) all.push_back(std::move(m));
  return Router(st_, std::move(all));
}

void Router::Group(const std::function<void(Router&)>& fill) {
  Router g(st_, inline_mws_);
  // An inline group that adds nothing still must not take Use as router-wide.
  g.inline_mws_.reserve(g.inline_mws_.size() + 1);
  if (g.inline_mws_.empty()) g.inline_mws_.push_back([](Handler h) { return h; });
  fill(g);
}

void Router::Route(const std::string& prefix, const std::function<void(Router&)>& fill) {
  auto sub = std::make_shared<Router>();
  fill(*sub);
  Mount(prefix, std::move(sub));
}

void Router::Mount(const std::string& prefix, std::shared_ptr<Router> sub) {
  sub->st_->parent = st_.get();
  std::shared_ptr<Router> keep = sub;
  Handler mount = [keep](ResponseWriter& w, Request& req) {
    auto it = req.path_params.find("*");
    std::string rest = it == req.path_params.end() ? std::string() : it->second;
    // Without the erase a nested mount would read a stale rest. With "/v1" mounted inside "/api",
    // a request for "/api/v1" sets "*" to "v1" in the outer match and nothing in the inner exact
    // match, so the innermost router would get "/v1" instead of "/".
    req.path_params.erase("*");
    req.route_path = "/" + rest;
    keep->ServeHTTP(w, req);
  };
  std::string base = prefix;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  Handle("*", base, mount);
  Handle("*", base + "/*", mount);
}

void Router::NotFound(Handler h) { st_->not_found = Chain(std::move(h)); }
void Router::MethodNotAllowed(Handler h) { st_->method_not_allowed = Chain(std::move(h)); }

// Walks the parent links while serving, so a fallback set on a parent after mounting still
// applies; the nearest router that has one wins.
Handler Router::ResolveNotFound(const State* st) {
  for (const State* s = st; s; s = s->parent)
    if (s->not_found) return s->not_found;
  return [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
  };
}

Handler Router::ResolveMethodNotAllowed(const State* st) {
  for (const State* s = st; s; s = s->parent)
    if (s->method_not_allowed) return s->method_not_allowed;
  return [](ResponseWriter& w, Request&) { w.WriteHeader(405); };
}

namespace {
// Depth-first search in priority order: literal, parameter, catch-all. The
// first endpoint for the method wins. Without one, every node the path
// reaches has been visited, and `allowed` holds the methods they serve (none:
// the path is no route at all).
bool Find(const Router::Node* n, const std::vector<std::string>& segs, size_t i, const std::string& method, Match& m,
          std::set<std::string>& allowed, const std::string& rest_path, size_t rest_offset);
}  // namespace

void Router::RouteRequest(State* st, ResponseWriter& w, Request& req) {
  const std::string& path = req.route_path.empty() ? req.path : req.route_path;
  std::vector<std::string> segs = Split(path);
  Match m;
  std::set<std::string> allowed;
  if (Find(&st->root, segs, 0, req.method, m, allowed, path, path.empty() || path[0] != '/' ? 0 : 1)) {
    for (auto& [k, v] : m.params) req.path_params[k] = v;
    m.h(w, req);
    return;
  }
  if (!allowed.empty()) {
    // RFC 9110 15.5.6: a 405 names the methods the path has.
    std::string list;
    for (const auto& a : allowed) {
      if (!list.empty()) list += ", ";
      list += a;
    }
    w.Header().Set("Allow", list);
    ResolveMethodNotAllowed(st)(w, req);
  } else {
    ResolveNotFound(st)(w, req);
  }
}

namespace {
void AddMethods(const Router::Node* n, std::set<std::string>& allowed) {
  for (const auto& [verb, h] : n->endpoints) allowed.insert(verb);
}

bool Find(const Router::Node* n, const std::vector<std::string>& segs, size_t i, const std::string& method, Match& m,
          std::set<std::string>& allowed, const std::string& path, size_t offset) {
  if (i == segs.size()) {
    if (n->endpoints.empty()) return false;
    auto it = n->endpoints.find(method);
    if (it == n->endpoints.end()) it = n->endpoints.find("*");
    if (it != n->endpoints.end()) {
      m.h = it->second;
      return true;
    }
    // Reached only when the node has neither the method nor "*", so "*" is not listed in Allow.
    AddMethods(n, allowed);
    return false;
  }
  const std::string& seg = segs[i];
  // offset is where segs[i] begins in path, and the 1 skips the slash. For "/files/a/b" it goes
  // from 1 to 7, where a catch-all takes "a/b" whole.
  size_t next_offset = offset + seg.size() + 1;
  auto lit = n->literals.find(seg);
  // A matching literal does not end the search: with GET "/u/me" and POST "/u/{id}", a POST to
  // "/u/me" falls through to the parameter route.
  if (lit != n->literals.end() && Find(lit->second.get(), segs, i + 1, method, m, allowed, path, next_offset))
    return true;
  if (n->param && !seg.empty()) {
    m.params.emplace_back(n->param_name, seg);
    if (Find(n->param.get(), segs, i + 1, method, m, allowed, path, next_offset)) return true;
    // Drops the abandoned branch's capture before the catch-all is tried.
    m.params.pop_back();
  }
  if (n->catch_all) {
    const Router::Node* c = n->catch_all.get();
    auto it = c->endpoints.find(method);
    if (it == c->endpoints.end()) it = c->endpoints.find("*");
    if (it != c->endpoints.end()) {
      m.params.emplace_back("*", offset <= path.size() ? path.substr(offset) : std::string());
      m.h = it->second;
      return true;
    }
    AddMethods(c, allowed);
  }
  return false;
}
}  // namespace

void Router::ServeHTTP(ResponseWriter& w, Request& req) {
  // The chain is built on the first request, so a later router-wide Use has no effect. It captures
  // the raw state pointer because the state stores this handler, and a shared_ptr inside it would
  // keep the state alive forever.
  std::call_once(st_->built, [this] {
    State* st = st_.get();
    Handler h = [st](ResponseWriter& ww, Request& rr) { RouteRequest(st, ww, rr); };
    for (auto it = st_->use.rbegin(); it != st_->use.rend(); ++it) h = (*it)(h);
    st_->handler = std::move(h);
  });
  st_->handler(w, req);
}

Handler Router::AsHandler() {
  // Captures this, unlike Mount, which holds a shared_ptr: the Router must outlive the handler and
  // stay at its address.
  return [this](ResponseWriter& w, Request& req) { ServeHTTP(w, req); };
}

}  // namespace platform::http
