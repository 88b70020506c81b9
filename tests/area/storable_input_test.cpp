// Client texts and dates that the database could not store as sent, over
// real HTTP against the whole server and PostgreSQL: a NUL in any text of a
// body answers 400 (never a write cut short at the NUL), a date outside the
// years 1 to 9999 answers 422 on its field (never the database's refusal).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::StaffToken;

namespace {

constexpr const char* kCentre = "00000000-0000-4000-8000-000000000001";  // seeded with the schema
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";

class StorableInputTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static std::vector<std::string> Auth() {
    return {Bearer(StaffToken(srv->Config(), std::vector<std::string>{"*"}, kUser, kCentre)),
            "Content-Type: application/json"};
  }
  static int64_t Count(const std::string& sql) {
    auto ctx = platform::Context::Background();
    auto row = srv->DB()->Pool->QueryRow(*ctx, sql);
    EXPECT_TRUE(row) << row.error().Text();
    return row && *row ? (*row)->Get<int64_t>(0) : -1;
  }
};

TEST_F(StorableInputTest, NulInBodyTextAnswersBadRequestAndWritesNothing) {
  // The setting "c"/"k" exists; a category or key that only begins like it
  // must not overwrite it.
  auto put = srv->Put("/api/v1/settings/c/k", R"({"category":"c","key":"k","value":"kept"})", Auth());
  ASSERT_EQ(put.status, 200) << put.body;

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"patient name", "POST", "/api/v1/patients", R"({"full_name":"Bo\u0000b"})"},
      {"patient optional text", "POST", "/api/v1/patients", R"({"full_name":"Bob","address":"Jl. A\u0000 3"})"},
      {"setting category", "PUT", "/api/v1/settings/c/k", R"({"category":"c\u0000x","key":"k","value":"new"})"},
      {"setting key", "PUT", "/api/v1/settings/c/k", R"({"category":"c","key":"k\u0000","value":"new"})"},
      // A JSON value stored as a document: a NUL in one of its texts or keys.
      {"setting value text", "PUT", "/api/v1/settings/c/k", R"({"category":"c","key":"k","value":["a\u0000"]})"},
      {"setting value key", "PUT", "/api/v1/settings/c/k", R"({"category":"c","key":"k","value":{"\u0000":1}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = srv->Do({tc.method, tc.path, tc.body, Auth()});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Invalid request body\"}\n");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM patients WHERE full_name LIKE 'Bo%'"), 0);
  auto got = srv->Get("/api/v1/settings/c/k", Auth());
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find("\"value\":\"kept\""), std::string::npos) << got.body;

  // A NUL in a member the body does not use changes nothing.
  auto ignored = srv->Post("/api/v1/patients", R"({"full_name":"Ignored","unknown":"x\u0000y"})", Auth());
  EXPECT_EQ(ignored.status, 201) << ignored.body;
}

TEST_F(StorableInputTest, DatesOutsideTheStorableYearsFailValidation) {
  struct Case {
    std::string birth_date;
    long status;
  };
  for (const auto& tc :
       std::vector<Case>{{"0000-01-01", 422}, {"0000-02-29", 422}, {"0001-01-01", 201}, {"9999-12-31", 201}}) {
    SCOPED_TRACE(tc.birth_date);
    auto res =
        srv->Post("/api/v1/patients", R"({"full_name":"Tanggal","birth_date":")" + tc.birth_date + "\"}", Auth());
    EXPECT_EQ(res.status, tc.status) << res.body;
    if (tc.status == 422) {
      EXPECT_NE(res.body.find(R"("field":"birth_date","code":"date")"), std::string::npos) << res.body;
      EXPECT_NE(res.body.find("Format tanggal tidak valid (YYYY-MM-DD)"), std::string::npos) << res.body;
    }
  }
  // The audit list's date filter reads the same dates: year 0 is no filter.
  auto audit = srv->Get("/api/v1/audit-logs?date_from=0000-01-01&date_to=0000-12-31", Auth());
  EXPECT_EQ(audit.status, 200) << audit.body;
}

}  // namespace
