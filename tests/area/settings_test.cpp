// Per-centre settings over real HTTP against the whole server and PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstddef>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/time.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::StaffToken;

namespace {

namespace json = boost::json;

// The tests share one server and its database, so data saved by one test stays visible to others
// unless it is deleted. Tests working in kCentreA therefore each use their own category and key
// names.
constexpr const char* kCentreA = "00000000-0000-4000-8000-000000000001";  // seeded with the schema
constexpr const char* kCentreB = "5b1d7c3e-8f2a-4c61-9d0e-2a7b4f6c8e10";
// No test may save a setting here: EachCentreSeesOnlyItsOwnSettings compares the whole answer with
// an empty list.
constexpr const char* kCentreEmpty = "7c2e8d4f-9a3b-4d72-8e1f-3b8c5a7d9f21";
// Kept for ListFiltersByCategoryAndOrders, which expects exactly the four settings it saves
// itself.
constexpr const char* kCentreList = "9d3f0e5a-ab4c-4e83-9f20-4c9d6b8e0a32";

// Every request goes to the one server behind srv. Auth picks the centre and the permissions
// through the token, Body builds what a save sends, and ValueText and TimeOf read the answers.
class SettingsTest : public testsupport::ServerTest {
 protected:
  // StartServer must come first, because seeding goes through srv. kCentreA is left out of the
  // loop since the schema already has it. The other centres get a code from the first eight
  // characters of their id, such as SET-5b1d7c3e.
  static void SetUpTestSuite() {
    StartServer();
    for (const char* id : {kCentreB, kCentreEmpty, kCentreList})
      testsupport::SeedCentre(*srv, id, std::string("SET-") + std::string(id).substr(0, 8),
                              std::string("Puskesmas ") + id);
  }

  // The centre travels in the token, not in the path or body, so this argument alone decides whose
  // settings a request reaches. It may be empty or malformed, which CallerAndBodyChecks uses to
  // provoke a 401.
  static std::vector<std::string> Auth(const char* centre,
                                       std::vector<std::string> perms = {"settings:read", "settings:write"}) {
    return testsupport::StaffHeaders(srv->Config(), perms, "11111111-1111-4111-8111-111111111111", centre);
  }
  // Category, key and description are serialized, so quotes in them are escaped, but value_json
  // goes in as written. That lets a test send number texts such as 1e400, which parsing here would
  // change or refuse. Body("queue", "prefix", "\"B\"") gives
  // {"category":"queue","key":"prefix","value":"B"}.
  static std::string Body(const std::string& category, const std::string& key, const std::string& value_json,
                          const std::string& description = "") {
    std::string b =
        "{\"category\":" + json::serialize(json::value(category)) + ",\"key\":" + json::serialize(json::value(key));
    // Empty means the member is left out. An empty text as the value is passed as two quote
    // characters, so it is still sent.
    if (!value_json.empty()) b += ",\"value\":" + value_json;
    if (!description.empty()) b += ",\"description\":" + json::serialize(json::value(description));
    return b + "}";
  }
  // The text of data.value exactly as the answer wrote it.
  static std::string ValueText(const std::string& body) {
    // Cutting the text out instead of parsing it keeps member order, escapes and number form
    // visible to the comparison. It relies on the answer writing value, then an optional
    // description, then created_at, and on the tested value having no members with those names.
    auto start = body.find("\"value\":");
    auto end = body.find(",\"created_at\"");
    if (start == std::string::npos || end == std::string::npos) return "<no value in " + body + ">";
    // Skips the eight characters of "value": including its quotes and colon.
    start += 8;
    // A description sits between the value and created_at, so when there is one the value ends
    // there instead.
    auto desc = body.find(",\"description\":", start);
    if (desc != std::string::npos && desc < end) end = desc;
    return body.substr(start, end - start);
  }
  // Parsing allows a comparison by time instead of by text. An unreadable time marks the test as
  // failed and yields a default Time, so the caller can carry on.
  static platform::Time TimeOf(const json::value& v, const char* key) {
    auto t = platform::Time::ParseRFC3339(std::string(v.at("data").at(key).as_string()));
    EXPECT_TRUE(t.has_value());
    return t.value_or(platform::Time{});
  }
};

TEST_F(SettingsTest, SaveUsesBodyNamesAndRoundTripsTheValue) {
  auto saved = srv->Put("/api/v1/settings/a/b",
                        Body("display", "layout", R"({"b":1,"a":{"d":[1,2.5,"s"],"c":true},"e":null})", "Tata letak"),
                        Auth(kCentreA));
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto doc = json::parse(saved.body);
  EXPECT_EQ(doc.at("message"), "Setting saved");
  EXPECT_EQ(doc.at("data").at("category"), "display");
  EXPECT_EQ(doc.at("data").at("key"), "layout");
  EXPECT_EQ(doc.at("data").at("puskesmas_id"), kCentreA);
  EXPECT_EQ(doc.at("data").at("description"), "Tata letak");
  // Members come back in ascending key order, at every level.
  const std::string expected = R"({"a":{"c":true,"d":[1,2.5,"s"]},"b":1,"e":null})";
  EXPECT_EQ(ValueText(saved.body), expected);

  auto got = srv->Get("/api/v1/settings/display/layout", Auth(kCentreA));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body).at("message"), "Setting retrieved");
  EXPECT_EQ(ValueText(got.body), expected);
  // The same id shows that the read found the very row the save answered with.
  EXPECT_EQ(json::parse(got.body).at("data").at("id"), doc.at("data").at("id"));

  // The path of the PUT only selects the route: a/b was never written.
  auto untouched = srv->Get("/api/v1/settings/a/b", Auth(kCentreA));
  EXPECT_EQ(untouched.status, 404);
  EXPECT_EQ(untouched.body,
            "{\"success\":false,\"message\":\"Setting not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":"
            "\"Setting not found\"}]}\n");
}

// Each row of the table is saved under its own key and, if accepted, read back. Zero, false and
// the empty forms are there to show that "required" refuses only null and an absent value, not
// values that merely look empty.
TEST_F(SettingsTest, ValueForms) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: left out of the body
    long status;
    // Must be set in every row with status 200, where it is compared as text. The refused rows
    // leave the loop before it is read.
    const char* stored;
  };
  // Numbers pass through a double: 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
  // comes back as 2^53, ending in 992. 1e400 is beyond the largest double, about 1.8e308, and
  // makes the whole body unreadable: 400, not 422.
  const Case cases[] = {
      {"zero", "0", 200, "0"},
      {"false", "false", 200, "false"},
      {"empty text", "\"\"", 200, "\"\""},
      {"empty object", "{}", 200, "{}"},
      {"empty array", "[]", 200, "[]"},
      {"double precision", "9007199254740993", 200, "9007199254740992"},
      {"exponent", "1.5e3", 200, "1500"},
      {"repeated key keeps the last", R"({"k":1,"k":2})", 200, R"({"k":2})"},
      {"escaping", R"("<a & b>")", 200, R"("\u003ca \u0026 b\u003e")"},
      {"null", "null", 422, nullptr},
      {"absent", nullptr, 422, nullptr},
      {"out of range", "1e400", 400, nullptr},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string key = "form-" + std::to_string(n++);
    auto res = srv->Put("/api/v1/settings/forms/" + key, Body("forms", key, tc.value ? tc.value : ""), Auth(kCentreA));
    ASSERT_EQ(res.status, tc.status) << res.body;
    if (tc.status == 422) {
      EXPECT_NE(res.body.find("\"message\":\"Validation failed\""), std::string::npos) << res.body;
      EXPECT_NE(res.body.find("\"field\":\"value\",\"code\":\"required\""), std::string::npos) << res.body;
      continue;
    }
    if (tc.status == 400) {
      EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Invalid request body\"}\n");
      continue;
    }
    EXPECT_EQ(ValueText(res.body), tc.stored);
    // The save's answer could merely echo the request; this second read shows what was stored.
    auto got = srv->Get("/api/v1/settings/forms/" + key, Auth(kCentreA));
    EXPECT_EQ(ValueText(got.body), tc.stored);
  }
}

TEST_F(SettingsTest, SavingAgainKeepsIdentityAndDescription) {
  auto first = srv->Put("/api/v1/settings/x/y", Body("queue", "prefix", "\"A\"", "Awalan antrean"), Auth(kCentreA));
  ASSERT_EQ(first.status, 200) << first.body;
  auto d1 = json::parse(first.body);

  auto second = srv->Put("/api/v1/settings/x/y", Body("queue", "prefix", "\"B\""), Auth(kCentreA));
  ASSERT_EQ(second.status, 200) << second.body;
  auto d2 = json::parse(second.body);
  EXPECT_EQ(d2.at("data").at("id"), d1.at("data").at("id"));
  EXPECT_EQ(d2.at("data").at("created_at"), d1.at("data").at("created_at"));
  // Strictly later: the second save must move updated_at even though created_at stays.
  EXPECT_LT(TimeOf(d1, "updated_at"), TimeOf(d2, "updated_at"));
  // The answer shows no description: the request gave none.
  EXPECT_FALSE(d2.at("data").as_object().contains("description")) << second.body;

  // The stored description survived a save that did not mention it, although that save's own
  // answer left it out.
  auto got = json::parse(srv->Get("/api/v1/settings/queue/prefix", Auth(kCentreA)).body);
  EXPECT_EQ(got.at("data").at("value"), "B");
  EXPECT_EQ(got.at("data").at("description"), "Awalan antrean");
  EXPECT_EQ(got.at("data").at("updated_at"), d2.at("data").at("updated_at"));

  // A new description replaces the stored one.
  auto third = srv->Put("/api/v1/settings/x/y", Body("queue", "prefix", "\"C\"", "Baru"), Auth(kCentreA));
  ASSERT_EQ(third.status, 200);
  got = json::parse(srv->Get("/api/v1/settings/queue/prefix", Auth(kCentreA)).body);
  EXPECT_EQ(got.at("data").at("description"), "Baru");
}

TEST_F(SettingsTest, EachCentreSeesOnlyItsOwnSettings) {
  ASSERT_EQ(srv->Put("/api/v1/settings/c/k", Body("clinic", "hours", R"({"open":"07:30"})"), Auth(kCentreA)).status,
            200);
  ASSERT_EQ(srv->Put("/api/v1/settings/c/k", Body("clinic", "hours", R"({"open":"08:00"})"), Auth(kCentreB)).status,
            200);
  ASSERT_EQ(srv->Put("/api/v1/settings/c/k", Body("clinic", "only-a", "1"), Auth(kCentreA)).status, 200);

  auto a = json::parse(srv->Get("/api/v1/settings/clinic/hours", Auth(kCentreA)).body);
  auto b = json::parse(srv->Get("/api/v1/settings/clinic/hours", Auth(kCentreB)).body);
  EXPECT_EQ(a.at("data").at("value").at("open"), "07:30");
  EXPECT_EQ(b.at("data").at("value").at("open"), "08:00");
  EXPECT_EQ(b.at("data").at("puskesmas_id"), kCentreB);
  EXPECT_NE(a.at("data").at("id"), b.at("data").at("id"));

  // Another centre's setting answers as a missing one, for reads and deletes.
  EXPECT_EQ(srv->Get("/api/v1/settings/clinic/only-a", Auth(kCentreB)).status, 404);
  EXPECT_EQ(srv->Delete("/api/v1/settings/clinic/only-a", Auth(kCentreB)).status, 404);
  // Still there for its owner, so the 404 given to the other centre's delete really removed
  // nothing.
  EXPECT_EQ(srv->Get("/api/v1/settings/clinic/only-a", Auth(kCentreA)).status, 200);

  auto list_b = json::parse(srv->Get("/api/v1/settings", Auth(kCentreB)).body);
  // Counts everything kCentreB has, so a test that saves there beforehand would change this size.
  // Neither kCentreA's hours nor its only-a may appear.
  ASSERT_EQ(list_b.at("data").as_array().size(), 1u);
  EXPECT_EQ(list_b.at("data").at(0).at("key"), "hours");

  auto empty = srv->Get("/api/v1/settings", Auth(kCentreEmpty));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"success\":true,\"message\":\"Settings retrieved\",\"data\":[]}\n");
}

TEST_F(SettingsTest, ListFiltersByCategoryAndOrders) {
  for (const char* ck : {"print/zeta", "print/alpha", "billing/tax", "Print/upper"}) {
    std::string s = ck;
    auto slash = s.find('/');
    auto res =
        srv->Put("/api/v1/settings/p/q", Body(s.substr(0, slash), s.substr(slash + 1), "true"), Auth(kCentreList));
    ASSERT_EQ(res.status, 200) << res.body;
  }
  // Turns a list answer into "category/key" texts in the order received, so one comparison covers
  // both content and order. The parsed document is a named local because the loop walks an array
  // inside it.
  auto keys = [](const std::string& body) {
    std::vector<std::string> out;
    const json::value doc = json::parse(body);
    for (const auto& s : doc.at("data").as_array())
      out.push_back(std::string(s.at("category").as_string()) + "/" + std::string(s.at("key").as_string()));
    return out;
  };
  // The category matches exactly, letter case included.
  auto print = srv->Get("/api/v1/settings?category=print", Auth(kCentreList));
  ASSERT_EQ(print.status, 200) << print.body;
  EXPECT_EQ(keys(print.body), (std::vector<std::string>{"print/alpha", "print/zeta"}));
  EXPECT_EQ(keys(srv->Get("/api/v1/settings?category=Print", Auth(kCentreList)).body),
            (std::vector<std::string>{"Print/upper"}));

  auto none = srv->Get("/api/v1/settings?category=nothing", Auth(kCentreList));
  EXPECT_EQ(none.body, "{\"success\":true,\"message\":\"Settings retrieved\",\"data\":[]}\n");

  auto all = keys(srv->Get("/api/v1/settings", Auth(kCentreList)).body);
  ASSERT_EQ(all.size(), 4u);
  // Ordered by category, then key (where "Print" falls depends on the
  // database's collation).
  std::vector<std::string> lower;
  for (const auto& k : all)
    if (k != "Print/upper") lower.push_back(k);
  EXPECT_EQ(lower, (std::vector<std::string>{"billing/tax", "print/alpha", "print/zeta"}));
}

TEST_F(SettingsTest, DeleteAndTheNotFoundAnswers) {
  ASSERT_EQ(srv->Put("/api/v1/settings/d/e", Body("temp", "gone", "[1]"), Auth(kCentreA)).status, 200);
  // The write permission alone is enough to delete; this token cannot read.
  auto del = srv->Delete("/api/v1/settings/temp/gone", Auth(kCentreA, {"settings:write"}));
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(srv->Get("/api/v1/settings/temp/gone", Auth(kCentreA)).status, 404);
  auto again = srv->Delete("/api/v1/settings/temp/gone", Auth(kCentreA));
  EXPECT_EQ(again.status, 404);
  EXPECT_NE(again.body.find("\"message\":\"Setting not found\""), std::string::npos);
}

TEST_F(SettingsTest, CallerAndBodyChecks) {
  // A token without a usable centre.
  for (const char* centre : {"", "not-a-uuid"}) {
    SCOPED_TRACE(centre);
    auto res = srv->Get("/api/v1/settings", Auth(centre));
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Unauthorized\"}\n");
    // Both permissions are in the token, so the 401 comes from the centre alone, for writes as for
    // reads.
    EXPECT_EQ(srv->Put("/api/v1/settings/a/b", Body("a", "b", "1"), Auth(centre)).status, 401);
  }
  // The permission codes: delete needs the write code.
  EXPECT_EQ(srv->Get("/api/v1/settings", Auth(kCentreA, {"settings:write"})).status, 403);
  EXPECT_EQ(srv->Put("/api/v1/settings/a/b", Body("a", "b", "1"), Auth(kCentreA, {"settings:read"})).status, 403);
  EXPECT_EQ(srv->Delete("/api/v1/settings/a/b", Auth(kCentreA, {"settings:delete"})).status, 403);

  auto bad = srv->Put("/api/v1/settings/a/b", "{not json", Auth(kCentreA));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"success\":false,\"message\":\"Invalid request body\"}\n");

  // The body is readable but breaks two rules at once: a category of 51 characters and an empty
  // key. Both must be reported in the same answer.
  auto invalid = srv->Put("/api/v1/settings/a/b", Body(std::string(51, 'c'), "", "1"), Auth(kCentreA));
  EXPECT_EQ(invalid.status, 422);
  EXPECT_NE(invalid.body.find("\"field\":\"category\",\"code\":\"max\""), std::string::npos) << invalid.body;
  EXPECT_NE(invalid.body.find("\"field\":\"key\",\"code\":\"required\""), std::string::npos) << invalid.body;
  // 50 characters pass.
  EXPECT_EQ(
      srv->Put("/api/v1/settings/a/b", Body(std::string(50, 'c'), std::string(100, 'k'), "1"), Auth(kCentreA)).status,
      200);
}

// Sixteen saves of one key at once: one row, every save answered 200.
TEST_F(SettingsTest, SimultaneousSavesOfOneKeyKeepOneRow) {
  std::vector<testsupport::HttpResponse> answers(16);
  // The count must equal the number of threads: the last to arrive releases them all, and with
  // fewer threads the others would wait forever.
  std::latch start(static_cast<std::ptrdiff_t>(answers.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of answers, so no lock is needed, and the vector is read only after the joins.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = srv->Put("/api/v1/settings/race/one", Body("race", "one", std::to_string(i)), Auth(kCentreB));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& res : answers) EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(testsupport::DbRow(*srv, std::string("SELECT count(*)::text FROM settings WHERE puskesmas_id = '") +
                                         kCentreB + "' AND category = 'race' AND key = 'one'"),
            "1");
}

}  // namespace
