// Periods that reach the ends of the calendar: a last day of 9999-12-31
// (whose next day has no four-digit year) and a first day of 0001-01-01
// read the same rows as a period around them, in every report and list
// that takes a range of days.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

namespace json = boost::json;
using testsupport::DbExec;
using testsupport::DbText;

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
// Used both in the seeded rows and in the staff headers of Get(), so the requests are made for the
// centre that owns the rows.
constexpr const char* kCentre = "5c000000-0000-4000-8000-000000000001";
constexpr const char* kPoli = "5c000000-0000-4000-8001-000000000001";

class CalendarEndsTest : public testsupport::ServerTest {
 protected:
  // The rows are written once and the test only reads them. The poli and the patient come before
  // the visits, which carry their ids.
  static void SetUpTestSuite() {
    StartServer({{kCentre, "CE1", "Puskesmas Kalender"}});
    DbExec(*srv, "INSERT INTO polis (id, puskesmas_id, code, name) VALUES ($1::uuid, $2::uuid, 'CU', 'Poli Umum')",
           {kPoli, kCentre});
    std::string patient = DbText(*srv,
                                 "INSERT INTO patients (puskesmas_id, medical_record_number, full_name)"
                                 " VALUES ($1::uuid, 'CE-1', 'Pasien Kalender') RETURNING id::text",
                                 {kCentre});
    // Two visits and payments in March 2024, the second paid late on its last day.
    for (const char* day : {"2024-03-10", "2024-03-31"}) {
      // The day is used twice, as the visit date and in the visit number, which keeps the two
      // numbers apart: CE-2024-03-10 and CE-2024-03-31.
      std::string visit = DbText(*srv,
                                 "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date,"
                                 " total_amount, paid_amount) VALUES ($1::uuid, $2::uuid, $3::uuid, 'CE-' || $4,"
                                 " $4::date, 5000, 5000) RETURNING id::text",
                                 {kCentre, patient, kPoli, day});
      // At 23:30 on 2024-03-31 the payment lies after the midnight that begins the last day. A
      // range compared with that bare date would lose it, so the whole last day has to count.
      DbExec(*srv,
             "INSERT INTO payments (visit_id, puskesmas_id, payment_number, payment_date, payment_method, amount)"
             " VALUES ($1::uuid, $2::uuid, 'PAY-' || $3, $3::date + TIME '23:30', 'cash', 5000)",
             {visit, kCentre, day});
      // The routes under test filter on this resource type, so that other audit entries do not
      // change the total.
      DbExec(*srv,
             "INSERT INTO audit_logs (puskesmas_id, action, resource_type, status_code, created_at)"
             " VALUES ($1::uuid, 'READ', 'calendar-end', 200, $2::date + TIME '23:30')",
             {kCentre, day});
      DbExec(*srv,
             "INSERT INTO satusehat_send_logs (id, puskesmas_id, fhir_resource, fhir_method, success, created_at)"
             " VALUES (gen_random_uuid(), $1::uuid, 'CalendarEnd', 'POST', true, $2::date + TIME '23:30')",
             {kCentre, day});
    }
  }

  static testsupport::HttpResponse Get(const std::string& path, const std::vector<std::string>& perms) {
    return srv->Get("/api/v1" + path, testsupport::StaffHeaders(srv->Config(), perms, kUser, kCentre));
  }
};

const std::vector<std::string> kReports = {"reports:read"};

// What each route says of the two March rows: its total, or a figure of
// the summary.
struct Route {
  // Ends in "?" or "&", because the range is joined on with nothing between.
  const char* path;  // the range is appended
  std::vector<std::string> perms;
  // Also tells the test which form of expected text to use, by comparing the pointer with Summary.
  std::string (*figure)(const json::object& body);
};

// The number is written as JSON, so a total of 2 gives "2", while a total sent as a string would
// keep its quotes and not match.
std::string Total(const json::object& body) { return json::serialize(body.at("meta").as_object().at("total")); }
std::string Summary(const json::object& body) {
  const json::object& d = body.at("data").as_object();
  // to_number takes an integer or a double with an exact integer value, so 10000 and 10000.0 read
  // the same.
  return std::to_string(d.at("total_visits").to_number<int64_t>()) + " visits, " +
         std::to_string(d.at("total_payments").to_number<int64_t>()) + " paid";
}

TEST_F(CalendarEndsTest, RangesToTheEndsOfTheCalendarReadWhatTheirDaysHold) {
  const std::vector<Route> routes = {
      {"/reports/visits?", kReports, Total},
      {"/reports/billing?", kReports, Total},
      {"/reports/summary?", kReports, Summary},
      {"/audit-logs?resource_type=calendar-end&", {"audit:read"}, Total},
      {"/satusehat-logs?fhir_resource=CalendarEnd&", {"satusehat:read"}, Total},
  };
  struct Range {
    const char* query;
    bool holds_march;
  };
  // The first four ranges hold both March days, with neither, one or both bounds at an end of the
  // calendar. The last two are a single day at either end: they hold no rows but must still answer
  // 200 with zero, not an error.
  const std::vector<Range> ranges = {
      {"date_from=2024-03-01&date_to=2024-03-31", true},  {"date_from=2024-03-01&date_to=9999-12-31", true},
      {"date_from=0001-01-01&date_to=2024-03-31", true},  {"date_from=0001-01-01&date_to=9999-12-31", true},
      {"date_from=9999-12-31&date_to=9999-12-31", false}, {"date_from=0001-01-01&date_to=0001-01-01", false},
  };
  for (const Route& route : routes) {
    for (const Range& range : ranges) {
      const std::string path = route.path + std::string(range.query);
      SCOPED_TRACE(path);
      auto res = Get(path, route.perms);
      EXPECT_EQ(res.status, 200) << res.body;
      // An error body need not have the members the figure functions read, and at() would throw on
      // a missing one. The remaining ranges are still tried.
      if (res.status != 200) continue;
      // Two payments of 5000 make the 10000; the lists count rows, so they say 2.
      const std::string want = route.figure == Summary
                                   ? (range.holds_march ? "2 visits, 10000 paid" : "0 visits, 0 paid")
                                   : (range.holds_march ? "2" : "0");
      EXPECT_EQ(route.figure(testsupport::Body(res)), want) << res.body;
    }
  }
  // The exports of a period to the last day read the same rows.
  for (const char* report : {"visits", "billing"}) {
    auto csv = Get(std::string("/reports/") + report + "?format=csv&date_from=2024-03-01&date_to=9999-12-31", kReports);
    ASSERT_EQ(csv.status, 200) << csv.body;
    // Three line ends are one heading line and the two March rows.
    EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 3) << csv.body;
  }
}

}  // namespace
