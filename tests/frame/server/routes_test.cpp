// Every route of the route table, walked from the table itself so that each
// area added later is covered without a test of its own: the staff gates
// (401 without a token, 403 without the route's code), the portal's refusal of
// staff tokens, and the health-centre scope of the routes that reach one record
// (a record of another centre is not found). The records come from the areas'
// fixtures (tests/fixtures/<area>.cpp, support/area_fixtures.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "frame/db/postgres.hpp"
#include "frame/kit/table.hpp"
#include "frame/server/server.hpp"
#include "platform/db/db.hpp"
#include "platform/uuid.hpp"
#include "support/api.hpp"
#include "support/area_fixtures.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::HttpResponse;
using testsupport::StaffToken;

namespace {

constexpr const char* kCentreA = "0a0a0a0a-0000-4000-8000-0000000000aa";
constexpr const char* kCentreB = "0b0b0b0b-0000-4000-8000-0000000000bb";
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";

bool IsStaff(const kit::RouteInfo& r) { return r.group == kit::Group::kStaff || r.group == kit::Group::kMaster; }

std::string Key(const kit::RouteInfo& r) { return r.method + " " + r.path; }

// The names of the path parameters, in order ("{id}" gives "id").
std::vector<std::string> Params(const std::string& path) {
  std::vector<std::string> out;
  static const std::regex param(R"(\{([^}]+)\})");
  for (auto it = std::sregex_iterator(path.begin(), path.end(), param); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// A value a parameter of that name takes when no record is meant: a fresh
// UUID for ids, a well-formed code otherwise.
std::string Sample(const std::string& name) {
  if (name == "id" || name.ends_with("_id")) return platform::Uuid::New().String();
  if (name == "code") return "A00";
  if (name == "category") return "general";
  return "sample";
}

std::string Fill(const std::string& path, const std::map<std::string, std::string>& values) {
  std::string out = path;
  for (const auto& name : Params(path)) {
    auto it = values.find(name);
    std::string value = it != values.end() ? it->second : Sample(name);
    std::string token = "{" + name + "}";
    out.replace(out.find(token), token.size(), value);
  }
  return out;
}

bool Under(const std::string& path, const std::string& prefix) {
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

class RoutesTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() {
    StartServer();
    for (const char* id : {kCentreA, kCentreB})
      testsupport::SeedCentre(*srv, id, std::string("RT-") + id[1], std::string("Puskesmas ") + id);
  }

  static const std::vector<kit::RouteInfo>& Routes() { return srv->Server().Routes(); }

  static HttpResponse Send(const kit::RouteInfo& r, const std::string& path, const std::vector<std::string>& headers,
                           const std::string& body = "{}") {
    testsupport::HttpRequest req;
    req.method = r.method;
    req.path = path;
    req.headers = headers;
    if (r.method == "POST" || r.method == "PUT") {
      req.body = body;
      req.headers.push_back("Content-Type: application/json");
    }
    return srv->Do(req);
  }
};

TEST_F(RoutesTest, StaffRoutesRefuseCallersWithoutTokenOrCode) {
  std::set<std::string> codes;
  for (const auto& r : Routes())
    if (!r.code.empty()) codes.insert(r.code);

  size_t staff = 0, gated = 0;
  for (const auto& r : Routes()) {
    if (!IsStaff(r)) continue;
    ++staff;
    SCOPED_TRACE(Key(r));
    std::string path = Fill(r.path, {});
    auto anonymous = Send(r, path, {});
    EXPECT_EQ(anonymous.status, 401) << anonymous.body;
    EXPECT_NE(anonymous.body.find("\"success\":false"), std::string::npos) << anonymous.body;

    if (r.code.empty()) continue;
    ++gated;
    // Every other code of the table, so a gate that checks the wrong one is
    // caught too; never "*", which a few routes demand and which passes all.
    std::vector<std::string> others;
    for (const auto& c : codes)
      if (c != r.code && c != "*") others.push_back(c);
    auto refused = Send(r, path, {Bearer(StaffToken(srv->Config(), others, kUser, kCentreA))});
    EXPECT_EQ(refused.status, 403) << refused.body;
  }
  EXPECT_GT(staff, 0u);
  std::cout << "staff routes: " << staff << ", with a code: " << gated << ", of " << Routes().size() << " routes\n";
}

// The portal admits only its own access token: a staff token of every
// permission is refused, and so is a portal refresh token.
TEST_F(RoutesTest, PortalRoutesRefuseStaffTokens) {
  std::string staff = Bearer(StaffToken(srv->Config(), std::vector<std::string>{"*"}, kUser, kCentreA));
  std::string refresh = Bearer(testsupport::PortalToken(srv->Config(), kUser, kCentreA).refresh);
  size_t portal = 0;
  for (const auto& r : Routes()) {
    if (r.group != kit::Group::kPortal) continue;
    ++portal;
    SCOPED_TRACE(Key(r));
    for (const auto& header : {staff, refresh}) {
      auto res = Send(r, Fill(r.path, {}), {header});
      EXPECT_EQ(res.status, 401);
      EXPECT_NE(res.body.find("\"message\":\"Invalid or expired token\""), std::string::npos) << res.body;
    }
  }
  EXPECT_GT(portal, 0u);
  std::cout << "portal routes: " << portal << "\n";
}

// The staff gates admit no portal token, whatever permissions it carries.
TEST_F(RoutesTest, StaffRoutesRefusePortalTokens) {
  std::string portal = Bearer(testsupport::PortalToken(srv->Config(), kUser, kCentreA).access);
  size_t staff = 0;
  for (const auto& r : Routes()) {
    if (!IsStaff(r)) continue;
    ++staff;
    SCOPED_TRACE(Key(r));
    auto res = Send(r, Fill(r.path, {}), {portal});
    EXPECT_EQ(res.status, 401);
    EXPECT_NE(res.body.find("\"message\":\"Invalid or expired token\""), std::string::npos) << res.body;
  }
  EXPECT_GT(staff, 0u);
}

// A route that reaches one record, asked by a caller of another centre with
// every permission: reads and deletes answer 404, a write with a valid body
// 404, a write without one anything but success; the record is never touched.
TEST_F(RoutesTest, RecordsOfAnotherCentreAreNotFound) {
  std::set<std::string> areas;
  std::set<std::string> keys;
  for (const auto& r : Routes()) {
    areas.insert(r.area);
    keys.insert(Key(r));
  }
  std::string tokA = Bearer(StaffToken(srv->Config(), std::vector<std::string>{"*"}, kUser, kCentreA));

  size_t checked = 0;
  for (const auto& f : testsupport::Fixtures()) {
    SCOPED_TRACE("fixture " + f.area + " " + f.prefix);
    EXPECT_TRUE(areas.contains(f.area)) << "no area of that name";
    testsupport::FixtureEnv env{*srv, kCentreB};
    testsupport::FixtureRecord rec = f.make(env);
    for (const auto& [key, body] : rec.bodies) EXPECT_TRUE(keys.contains(key)) << "no route " << key;
    for (const auto& key : rec.skip) EXPECT_TRUE(keys.contains(key)) << "no route " << key;

    std::vector<const kit::RouteInfo*> reached;
    for (const auto& r : Routes()) {
      if (r.area != f.area || !Under(r.path, f.prefix) || rec.skip.contains(Key(r))) continue;
      auto params = Params(r.path);
      if (params.empty() || !std::ranges::all_of(params, [&](const auto& p) { return rec.params.contains(p); }))
        continue;
      reached.push_back(&r);
    }
    EXPECT_FALSE(reached.empty()) << "the fixture reaches no route";
    // Deletes last, so that a wrong one cannot hide the answers of the others.
    std::ranges::stable_partition(reached, [](const kit::RouteInfo* r) { return r->method != "DELETE"; });

    for (const kit::RouteInfo* r : reached) {
      SCOPED_TRACE(Key(*r));
      ++checked;
      auto body = rec.bodies.find(Key(*r));
      bool write = r->method == "POST" || r->method == "PUT";
      auto res = Send(*r, Fill(r->path, rec.params), {tokA}, body != rec.bodies.end() ? body->second : "{}");
      if (write && body == rec.bodies.end()) {
        EXPECT_TRUE(res.status < 200 || res.status >= 300) << res.status << " " << res.body;
      } else {
        EXPECT_EQ(res.status, 404) << res.body;
      }
    }
  }
  std::cout << "routes checked against another centre's record: " << checked << "\n";
}

}  // namespace
