// The API document served at /swagger/doc.json: it must parse and keep the
// operations, schemas and security scheme that clients rely on.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace json = boost::json;

// The checks here are EXPECTs, since gtest's ASSERT macros need a void function. A missing file, a
// parse error or a non-object root therefore gives back an empty object, and each test asserts
// that the result is not empty before it reads any key.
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

// Every "$ref" below `v`, collected as the definition name it points to.
void CollectRefs(const json::value& v, std::set<std::string>& out) {
  // Recurses through objects and arrays; scalars end the walk. A "$ref" whose value is not a
  // string is walked like any other member.
  if (v.is_object()) {
    for (const auto& [key, child] : v.as_object()) {
      if (key == "$ref" && child.is_string()) {
        std::string ref(child.as_string());
        const std::string prefix = "#/definitions/";
        // "#/definitions/response.LoginResponse" becomes "response.LoginResponse". A reference
        // with another prefix is kept whole, so the later lookup among the definitions reports it.
        out.insert(ref.rfind(prefix, 0) == 0 ? ref.substr(prefix.size()) : ref);
      } else {
        CollectRefs(child, out);
      }
    }
  } else if (v.is_array()) {
    for (const auto& child : v.as_array()) CollectRefs(child, out);
  }
}

// A key that is absent makes at() throw, which gtest reports as a failure of this test.
TEST(SwaggerDoc, HeaderAndSecurity) {
  json::object doc = LoadDocument();
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.at("swagger"), "2.0");
  EXPECT_EQ(doc.at("info").at("title"), "TEVRAK API");
  EXPECT_EQ(doc.at("info").at("version"), "1.0.0");
  EXPECT_EQ(doc.at("info").at("license").at("name"), "Proprietary");
  EXPECT_EQ(doc.at("basePath"), "/api/v1");
  EXPECT_EQ(doc.at("host"), "localhost:8080");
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

  size_t operations = 0;
  size_t secured = 0;
  for (const auto& [path, ops] : doc.at("paths").as_object()) {
    for (const auto& [method, op] : ops.as_object()) {
      ++operations;
      const auto& o = op.as_object();
      // Names the method and path in every failure below, as the loop alone would not tell which
      // operation broke.
      SCOPED_TRACE(std::string(method) + " " + std::string(path));
      EXPECT_EQ(o.at("consumes"), json::array{"application/json"});
      EXPECT_EQ(o.at("produces"), json::array{"application/json"});
      EXPECT_EQ(o.at("tags").as_array().size(), 1u);
      EXPECT_FALSE(o.at("responses").as_object().empty());
      if (o.contains("security")) ++secured;
    }
  }
  // Exact counts: adding or removing an operation, its security entry or a schema means changing
  // these numbers too.
  EXPECT_EQ(operations, 16u);
  EXPECT_EQ(secured, 9u);

  const auto& defs = doc.at("definitions").as_object();
  EXPECT_EQ(defs.size(), 19u);

  // No reference may point at a schema that is not defined.
  std::set<std::string> refs;
  // Definitions are scanned as well as paths, because one schema can refer to another that no
  // operation names directly. The set reports each undefined name once.
  CollectRefs(doc.at("paths"), refs);
  CollectRefs(doc.at("definitions"), refs);
  for (const auto& name : refs) EXPECT_TRUE(defs.contains(name)) << "undefined schema " << name;

  EXPECT_EQ(doc.at("paths").at("/auth/login").at("post").at("responses").at("200").at("schema").at("$ref"),
            "#/definitions/response.LoginResponse");
  // A 204 answer carries no body, so it must not declare a schema.
  EXPECT_FALSE(doc.at("paths").at("/users/{id}").at("delete").at("responses").at("204").as_object().contains("schema"));
}

}  // namespace
