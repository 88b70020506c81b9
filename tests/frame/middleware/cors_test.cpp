/*
 * Checks the CORS step on preflights and on ordinary requests. Serve puts the step around a
 * handler that only notes that it was reached, and Result keeps that flag beside the answer. A
 * preflight is answered by the step itself with status 200, whether it is granted or not. Other
 * requests reach the handler, and a refusal shows only in missing headers, which leaves the
 * enforcement to the browser. The Vary values are checked for refused requests too, because caches
 * depend on them.
 */
#include "frame/middleware/cors.hpp"

#include <gtest/gtest.h>

namespace {

using platform::http::BufferedResponse;
using platform::http::Request;
using platform::http::ResponseWriter;

// Each call returns a fresh copy, so a test can change it without touching the others.
config::CORSConfig Defaults() {
  config::CORSConfig c;
  c.AllowedOrigins = {"http://localhost:3000", "http://localhost:5173"};
  c.AllowedMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  c.AllowedHeaders = {"Accept", "Authorization", "Content-Type", "X-Request-ID", "X-Puskesmas-ID"};
  c.AllowCredentials = true;
  c.MaxAge = 86400;
  return c;
}

// A 200 alone would not tell a preflight answered by the step from a request that got through,
// since the handler also answers 200. The flag does.
struct Result {
  BufferedResponse res;
  bool reached = false;
};

// The handler writes to the caller's result by reference, so out must be a fresh Result for each
// request; the flag is never reset here.
void Serve(const config::CORSConfig& cfg, Request& req, Result& out) {
  auto h = middleware::CORS(cfg)([&](ResponseWriter& w, Request&) {
    out.reached = true;
    w.WriteHeader(200);
  });
  h(out.res, req);
}

// The requested method is sent in every case, since without it an OPTIONS request is no preflight.
// An empty origin or header list is left out altogether.
Request Preflight(const std::string& origin, const std::string& method, const std::string& headers) {
  Request req;
  req.method = "OPTIONS";
  req.path = "/api/v1/patients";
  if (!origin.empty()) req.headers.Set("Origin", origin);
  req.headers.Set("Access-Control-Request-Method", method);
  if (!headers.empty()) req.headers.Set("Access-Control-Request-Headers", headers);
  return req;
}

// Expected on every preflight, granted or refused, and in this order. All three request headers
// affect the answer, so a cache must tell them apart.
const std::vector<std::string> kPreflightVary{"Origin", "Access-Control-Request-Method",
                                              "Access-Control-Request-Headers"};

TEST(CORS, PreflightFromAnAllowedOrigin) {
  // Odd letter case on purpose: origin, method and header names are all to be matched without
  // regard to it.
  Request req = Preflight("http://LOCALHOST:5173", "delete", "content-type, authorization,X-Request-Id");
  Result r;
  Serve(Defaults(), req, r);
  EXPECT_FALSE(r.reached);
  EXPECT_EQ(r.res.Status(), 200);
  EXPECT_TRUE(r.res.BodyRef().empty());
  const auto& h = r.res.SentHeaders();
  EXPECT_EQ(h.Values("Vary"), kPreflightVary);
  // The origin is returned as the client sent it, not as configured.
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "http://LOCALHOST:5173");
  EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "DELETE");
  // Names come back in canonical form. "X-Request-Id" is therefore not spelled as in the
  // configuration, which has "X-Request-ID".
  EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Request-Id");
  EXPECT_EQ(h.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(h.Get("Access-Control-Max-Age"), "86400");
  // Exposed headers matter for the actual answer, so a preflight does not list them.
  EXPECT_FALSE(h.Has("Access-Control-Expose-Headers"));
}

// Refusal is all or nothing: in the last case Content-Type is allowed, but X-Secret beside it
// removes every allow header, the one for the origin included.
TEST(CORS, PreflightsThatGetNoAllowHeaders) {
  struct Case {
    const char* name;
    std::string origin, method, headers;
  } cases[] = {
      {"foreign origin", "http://evil.example", "GET", ""},
      {"no origin", "", "GET", ""},
      {"method not allowed", "http://localhost:3000", "TRACE", ""},
      {"header not allowed", "http://localhost:3000", "GET", "Content-Type, X-Secret"},
  };
  for (const auto& c : cases) {
    Request req = Preflight(c.origin, c.method, c.headers);
    Result r;
    Serve(Defaults(), req, r);
    // A refused preflight ends in the step as well and must not fall through to the routes.
    EXPECT_FALSE(r.reached) << c.name;
    EXPECT_EQ(r.res.Status(), 200) << c.name;
    const auto& h = r.res.SentHeaders();
    EXPECT_EQ(h.Values("Vary"), kPreflightVary) << c.name;
    for (const char* k : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                          "Access-Control-Allow-Credentials", "Access-Control-Max-Age"})
      EXPECT_FALSE(h.Has(k)) << c.name << " " << k;
  }
}

// "Origin" is missing from the configured headers and is still granted.
TEST(CORS, OriginIsAlwaysAnAllowedRequestHeader) {
  Request req = Preflight("http://localhost:3000", "GET", "origin");
  Result r;
  Serve(Defaults(), req, r);
  EXPECT_EQ(r.res.SentHeaders().Get("Access-Control-Allow-Headers"), "Origin");
}

// A star anywhere in the list wins, and the answer is then "*" instead of the origin. A wildcard
// needs a subdomain and the same scheme: the bare domain fails, and so does http against an https
// pattern.
TEST(CORS, StarAndWildcardOrigins) {
  struct Case {
    std::vector<std::string> allowed;
    std::string origin;
    std::string want;  // Access-Control-Allow-Origin, empty: none
  } cases[] = {
      {{"*"}, "http://anything.example", "*"},
      {{"http://a.example", "*"}, "http://b.example", "*"},
      {{"https://*.example.org"}, "https://app.EXAMPLE.org", "https://app.EXAMPLE.org"},
      {{"https://*.example.org"}, "https://example.org", ""},
      {{"https://*.example.org"}, "http://app.example.org", ""},
      {{"http://Localhost:3000"}, "http://localhost:3000", "http://localhost:3000"},
  };
  for (const auto& c : cases) {
    auto cfg = Defaults();
    cfg.AllowedOrigins = c.allowed;
    Request req = Preflight(c.origin, "GET", "");
    Result r;
    Serve(cfg, req, r);
    // Get gives an empty string for a missing header, so the empty wants check that none was sent.
    EXPECT_EQ(r.res.SentHeaders().Get("Access-Control-Allow-Origin"), c.want) << c.origin;
  }
}

TEST(CORS, NoCredentialsAndNoMaxAgeWhenNotConfigured) {
  auto cfg = Defaults();
  cfg.AllowCredentials = false;
  // Zero means that the header is left out, not that a zero is sent.
  cfg.MaxAge = 0;
  Request req = Preflight("http://localhost:3000", "POST", "");
  Result r;
  Serve(cfg, req, r);
  const auto& h = r.res.SentHeaders();
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "http://localhost:3000");
  // The request named no headers, so there are none to grant, although the configuration lists
  // several.
  EXPECT_FALSE(h.Has("Access-Control-Allow-Headers"));
  EXPECT_FALSE(h.Has("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(h.Has("Access-Control-Max-Age"));
}

TEST(CORS, SimpleRequests) {
  // The allowed flag tells whether the CORS headers are expected, not whether the request gets
  // through. TRACE from a good origin gets none, because the method is checked here too.
  struct Case {
    std::string method, origin;
    bool allowed;
  } cases[] = {
      {"GET", "http://localhost:3000", true},
      {"OPTIONS", "http://localhost:3000", true},  // OPTIONS without a requested method is no preflight
      {"GET", "http://evil.example", false},
      {"GET", "", false},
      {"TRACE", "http://localhost:3000", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = "/api/v1/patients";
    if (!c.origin.empty()) req.headers.Set("Origin", c.origin);
    Result r;
    Serve(Defaults(), req, r);
    EXPECT_TRUE(r.reached) << c.method << c.origin;  // never refused here
    const auto& h = r.res.SentHeaders();
    // Vary names the origin even when the request had none, so a cached answer without CORS
    // headers is not reused for a browser that sends one.
    EXPECT_EQ(h.Values("Vary"), std::vector<std::string>{"Origin"});
    if (c.allowed) {
      EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), c.origin);
      // What a browser client reads of an answer: the paging links and
      // total, a download's file name and truncation, the request's id.
      EXPECT_EQ(h.Get("Access-Control-Expose-Headers"),
                "Link, X-Total-Count, Content-Disposition, X-Export-Truncated, X-Request-ID");
      EXPECT_EQ(h.Get("Access-Control-Allow-Credentials"), "true");
    } else {
      EXPECT_FALSE(h.Has("Access-Control-Allow-Origin")) << c.method << c.origin;
      EXPECT_FALSE(h.Has("Access-Control-Expose-Headers"));
      EXPECT_FALSE(h.Has("Access-Control-Allow-Credentials"));
    }
    // Concerns how long a preflight may be cached, so it has no place on an ordinary answer.
    EXPECT_FALSE(h.Has("Access-Control-Max-Age"));
  }
}

}  // namespace
