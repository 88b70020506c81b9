// The router: a route table with literals, parameters, a catch-all, any
// method, inline groups, a mounted sub-router and nested sub-routes, and a
// request whose method is the first input line and whose decoded path is
// the rest. Every handler checks that the path it was given fits its
// pattern and that the parameters are the path's segments; a path equal to
// a literal route of the top router must reach that route.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/router.hpp"
#include "support/check.hpp"

namespace http = platform::http;

namespace {

constexpr int kNotFound = -1;
constexpr int kMethodNotAllowed = -2;

struct Outcome {
  int route = 0;       // the route's number, or kNotFound / kMethodNotAllowed
  int middleware = 0;  // router-wide middleware runs seen
  int group = 0;       // inline group middleware runs seen
};
Outcome* g_out = nullptr;

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = !path.empty() && path[0] == '/' ? 1 : 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The path the handler saw (relative to its router) fits the pattern: equal
// literals, parameters that are the non-empty segment in their place, and a
// catch-all "*" parameter that is the rest of the path.
void CheckFits(std::string_view pattern, const http::Request& req) {
  const std::string& path = req.route_path;
  FUZZ_CHECK(!path.empty() && path[0] == '/');
  std::vector<std::string> pat = Segments(pattern), got = Segments(path);
  size_t offset = 1;
  for (size_t i = 0; i < pat.size(); ++i) {
    const std::string& p = pat[i];
    if (p == "*") {
      FUZZ_CHECK(i + 1 == pat.size());
      FUZZ_CHECK(offset <= path.size());
      FUZZ_CHECK(req.Param("*") == path.substr(offset));
      return;
    }
    FUZZ_CHECK(i < got.size());
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string value = req.Param(p.substr(1, p.size() - 2));
      FUZZ_CHECK(!value.empty());
      FUZZ_CHECK(value == got[i]);
      FUZZ_CHECK(value.find('/') == std::string::npos);
    } else {
      FUZZ_CHECK(p == got[i]);
    }
    offset += got[i].size() + 1;
  }
  FUZZ_CHECK(pat.size() == got.size());
}

// Where a route was registered: whether in an inline group, and how many
// routers with router-wide middleware its requests pass.
struct Place {
  bool grouped = false;
  int routers = 1;
};

http::Handler Route(int id, std::string pattern, Place place) {
  return [id, pattern = std::move(pattern), place](http::ResponseWriter& w, http::Request& req) {
    CheckFits(pattern, req);
    FUZZ_CHECK(g_out->route == 0);
    // Group middleware runs for the group's routes only, router-wide
    // middleware once per router.
    FUZZ_CHECK((g_out->group > 0) == place.grouped);
    FUZZ_CHECK(g_out->middleware == place.routers);
    g_out->route = id;
    w.WriteHeader(200);
  };
}

http::Middleware Counting(int Outcome::*counter) {
  return [counter](http::Handler next) {
    return [counter, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      ++(g_out->*counter);
      next(w, req);
    };
  };
}

http::Handler Miss(int id) {
  return [id](http::ResponseWriter& w, http::Request&) {
    FUZZ_CHECK(g_out->route == 0);
    g_out->route = id;
    w.WriteHeader(id == kNotFound ? 404 : 405);
  };
}

struct Table {
  http::Router root;
  // Literal routes of the top router: (method, path) -> route.
  std::map<std::pair<std::string, std::string>, int> literals;
  std::vector<std::string> methods;

  Table() {
    root.Use(Counting(&Outcome::middleware));
    int id = 0;
    Place place;
    auto add = [&](http::Router& r, const std::string& method, const std::string& pattern, bool top) {
      r.Handle(method, pattern, Route(++id, pattern, place));
      if (top && pattern.find('{') == std::string::npos && pattern.find('*') == std::string::npos)
        literals[{method, pattern}] = id;
    };
    add(root, "GET", "/", true);
    add(root, "GET", "/health/live", true);
    add(root, "GET", "/patients", true);
    add(root, "POST", "/patients", true);
    add(root, "GET", "/patients/search", true);
    add(root, "GET", "/patients/{id}", false);
    add(root, "PUT", "/patients/{id}", false);
    add(root, "DELETE", "/patients/{id}", false);
    add(root, "GET", "/patients/{id}/visits/{visit_id}", false);
    add(root, "GET", "/patients/{id}/visits/latest", false);
    add(root, "GET", "/static/*", false);
    add(root, "*", "/any/method", true);
    place.grouped = true;
    root.Group([&](http::Router& g) {
      g.Use(Counting(&Outcome::group));
      add(g, "GET", "/files/{file_id}/download", false);
      add(g, "POST", "/files", false);
    });
    http::Router with = root.With({Counting(&Outcome::group)});
    add(with, "GET", "/reports/{kind}/export", false);
    place.grouped = false;

    root.Route("/api/v1", [&](http::Router& v1) {
      v1.NotFound(Miss(kNotFound));
      add(v1, "GET", "/", false);
      add(v1, "GET", "/users/{id}", false);
      add(v1, "PUT", "/users/{id}", false);
      v1.Route("/admin/", [&](http::Router& admin) {
        add(admin, "GET", "/roles/{role_id}/permissions", false);
        add(admin, "POST", "/roles", false);
      });
    });
    place.routers = 2;
    auto sub = std::make_shared<http::Router>();
    sub->Use(Counting(&Outcome::middleware));
    sub->MethodNotAllowed(Miss(kMethodNotAllowed));
    add(*sub, "GET", "/items", false);
    add(*sub, "GET", "/items/{item}", false);
    add(*sub, "GET", "/*", false);
    root.Mount("/mounted", sub);

    root.NotFound(Miss(kNotFound));
    root.MethodNotAllowed(Miss(kMethodNotAllowed));
    methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Table* table = new Table();
  std::string_view in = fuzz::AsText(data, size);
  std::string_view method = fuzz::TakeLine(in);
  // A one-byte method line picks one of the usual methods.
  http::Request req;
  req.method = method.size() == 1 ? table->methods[static_cast<unsigned char>(method[0]) % table->methods.size()]
                                  : std::string(method);
  // The server routes only paths that begin with '/'.
  req.path = in.empty() || in[0] != '/' ? "/" + std::string(in) : std::string(in);
  req.target = req.path;
  req.route_path = req.path;

  Outcome out;
  g_out = &out;
  http::BufferedResponse w;
  table->root.ServeHTTP(w, req);
  g_out = nullptr;

  FUZZ_CHECK(out.route != 0);
  FUZZ_CHECK(out.middleware >= 1);
  auto lit = table->literals.find({req.method, req.path});
  if (lit == table->literals.end()) lit = table->literals.find({"*", req.path});
  if (lit != table->literals.end()) FUZZ_CHECK(out.route == lit->second);
  return 0;
}
