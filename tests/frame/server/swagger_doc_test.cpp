// The API document served at /swagger/doc.json: it must parse and keep the
// schemas and security scheme that clients rely on, and every operation it
// documents must be a route the server registered, secured exactly when the
// route is behind the staff token. The document covers a part of the routes
// (the sign-in flows, users and the probes); a route it leaves out is not an
// error here.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "frame/kit/table.hpp"
#include "frame/server/server.hpp"
#include "support/api.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

namespace {

namespace json = boost::json;

json::object LoadDocument() {
  std::ifstream in(SOURCE_DIR "/docs/swagger.json", std::ios::binary);
  EXPECT_TRUE(in.good()) << "docs/swagger.json is missing";
  std::stringstream buf;
  buf << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(buf.str(), ec);
  EXPECT_FALSE(ec) << ec.message();
  if (ec || !doc.is_object()) return {};
  return doc.as_object();
}

// The base path as an address prefix: without its trailing slash, so that
// base + path is the address (as the page joins them).
std::string BasePath(const json::object& doc) {
  std::string base = doc.contains("basePath") ? std::string(doc.at("basePath").as_string()) : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Every "$ref" below `v`, collected as the definition name it points to.
void CollectRefs(const json::value& v, std::set<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [key, child] : v.as_object()) {
      if (key == "$ref" && child.is_string()) {
        std::string ref(child.as_string());
        const std::string prefix = "#/definitions/";
        out.insert(ref.rfind(prefix, 0) == 0 ? ref.substr(prefix.size()) : ref);
      } else {
        CollectRefs(child, out);
      }
    }
  } else if (v.is_array()) {
    for (const auto& child : v.as_array()) CollectRefs(child, out);
  }
}

TEST(SwaggerDoc, HeaderAndSecurity) {
  json::object doc = LoadDocument();
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.at("swagger"), "2.0");
  EXPECT_EQ(doc.at("info").at("title"), "TEVRAK API");
  EXPECT_EQ(doc.at("info").at("version"), "1.0.0");
  EXPECT_EQ(doc.at("info").at("license").at("name"), "Proprietary");
  // No host: the page calls the host that served it. The base path is the
  // root, so that the probes outside /api/v1 resolve as well.
  EXPECT_EQ(doc.at("basePath"), "/");
  EXPECT_FALSE(doc.contains("host"));
  EXPECT_FALSE(doc.contains("schemes"));

  const auto& bearer = doc.at("securityDefinitions").at("BearerAuth").as_object();
  EXPECT_EQ(bearer.at("type"), "apiKey");
  EXPECT_EQ(bearer.at("in"), "header");
  EXPECT_EQ(bearer.at("name"), "Authorization");
  EXPECT_EQ(bearer.at("description"), "Enter \"Bearer {token}\" to authenticate");
}

TEST(SwaggerDoc, OperationsAndDefinitions) {
  json::object doc = LoadDocument();
  ASSERT_FALSE(doc.empty());

  // The registered routes by method and served path.
  testsupport::TestServer srv;
  std::map<std::string, const kit::RouteInfo*> routes;
  for (const auto& r : srv.Server().Routes()) routes[r.method + " " + r.path] = &r;
  const std::string base = BasePath(doc);

  size_t operations = 0;
  for (const auto& [path, ops] : doc.at("paths").as_object()) {
    for (const auto& [method, op] : ops.as_object()) {
      ++operations;
      const auto& o = op.as_object();
      SCOPED_TRACE(std::string(method) + " " + std::string(path));
      EXPECT_EQ(o.at("consumes"), json::array{"application/json"});
      EXPECT_EQ(o.at("produces"), json::array{"application/json"});
      EXPECT_EQ(o.at("tags").as_array().size(), 1u);
      EXPECT_FALSE(o.at("responses").as_object().empty());

      std::string verb(method);
      std::ranges::transform(verb, verb.begin(), [](unsigned char c) { return std::toupper(c); });
      // The served path is the base path and the documented path joined.
      auto it = routes.find(verb + " " + base + std::string(path));
      if (it == routes.end()) {
        ADD_FAILURE() << "documented operation is no registered route";
        continue;
      }
      bool staff = it->second->group == kit::Group::kStaff || it->second->group == kit::Group::kMaster;
      EXPECT_EQ(o.contains("security"), staff);
    }
  }
  EXPECT_GT(operations, 0u);
  std::cout << "documented operations: " << operations << " of " << routes.size() << " routes\n";

  const auto& defs = doc.at("definitions").as_object();

  // No reference may point at a schema that is not defined.
  std::set<std::string> refs;
  CollectRefs(doc.at("paths"), refs);
  CollectRefs(doc.at("definitions"), refs);
  for (const auto& name : refs) EXPECT_TRUE(defs.contains(name)) << "undefined schema " << name;

  EXPECT_EQ(doc.at("paths").at("/api/v1/auth/login").at("post").at("responses").at("200").at("schema").at("$ref"),
            "#/definitions/response.LoginResponse");
  EXPECT_FALSE(
      doc.at("paths").at("/api/v1/users/{id}").at("delete").at("responses").at("204").as_object().contains("schema"));
}

// Every documented operation, called at the address the page builds from the
// document (base path and path, a placeholder for each path parameter), is
// answered by its route: never the frame's 404 for a path without a route,
// nor its 405. A secured operation
// is called with a staff token (a fresh one each, as logout revokes it), so
// that its answer comes from past authentication.
TEST(SwaggerDoc, EveryOperationAnswersAtItsAddress) {
  json::object doc = LoadDocument();
  ASSERT_FALSE(doc.empty());
  testsupport::TestServer srv;
  const std::string base = BasePath(doc);
  size_t called = 0;
  for (const auto& [path, ops] : doc.at("paths").as_object()) {
    std::string address = base + std::string(path);
    for (size_t open = address.find('{'); open != std::string::npos; open = address.find('{')) {
      size_t close = address.find('}', open);
      ASSERT_NE(close, std::string::npos) << address;
      address.replace(open, close - open + 1, "not-an-id");
    }
    for (const auto& [method, op] : ops.as_object()) {
      std::string verb(method);
      std::ranges::transform(verb, verb.begin(), [](unsigned char c) { return std::toupper(c); });
      SCOPED_TRACE(verb + " " + address);
      std::vector<std::string> headers;
      if (op.as_object().contains("security"))
        headers.push_back(testsupport::Bearer(testsupport::StaffToken(srv.Config(), std::vector<std::string>{"*"})));
      auto res = srv.Json(verb, address, verb == "GET" || verb == "DELETE" ? "" : "{}", headers);
      // A record that is absent answers 404 too, with its own message.
      EXPECT_NE(res.body, testsupport::FailureBody("Resource not found")) << res.status;
      EXPECT_NE(res.status, 405) << res.body;
      if (!headers.empty()) {
        EXPECT_NE(res.status, 401) << res.body;
      }
      ++called;
    }
  }
  EXPECT_EQ(called, 16u);
}

}  // namespace
