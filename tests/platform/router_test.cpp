/*
 * Builds one route tree and sends requests through it in memory, with no socket. Handlers write
 * their name and path parameters, and middleware adds its tag to a response header, so a single
 * string shows which route ran, with what parameters and behind which middleware. The fixture
 * registers the tree anew for each test, and tests may add routes of their own before they send a
 * request.
 */
#include <gtest/gtest.h>

#include "platform/http/router.hpp"

using platform::http::BufferedResponse;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Router;

namespace {

Handler Say(std::string what) {
  return [what](ResponseWriter& w, Request& r) {
    std::string out = what;
    // Each captured parameter follows the name as key=value, so the route /roles/{id} called with
    // abc answers "get id=abc".
    for (const auto& [k, v] : r.path_params) out += " " + k + "=" + v;
    w.Write(out);
  };
}

platform::http::Middleware Tag(std::string tag) {
  return [tag](Handler next) -> Handler {
    return [tag, next](ResponseWriter& w, Request& r) {
      // Adds the tag before calling on, so the tags read from the outermost middleware inwards:
      // global, then auth, then gate gives [global][auth][gate]. Set after the call, the tag could
      // miss the headers already sent with the body.
      w.Header().Set("X-Trace", w.Header().Get("X-Trace") + "[" + tag + "]");
      next(w, r);
    };
  };
}

struct Result {
  int status;
  std::string body;
};

Result Call(Router& r, const std::string& method, const std::string& path) {
  Request req;
  req.method = method;
  req.path = path;
  // Both paths are filled in by hand because the request is built here and not parsed from a
  // connection.
  req.route_path = path;
  BufferedResponse w;
  r.ServeHTTP(w, req);
  // Puts the trace in front of the body, so one comparison covers the middleware and the handler,
  // as in "[global]health".
  return {w.Status(), w.SentHeaders().Get("X-Trace") + w.BodyRef()};
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.Use(Tag("global"));
    root.Get("/health", Say("health"));
    root.Get("/swagger/*", Say("swagger"));
    root.Route("/api/v1", [&](Router& api) {
      // A group adds no path prefix. It only limits middleware to its own routes, so login stays
      // free of the auth tag given to the group below.
      api.Group([&](Router& open) { open.Post("/auth/login", Say("login")); });
      api.Group([&](Router& staff) {
        staff.Use(Tag("auth"));
        staff.Post("/auth/logout", Say("logout"));
        staff.Route("/roles", [&](Router& roles) {
          roles.Get("/", Say("list"));
          roles.Get("/permissions", Say("perms"));
          roles.Get("/{id}", Say("get"));
          // The gate applies to this one route: GET on the same path shows no [gate].
          roles.With({Tag("gate")}).Put("/{id}", Say("put"));
        });
      });
    });
    root.NotFound([](ResponseWriter& w, Request&) {
      // The status goes out before the body, since writing the body first would settle it as 200,
      // as it does for the handlers that set none.
      w.WriteHeader(404);
      w.Write("nf");
    });
    root.MethodNotAllowed([](ResponseWriter& w, Request&) {
      w.WriteHeader(405);
      w.Write("mna");
    });
  }
  Router root;
};

TEST_F(RouterTest, Routes) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // The wildcard captures the rest of the path without its leading slash, so /swagger/a/b.js gives
  // a/b.js. The "/" route of the mounted roles answers /api/v1/roles with no slash at the end. An
  // unknown path below /roles still passes auth, while one directly below /api/v1 meets only the
  // global middleware.
  std::vector<Case> cases = {
      {"GET", "/health", 200, "[global]health"},
      {"GET", "/swagger/index.html", 200, "[global]swagger *=index.html"},
      {"GET", "/swagger/a/b.js", 200, "[global]swagger *=a/b.js"},
      {"POST", "/api/v1/auth/login", 200, "[global]login"},
      {"POST", "/api/v1/auth/logout", 200, "[global][auth]logout"},
      // A wrong method on a route without prefix: 405 before the staff middleware.
      {"GET", "/api/v1/auth/logout", 405, "[global]mna"},
      // Literal before parameter.
      {"GET", "/api/v1/roles/permissions", 200, "[global][auth]perms"},
      {"GET", "/api/v1/roles/abc", 200, "[global][auth]get id=abc"},
      {"GET", "/api/v1/roles", 200, "[global][auth]list"},
      {"PUT", "/api/v1/roles/abc", 200, "[global][auth][gate]put id=abc"},
      // Paths under a mounted group pass the group's middleware first.
      {"PATCH", "/api/v1/roles/abc", 405, "[global][auth]mna"},
      {"GET", "/api/v1/roles/a/b", 404, "[global][auth]nf"},
      {"GET", "/api/v1/does-not-exist", 404, "[global]nf"},
      {"GET", "/nothing-here", 404, "[global]nf"},
      {"DELETE", "/health", 405, "[global]mna"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    auto res = Call(root, tc.method, tc.path);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
  }
}

// A 405 names every method the path has, from every route that matches it
// (a literal and a parameter in the same place both count); a 404 names none.
TEST_F(RouterTest, MethodNotAllowedListsTheMethods) {
  // Both patterns match /files/abc, so its 405 lists DELETE and POST, in alphabetical order and
  // not in the order registered here. Only the wildcard spans /files/a/b, which leaves DELETE.
  root.Post("/files/{id}", Say("file-post"));
  root.Delete("/files/*", Say("file-delete"));
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
  };
  const Case cases[] = {
      {"DELETE", "/health", 405, "GET"},
      {"GET", "/api/v1/auth/logout", 405, "POST"},
      {"PATCH", "/api/v1/roles/abc", 405, "GET, PUT"},
      {"DELETE", "/api/v1/roles/permissions", 405, "GET, PUT"},
      {"PATCH", "/api/v1/roles", 405, "GET"},
      {"GET", "/files/abc", 405, "DELETE, POST"},
      {"GET", "/files/a/b", 405, "DELETE"},
      {"GET", "/api/v1/roles/a/b", 404, ""},
      {"GET", "/nothing-here", 404, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    Request req;
    req.method = tc.method;
    req.path = req.route_path = tc.path;
    BufferedResponse w;
    root.ServeHTTP(w, req);
    EXPECT_EQ(w.Status(), tc.status);
    // Checks presence apart from the value, because a missing header and an empty one can both
    // read as "".
    EXPECT_EQ(w.SentHeaders().Has("Allow"), tc.status == 405);
    EXPECT_EQ(w.SentHeaders().Get("Allow"), tc.allow);
  }
}

// The literal /permissions has only a GET route. For PUT the router must go on to /{id} and bind
// "permissions" as the id, and not stop at the literal with a 405.
TEST_F(RouterTest, PutOnLiteralFallsBackToParameter) {
  auto res = Call(root, "PUT", "/api/v1/roles/permissions");
  EXPECT_EQ(res.body, "[global][auth][gate]put id=permissions");
}

}  // namespace
