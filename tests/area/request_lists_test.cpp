// The request lists that need at least one element, over real HTTP against
// the whole server: an empty list is present and answers the min rule, an
// absent or null one the required rule. The refusals come before any lookup,
// so the bodies need nothing stored.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kCentre = "00000000-0000-4000-8000-000000000001";
constexpr const char* kSomeId = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";

class RequestListsTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }
};

std::string Refusal(const std::string& field, const std::string& rule) {
  const std::string message = rule == "min" ? field + " minimal 1 karakter" : field + " wajib diisi";
  return R"({"success":false,"message":"Validation failed","errors":[{"field":")" + field + R"(","code":")" + rule +
         R"(","message":")" + message + "\"}]}\n";
}

TEST_F(RequestListsTest, AnEmptyListAnswersTheMinRuleAndAMissingOneTheRequiredRule) {
  const auto auth = testsupport::StaffHeaders(
      srv->Config(), platform::List<std::string>({"laboratory:write", "medical_records:write", "users:write"}), kUser,
      kCentre);
  const std::string visit = std::string(R"("visit_id":")") + kSomeId + "\"";
  const std::string user = R"("username":"petugas01","email":"petugas01@puskesmas.test","password":"Rahasia#2024",)"
                           R"("full_name":"Petugas Satu")";
  struct Case {
    const char* path;
    std::string fields;  // the body's other keys
    const char* list;
  };
  const std::vector<Case> routes = {
      {"/api/v1/laboratory/orders", visit, "lab_test_ids"},
      {"/api/v1/radiology/orders", visit + R"(,"priority":"routine")", "items"},
      {"/api/v1/users", user, "role_ids"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.path);
    const std::string list = std::string(",\"") + r.list + "\":";
    for (const auto& [body, rule] : std::vector<std::pair<std::string, std::string>>{
             {"{" + r.fields + list + "[]}", "min"},
             {"{" + r.fields + list + "null}", "required"},
             {"{" + r.fields + "}", "required"},
         }) {
      SCOPED_TRACE(body);
      auto res = srv->Post(r.path, body, auth);
      EXPECT_EQ(res.status, 422);
      EXPECT_EQ(res.body, Refusal(r.list, rule));
    }
  }
}

}  // namespace
