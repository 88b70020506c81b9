// Query values the lists cannot use, over real HTTP against the whole server
// and PostgreSQL: bytes that are not UTF-8 answer 400 before any statement
// (the database refused them: 500), and page numbers whose offset leaves the
// 64-bit range read past every row instead of failing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kCentre = "00000000-0000-4000-8000-000000000001";

class QueryValuesTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }

  static std::vector<std::string> Auth() {
    return testsupport::StaffHeaders(
        srv->Config(),
        platform::List<std::string>({"patients:read", "users:read", "puskesmas:read", "visits:read", "audit:read",
                                     "pharmacy:read", "referrals:read", "reports:read"}),
        kUser, kCentre);
  }
};

// Each list route with the text value it filters by.
const std::vector<std::string> kLists = {
    "/api/v1/patients?search=",          "/api/v1/patients?page=2&gender=", "/api/v1/patients/search?q=",
    "/api/v1/master/tariffs?search=",    "/api/v1/master/icd10?search=",    "/api/v1/users?search=",
    "/api/v1/puskesmas?search=",         "/api/v1/visits?status=",          "/api/v1/audit-logs?action=",
    "/api/v1/audit-logs?resource_type=", "/api/v1/pharmacy/stocks?search=", "/api/v1/referrals?status=",
};

TEST_F(QueryValuesTest, BytesThatAreNotUtf8AnswerBadRequest) {
  const std::string refused = "{\"success\":false,\"message\":\"Invalid query parameter\"}\n";
  // A surrogate, an overlong '/', a byte that starts nothing, a code point
  // past U+10FFFF; a cut sequence; a bad byte after good text.
  const std::vector<std::string> bad = {"%ED%A0%80", "%C0%AF", "%FF", "%F4%90%80%80", "%E2%82", "ab%C3%28cd"};
  for (const auto& list : kLists) {
    for (const auto& value : bad) {
      SCOPED_TRACE(list + value);
      auto res = srv->Get(list + value, Auth());
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, refused);
      // Another parameter that is not UTF-8, the filter itself good.
      auto other = srv->Get(list + "x&note=" + value, Auth());
      EXPECT_EQ(other.status, 400);
      EXPECT_EQ(other.body, refused);
    }
    // Well-formed UTF-8, and a '+' for a blank, stay what they were.
    for (const std::string value : {"%C3%A9", "a+b", "%F0%9F%98%80"}) {
      SCOPED_TRACE(list + value);
      EXPECT_EQ(srv->Get(list + value, Auth()).status, 200);
    }
  }
}

TEST_F(QueryValuesTest, PagesPastTheRangeReadNothing) {
  const std::vector<std::string> lists = {
      "/api/v1/referrals",      "/api/v1/patients",        "/api/v1/users",           "/api/v1/puskesmas",
      "/api/v1/visits",         "/api/v1/audit-logs",      "/api/v1/pharmacy/stocks", "/api/v1/master/tariffs",
      "/api/v1/reports/visits", "/api/v1/reports/billing",
  };
  for (const auto& list : lists) {
    for (const std::string query :
         {"?page=999999999999999999", "?page=9223372036854775807&per_page=100", "?page=92233720368547759&per_page=1"}) {
      SCOPED_TRACE(list + query);
      auto res = srv->Get(list + query, Auth());
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(res.body.find("\"data\":[{"), std::string::npos) << res.body;
    }
  }
}

}  // namespace
