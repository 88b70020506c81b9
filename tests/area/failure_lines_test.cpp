// A request that fails inside the server leaves one line in the log with its
// cause and the line of code that failed, and answers its 500 byte for byte
// as before; here each failure is forced through the database (a trigger
// that refuses or moves a row, a table out of the way).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "support/api.hpp"
#include "support/log_lines.hpp"
#include "support/suites.hpp"

namespace {

namespace json = boost::json;

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kCentreB = "7d1e2f30-4152-4637-8a9b-0c1d2e3f4a5b";

const std::string kInternal =
    "{\"success\":false,\"message\":\"Internal server error\",\"errors\":[{\"code\":\"INTERNAL_ERROR\",\"message\":"
    "\"Internal server error\"}]}\n";
const std::string kUnexpected = "{\"success\":false,\"message\":\"An unexpected error occurred\"}\n";

class FailureLinesTest : public testsupport::ClinicalTest {
 protected:
  static void SetUpTestSuite() { StartServer({{kCentreB, "FLB", "Puskesmas FLB"}}); }

  static std::vector<std::string> Auth() {
    return testsupport::StaffHeaders(
        srv->Config(),
        std::vector<std::string>{"patients:read", "patients:write", "visits:read", "visits:write", "laboratory:read",
                                 "laboratory:write", "medical_records:read", "medical_records:write"},
        kUser, kCentreA);
  }

  // A BEFORE trigger on the table whose body (plpgsql, ending in RETURN NEW)
  // is given; Drop takes it away again.
  static void Trigger(const std::string& table, const std::string& when, const std::string& body) {
    Exec("CREATE FUNCTION failure_lines_forced() RETURNS trigger AS $$ BEGIN " + body + " END; $$ LANGUAGE plpgsql");
    Exec("CREATE TRIGGER failure_lines_forced BEFORE " + when + " ON " + table +
         " FOR EACH ROW EXECUTE FUNCTION failure_lines_forced()");
  }
  static void Drop(const std::string& table) {
    Exec("DROP TRIGGER failure_lines_forced ON " + table);
    Exec("DROP FUNCTION failure_lines_forced()");
  }
};

// The lines a request wrote at the error level, but the access log's own.
std::vector<json::object> FailureLines(const std::string& sink) {
  std::vector<json::object> out;
  for (auto& line : testsupport::Lines(sink)) {
    if (line.at("level").as_string() != "error") continue;
    if (line.at("message").as_string() == "HTTP Request") continue;
    out.push_back(std::move(line));
  }
  return out;
}

std::string Text(const json::object& line, const char* key) {
  return line.contains(key) ? std::string(line.at(key).as_string()) : std::string("<absent>");
}

TEST_F(FailureLinesTest, EachForcedFiveHundredLeavesOneLineWithItsCauseAndCaller) {
  const std::string patient = RegisterPatient(Auth(), "Gagal Tercatat", "Jl. Melati 5");
  const std::string visit = RegisterVisit(Auth(), patient, kUmum);
  const std::string test_id = One("SELECT id::text FROM lab_tests ORDER BY code LIMIT 1");
  ASSERT_FALSE(test_id.empty());
  const std::string to_b = "NEW.puskesmas_id := '" + std::string(kCentreB) + "'; RETURN NEW;";

  struct Case {
    const char* name;
    std::function<void()> force, mend;
    std::function<testsupport::HttpResponse()> send;
    std::string body;          // the whole answer, status 500
    std::string content_type;  // its type
    std::string message;       // the line's message
    std::string cause;         // a piece of its "error"
    std::string caller;        // the start of its "caller"
  };
  const std::vector<Case> cases = {
      // The visit is moved out of the caller's centre as it is written: its
      // read-back finds none.
      {"visit update read back", [&] { Trigger("visits", "UPDATE", to_b); }, [] { Drop("visits"); },
       [&] { return srv->Put("/api/v1/visits/" + visit, R"({"notes":"ubah"})", Auth()); }, kInternal,
       "application/json", "Failed to read the updated visit", "no row returned", "area/visit/service.cpp:"},
      {"lab order read back", [&] { Trigger("lab_orders", "INSERT", to_b); }, [] { Drop("lab_orders"); },
       [&] {
         return srv->Post("/api/v1/laboratory/orders",
                          R"({"visit_id":")" + visit + R"(","lab_test_ids":[")" + test_id + R"("]})", Auth());
       },
       kInternal, "application/json", "Failed to read the created lab order", "no row returned",
       "area/laboratory/service.cpp:"},
      {"webhook receive log", [] { Trigger("webhook_receive_logs", "INSERT", "RAISE EXCEPTION 'log closed';"); },
       [] { Drop("webhook_receive_logs"); },
       [] { return srv->Post("/api/v1/webhooks/referral-in", R"({"rujukan":"1"})", {}); },
       "{\"success\":false,\"message\":\"Failed to log webhook\"}\n", "application/json", "Failed to log webhook",
       "log closed", "area/webhook/routes.cpp:"},
      // The cohort answers its 500 in plain text.
      {"maternal cohort", [] { Exec("ALTER TABLE kia_maternal_cycles RENAME TO failure_lines_away"); },
       [] { Exec("ALTER TABLE failure_lines_away RENAME TO kia_maternal_cycles"); },
       [&] { return srv->Get("/api/v1/kia/kohort-ibu/" + patient, Auth()); }, "An unexpected error occurred\n",
       "text/plain; charset=utf-8", "Failed to get maternal cohort", "kia_maternal_cycles",
       "area/maternal/service.cpp:"},
      {"beds", [] { Exec("ALTER TABLE beds RENAME TO failure_lines_away"); },
       [] { Exec("ALTER TABLE failure_lines_away RENAME TO beds"); },
       [] { return srv->Get("/api/v1/inpatient/beds", Auth()); }, kUnexpected, "application/json", "Failed to get beds",
       "beds", "area/inpatient/service.cpp:"},
      // A visit without a counselling record answers the register's 500.
      {"HIV counselling of a visit without one", [] {}, [] {},
       [&] { return srv->Get("/api/v1/hiv/visit/" + visit, Auth()); },
       "{\"success\":false,\"message\":\"no rows in result set\"}\n", "application/json",
       "Failed to get HIV counseling", "no HIV counseling for the visit", "area/hiv/routes.cpp:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.force();
    std::string sink;
    platform::log::CaptureForTesting(&sink);
    const auto res = c.send();
    platform::log::CaptureForTesting(nullptr);
    c.mend();

    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("content-type"), c.content_type);
    const auto lines = FailureLines(sink);
    ASSERT_EQ(lines.size(), 1u) << sink;
    EXPECT_EQ(Text(lines[0], "message"), c.message) << sink;
    EXPECT_NE(Text(lines[0], "error").find(c.cause), std::string::npos) << sink;
    EXPECT_EQ(Text(lines[0], "caller").rfind(c.caller, 0), 0u) << sink;
  }

  // With the database mended, the same requests succeed.
  EXPECT_EQ(srv->Put("/api/v1/visits/" + visit, R"({"notes":"ubah"})", Auth()).status, 200);
  EXPECT_EQ(srv->Post("/api/v1/webhooks/referral-in", R"({"rujukan":"1"})", {}).status, 202);
  EXPECT_EQ(srv->Get("/api/v1/inpatient/beds", Auth()).status, 200);
}

}  // namespace
