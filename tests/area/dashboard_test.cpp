// The staff dashboard over real HTTP against the whole server and
// PostgreSQL: a small health centre whose figures are counted by hand below,
// with "today" pinned to a local date.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/clock.hpp"
#include "platform/db/db.hpp"
#include "platform/time.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"

namespace {

namespace json = boost::json;
using testsupport::Body;
using testsupport::DbRow;
using testsupport::LocalAt;

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kCentre = "5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
constexpr const char* kEmpty = "6e2f3a4b-5c6d-4e7f-8081-92a3b4c5d6e7";
constexpr const char* kOther = "00000000-0000-4000-8000-000000000001";  // seeded with its clinics
constexpr const char* kOtherPoli = "00000000-0000-4000-8006-000000000001";

class DashboardTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() {
    StartServer({{kCentre, "DB", "Puskesmas Dasbor"}, {kEmpty, "DE", "Puskesmas Kosong"}});
  }
  static void TearDownTestSuite() {
    platform::SetClockForTesting({});
    ServerTest::TearDownTestSuite();
  }

  static std::string Poli(const std::string& code, const std::string& name) {
    return DbRow(*srv, "INSERT INTO polis (puskesmas_id, code, name) VALUES ($1, $2, $3) RETURNING id::text",
                 {kCentre, code, name});
  }
  // A medical record of the visit with diagnoses of these codes.
  static void Diagnoses(const std::string& visit, const std::vector<std::string>& codes) {
    std::string record =
        DbRow(*srv, "INSERT INTO medical_records (visit_id) VALUES ($1::uuid) RETURNING id::text", std::vector{visit});
    for (const auto& code : codes)
      DbRow(*srv, "INSERT INTO diagnoses (medical_record_id, icd10_code) VALUES ($1::uuid, $2) RETURNING id::text",
            {record, code});
  }
  static testsupport::HttpResponse Dashboard(const char* centre) {
    return srv->Get("/api/v1/dashboard",
                    testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{}, kUser, centre));
  }
};

TEST_F(DashboardTest, FiguresOfASmallCentre) {
  const platform::Time now = LocalAt(2025, 3, 12, 10, 0);
  platform::SetClockForTesting([now] { return now; });

  const std::string umum = Poli("UMUM", "Poli Umum");
  const std::string umum2 = Poli("UMUM2", "Poli Umum");  // another clinic of the same name
  const std::string gigi = Poli("GIGI", "Poli Gigi");
  const std::string kia = Poli("KIA", "Poli KIA");
  std::vector<std::string> patients;
  for (const char* name : {"Ani", "Bayu", "Cici", "Dodi", "Euis"})
    patients.push_back(testsupport::SeedPatientRow(*srv, kCentre, name));
  // Euis is deleted: she leaves the patient count, her visits stay in every visit figure.
  DbRow(*srv, "UPDATE patients SET deleted_at = NOW() WHERE id = $1::uuid RETURNING id::text", {patients[4]});

  auto visit = [&](int patient, const std::string& poli, const char* date, const char* status) {
    return testsupport::SeedVisitRow(*srv, kCentre, patients[patient], poli, date, status);
  };
  const std::string v1 = visit(0, umum, "2025-03-12", "waiting");    // today, waiting
  visit(1, gigi, "2025-03-12", "registered");                        // today, not yet waiting
  visit(4, umum2, "2025-03-12", "waiting");                          // today, waiting, deleted patient
  const std::string v4 = visit(2, umum, "2025-03-10", "completed");  // this month, in the trend
  visit(3, gigi, "2025-03-05", "completed");                         // the trend's first day
  visit(0, kia, "2025-03-04", "completed");                          // this month, before the trend
  visit(1, umum, "2025-03-01", "completed");                         // the month's first day
  const std::string v8 = visit(2, umum, "2025-02-28", "completed");  // last month
  visit(3, kia, "2025-03-13", "waiting");                            // tomorrow
  Diagnoses(v1, {"J06.9", "J06.9"});                                 // one visit, the same code twice
  Diagnoses(v4, {"J06.9", "K02.1"});
  Diagnoses(v8, {"J06.9"});  // last month: not counted
  // Another centre's visit today counts nowhere here.
  std::string stranger = testsupport::SeedPatientRow(*srv, kOther, "Orang Lain");
  Diagnoses(testsupport::SeedVisitRow(*srv, kOther, stranger, kOtherPoli, "2025-03-12", "waiting"), {"A09"});

  auto res = Dashboard(kCentre);
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = Body(res);
  EXPECT_EQ(testsupport::Str(body, "message"), "Dashboard data");
  // By hand: 4 living patients; today v1, v2, v3 (v1 and v3 waiting); since
  // 1 March every visit but v8; Poli Umum v1 v3 v4 v7, Poli Gigi v2 v5, Poli
  // KIA v6 v9; J06.9 twice on v1 and once on v4, K02.1 on v4; the trend from
  // 5 March (today − 7) on, tomorrow included.
  EXPECT_EQ(
      json::serialize(body["data"]),
      R"({"total_patients":4,"total_visits_today":3,"total_visits_month":8,"pending_queue":2,)"
      R"("statistics":{"visits_by_poli":[{"poli_name":"Poli Umum","count":4},{"poli_name":"Poli Gigi","count":2},)"
      R"({"poli_name":"Poli KIA","count":2}],"top_diagnoses":[{"icd10_code":"J06.9","count":3},)"
      R"({"icd10_code":"K02.1","count":1}],"patient_trend":[{"date":"2025-03-05","count":1},)"
      R"({"date":"2025-03-10","count":1},{"date":"2025-03-12","count":3},{"date":"2025-03-13","count":1}]}})");

  // Late in the local evening it is still the 12th; just after local
  // midnight it is the 13th, whatever the UTC date is.
  platform::SetClockForTesting([] { return LocalAt(2025, 3, 12, 23, 59); });
  EXPECT_EQ(Body(Dashboard(kCentre))["data"].at("total_visits_today").as_int64(), 3);
  platform::SetClockForTesting([] { return LocalAt(2025, 3, 13, 0, 1); });
  auto next = Body(Dashboard(kCentre))["data"].as_object();
  EXPECT_EQ(next.at("total_visits_today").as_int64(), 1);
  EXPECT_EQ(next.at("pending_queue").as_int64(), 1);
  // The trend now starts on 6 March.
  EXPECT_EQ(next.at("statistics").at("patient_trend").as_array().size(), 3u);
  platform::SetClockForTesting({});
}

TEST_F(DashboardTest, ACentreWithoutRecords) {
  auto res = Dashboard(kEmpty);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::serialize(Body(res)["data"]),
            R"({"total_patients":0,"total_visits_today":0,"total_visits_month":0,"pending_queue":0,)"
            R"("statistics":{"visits_by_poli":[],"top_diagnoses":[],"patient_trend":[]}})");
}

// A failing statement fails the dashboard: no figures are answered as if
// there were none (the diagnosis list included).
TEST_F(DashboardTest, AFailingStatementIsAnError) {
  auto ctx = platform::Context::Background();
  ASSERT_TRUE(srv->DB()->Pool->ExecScript(*ctx, "ALTER TABLE diagnosis_day_counts RENAME TO diagnosis_counts_away"));
  auto res = Dashboard(kEmpty);
  ASSERT_TRUE(srv->DB()->Pool->ExecScript(*ctx, "ALTER TABLE diagnosis_counts_away RENAME TO diagnosis_day_counts"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"An unexpected error occurred\"}\n");
}

}  // namespace
