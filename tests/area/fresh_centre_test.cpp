// A centre that joins a running database with a year of history: its rows
// arrive after the tables' statistics were taken (autovacuum analyzes a
// large table only after a tenth of it changed), so the planner takes the
// centre for a handful of rows. Its exports and deep pages still answer
// within a bound no plan that matches its visits pairwise could keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

using testsupport::DbExec;
using testsupport::DbText;

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOld = "5f000000-0000-4000-8000-000000000001";  // the history the statistics know
constexpr const char* kNew = "5f000000-0000-4000-8000-000000000002";  // loaded after them
constexpr const char* kOldPoli = "5f000000-0000-4000-8001-000000000001";
constexpr const char* kNewPoli = "5f000000-0000-4000-8001-000000000002";
constexpr int kVisits = 10001;
constexpr int kOldVisits = 500;
constexpr int kYearFrom = 2024;

class FreshCentreTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() {
    StartServer({{kOld, "FC1", "Puskesmas Lama"}, {kNew, "FC2", "Puskesmas Baru"}});
    // No autovacuum may analyze what the test loads after its ANALYZE.
    for (const char* table : {"patients", "visits", "payments", "polis", "visit_day_counts"})
      DbExec(*srv, std::string("ALTER TABLE ") + table + " SET (autovacuum_enabled = false)");
    DbExec(*srv,
           "INSERT INTO polis (id, puskesmas_id, code, name) VALUES ($1::uuid, $2::uuid, 'FU', 'Poli Umum Lama'),"
           " ($3::uuid, $4::uuid, 'FU', 'Poli Umum')",
           {kOldPoli, kOld, kNewPoli, kNew});
    Load(kOld, kOldPoli, "OLD", 50, kOldVisits, 0);
    DbExec(*srv, "ANALYZE");
    // The new centre: 10,001 visits of living patients over 2024 and 30 of
    // a deleted one, each visit paid once.
    Load(kNew, kNewPoli, "NEW", 100, kVisits, 30);
  }

  // `patients` living patients and one deleted (when `deleted_visits`) of
  // the centre, `visits` visits of the living ones spread over 2024 (and
  // `deleted_visits` of the deleted one), each with its payment.
  static void Load(const char* centre, const char* poli, const std::string& tag, int patients, int visits,
                   int deleted_visits) {
    DbExec(*srv,
           "INSERT INTO patients (puskesmas_id, medical_record_number, full_name, deleted_at)"
           " SELECT $1::uuid, $2 || '-' || lpad(i::text, 4, '0'), 'Pasien ' || $2 || ' ' || i,"
           " CASE WHEN i = 0 THEN now() END FROM generate_series(CASE WHEN $3::int > 0 THEN 0 ELSE 1 END, $4::int) i",
           {centre, tag, std::to_string(deleted_visits), std::to_string(patients)});
    const std::string ids =
        "(SELECT array_agg(id ORDER BY medical_record_number) FROM patients WHERE puskesmas_id = $1::uuid)";
    // Patient 1 of the array is the deleted one when there is one.
    const std::string first_live = deleted_visits > 0 ? "2" : "1";
    DbExec(*srv,
           "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_status,"
           " payment_status, total_amount, paid_amount)"
           " SELECT $1::uuid, CASE WHEN i < $5::int THEN ids[1] ELSE ids[" +
               first_live +
               " + i % $6::int] END, $2::uuid, $3 || '-' || lpad(i::text, 6, '0'),"
               " make_date($7::int, 1, 1) + i % 366, 'completed', 'paid', 1000 + i, 1000 + i"
               " FROM " +
               ids + " AS a(ids), generate_series(0, $4::int + $5::int - 1) i",
           {centre, poli, tag, std::to_string(visits), std::to_string(deleted_visits), std::to_string(patients),
            std::to_string(kYearFrom)});
    DbExec(*srv,
           "INSERT INTO payments (visit_id, puskesmas_id, payment_number, payment_date, payment_method, amount)"
           " SELECT id, puskesmas_id, 'PAY-' || visit_number, visit_date + TIME '10:00', 'cash', total_amount"
           " FROM visits WHERE puskesmas_id = $1::uuid",
           {centre});
  }

  struct Timed {
    testsupport::HttpResponse res;
    double seconds = 0;
  };
  static Timed Get(const std::string& path, const char* centre = kNew) {
    const auto start = std::chrono::steady_clock::now();
    Timed t;
    t.res = srv->Get("/api/v1/reports" + path,
                     testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"reports:read"}, kUser, centre));
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return t;
  }

  // The machine's measure: the quicker of two answers to the same request
  // for the old centre.
  static double OldCentreSeconds(const std::string& path) {
    double seconds = 1e9;
    for (int i = 0; i < 2; ++i) {
      Timed old = Get(path, kOld);
      EXPECT_EQ(old.res.status, 200) << old.res.body.substr(0, 200);
      seconds = std::min(seconds, old.seconds);
    }
    return seconds;
  }
  // The bound of an answer for the new centre: `seconds`, or three times
  // the old centre's time scaled to the new centre's rows where that is
  // more (a slow or busy machine).
  static double Bound(double seconds, double old_centre_seconds) {
    return std::max(seconds, 3.0 * old_centre_seconds * kVisits / kOldVisits);
  }
};

constexpr const char* kYear = "date_from=2024-01-01&date_to=2024-12-31";

TEST_F(FreshCentreTest, TheStatisticsTakeTheNewCentreForAHandfulOfVisits) {
  // The condition the other tests stand on: the planner's figure for the
  // centre's visits is far below the 10,031 there are.
  std::string plan = DbText(*srv, "EXPLAIN SELECT 1 FROM visits WHERE puskesmas_id = $1::uuid", {kNew});
  auto at = plan.find("rows=");
  ASSERT_NE(at, std::string::npos) << plan;
  EXPECT_LT(std::stoll(plan.substr(at + 5)), 1000) << plan;
}

// The exports of the whole year: 10,000 rows each, cut. The CSV is written
// as the rows come, so its time is the database's; the files built whole
// add their formatting (slow in a sanitizer build), still far from the
// seconds a pairwise plan takes (past a server's usual 15 s limit). Each
// answers within its bound, or, where the machine is slower than that (a
// sanitizer build on busy cores), within three times the rows' share of the
// same export of the old centre, whose statistics are known and whose plan
// is therefore linear: a pairwise plan grows with the square of the rows.
TEST_F(FreshCentreTest, ExportsOfTheYearAnswerWithinSeconds) {
  struct Case {
    const char* report;
    const char* format;
    double seconds;
  };
  const std::vector<Case> cases = {{"visits", "csv", 2},  {"visits", "xlsx", 6},  {"visits", "pdf", 6},
                                   {"billing", "csv", 2}, {"billing", "xlsx", 6}, {"billing", "pdf", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.report) + "." + c.format);
    const std::string path = std::string("/") + c.report + "?format=" + c.format + "&" + kYear;
    const double reference = OldCentreSeconds(path);
    const double bound = Bound(c.seconds, reference);
    Timed t = Get(path);
    ASSERT_EQ(t.res.status, 200) << t.res.body.substr(0, 200);
    EXPECT_EQ(t.res.Header("x-export-truncated"), "true");
    EXPECT_LT(t.seconds, bound) << "the old centre's in " << reference << " s";
    if (std::string(c.format) == "csv") {
      int64_t lines = 0;
      for (char ch : t.res.body) lines += ch == '\n';
      EXPECT_EQ(lines, 10001);  // the header and 10,000 rows
      EXPECT_EQ(t.res.body.find("Pasien NEW 0,"), std::string::npos) << "a deleted patient's visit";
    }
  }
}

// The JSON report: its total leaves the deleted patient's visits out, and
// its last page is as quick as its first (the bounds as the exports').
TEST_F(FreshCentreTest, VisitReportPagesAnswerWithinSeconds) {
  const double bound = Bound(2, OldCentreSeconds(std::string("/visits?") + kYear + "&per_page=20&page=1"));
  for (const char* page : {"1", "100", "501"}) {
    SCOPED_TRACE(page);
    Timed t = Get(std::string("/visits?") + kYear + "&per_page=20&page=" + page);
    ASSERT_EQ(t.res.status, 200) << t.res.body.substr(0, 200);
    EXPECT_LT(t.seconds, bound);
    auto body = testsupport::Body(t.res);
    EXPECT_EQ(body.at("meta").as_object().at("total").as_int64(), kVisits);
    EXPECT_EQ(body.at("data").as_array().size(), std::string(page) == "501" ? 1u : 20u);
  }
  const double summary_bound = Bound(2, OldCentreSeconds(std::string("/summary?") + kYear));
  Timed summary = Get(std::string("/summary?") + kYear);
  ASSERT_EQ(summary.res.status, 200) << summary.res.body;
  EXPECT_LT(summary.seconds, summary_bound);
}

}  // namespace
