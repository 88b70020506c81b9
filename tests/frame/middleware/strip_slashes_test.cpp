/*
 * Runs StripSlashes over a table of paths and records what the inner handler sees, to show that
 * one trailing slash goes from the routing path while the URL path stays as received.
 */
#include "frame/middleware/strip_slashes.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StripSlashes, DropsOneTrailingSlashFromTheRoutingPathOnly) {
  struct Case {
    std::string route_path, path, want;
  } cases[] = {
      {"/", "/", "/"},
      {"/health/live/", "/health/live/", "/health/live"},
      {"/a//", "/a//", "/a/"},
      {"/a", "/a", "/a"},
      {"/users/", "/api/v1/users/", "/users"},  // a sub-router's remaining path
      {"", "/x/", "/x"},                        // no routing path yet: the URL path
      {"", "/x", ""},
  };
  // The root keeps its slash, and /a// loses just one. With an empty routing path, /x/ yields /x,
  // but /x has nothing to strip and the routing path stays empty.
  for (const auto& c : cases) {
    std::string seen_route, seen_path;
    auto h = middleware::StripSlashes([&](platform::http::ResponseWriter&, platform::http::Request& req) {
      seen_route = req.route_path;
      seen_path = req.path;
    });
    platform::http::Request req;
    req.route_path = c.route_path;
    req.path = c.path;
    platform::http::BufferedResponse res;
    h(res, req);
    EXPECT_EQ(seen_route, c.want) << c.route_path;
    EXPECT_EQ(seen_path, c.path);
  }
}

}  // namespace
