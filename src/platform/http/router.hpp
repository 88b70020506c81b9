#pragma once
// The router: path parameters in braces, literal segments before parameters,
// a trailing "*" that takes the rest of the path, sub-routers mounted at a
// prefix that take every path below it, inline groups that only add
// middleware, and not-found / method-not-allowed handlers that sub-routers
// inherit from the router they are mounted on.
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http.hpp"

namespace platform::http {

class Router {
 public:
  Router();

  // Router-wide middleware: runs for every request this router serves,
  // unmatched ones included. Only on a router that is not an inline group.
  void Use(Middleware m);

  void Handle(const std::string& method, const std::string& pattern, Handler h);
  void Get(const std::string& pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(const std::string& pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(const std::string& pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Delete(const std::string& pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }

  // An inline group: the same paths, more middleware for what it registers.
  Router With(std::vector<Middleware> mws) const;
  void Group(const std::function<void(Router&)>& fill);
  // A new sub-router mounted at prefix and filled by fill.
  void Route(const std::string& prefix, const std::function<void(Router&)>& fill);
  void Mount(const std::string& prefix, std::shared_ptr<Router> sub);

  void NotFound(Handler h);
  void MethodNotAllowed(Handler h);

  // Serves a request: routes on req.route_path.
  void ServeHTTP(ResponseWriter& w, Request& req);
  Handler AsHandler();

  struct Node;
  struct State;

 private:
  explicit Router(std::shared_ptr<State> st, std::vector<Middleware> mws);
  Handler Chain(Handler h) const;
  static void RouteRequest(State* st, ResponseWriter& w, Request& req);
  static Handler ResolveNotFound(const State* st);
  static Handler ResolveMethodNotAllowed(const State* st);

  std::shared_ptr<State> st_;
  std::vector<Middleware> inline_mws_;
};

}  // namespace platform::http
