// Writers that race over real HTTP: two edits of one patient, a visit's
// completion and its edit, a registration and the deletion of its patient.
// Every round starts the two requests together; each writer's change must
// be kept, and no race is answered 5xx.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"
#include "support/suites.hpp"

namespace {

namespace json = boost::json;
using testsupport::Together;

// Each test prepares its rows through the API, passes two request lambdas to Together, and then
// compares the two HTTP answers with what One reads from the database. The edit and completion
// tests keep one patient for all rounds, while the deletion tests register a new one per round
// because the delete uses it up. Where the two requests can conflict, the answer's status selects
// which database state is expected.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr int kRounds = 40;

class WriteRacesTest : public testsupport::ClinicalTest {
 protected:
  // GoogleTest runs this once before the suite's first test, so srv exists by the time Auth reads
  // its configuration.
  static void SetUpTestSuite() { StartServer(); }

  // One user carries the permissions for both sides of every race, so the two requests differ only
  // in what they do.
  static std::vector<std::string> Auth() {
    return testsupport::StaffHeaders(
        srv->Config(),
        std::vector<std::string>{"patients:read", "patients:write", "patients:delete", "visits:read", "visits:write"},
        kUser, kCentreA);
  }
};

TEST_F(WriteRacesTest, TwoEditsOfOnePatientKeepBoth) {
  const auto auth = Auth();
  const std::string id = RegisterPatient(auth, "Siti Serentak", "Jl. Awal 1");
  const std::string path = "/api/v1/patients/" + id;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The values change with the round because the same patient is edited throughout: a lost write
    // would leave the previous round's value behind. Round 7 sends 0812100007 and "Jl. Putaran 7".
    const std::string phone = "0812" + std::to_string(100000 + round);
    const std::string address = "Jl. Putaran " + std::to_string(round);
    // The values are pasted into the JSON unescaped, so they must hold no quote or backslash.
    auto [a, b] = Together([&] { return srv->Put(path, R"({"phone":")" + phone + "\"}", auth); },
                           [&] { return srv->Put(path, R"({"address":")" + address + "\"}", auth); });
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    // Two 200 answers alone would not reveal one edit writing back the other's old column, so the
    // stored row is compared.
    EXPECT_EQ(One("SELECT phone || '|' || address FROM patients WHERE id = $1", id), phone + "|" + address);
  }
}

TEST_F(WriteRacesTest, CompletionRacingAnEditKeepsBoth) {
  const auto auth = Auth();
  const std::string patient = RegisterPatient(auth, "Budi Selesai", "Jl. Akhir 2");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Completion changes the visit's status, so each round needs a fresh visit.
    const std::string visit = RegisterVisit(auth, patient, kUmum);
    ASSERT_FALSE(visit.empty());
    const std::string notes = "edited " + std::to_string(round);
    auto [done, edit] = Together(
        [&] { return srv->Post("/api/v1/visits/" + visit + "/complete", R"({"outcome_status":"sembuh"})", auth); },
        [&] { return srv->Put("/api/v1/visits/" + visit, R"({"notes":")" + notes + "\"}", auth); });
    ASSERT_EQ(done.status, 200) << done.body;
    ASSERT_EQ(edit.status, 200) << edit.body;
    // concat_ws skips NULLs, so lost notes would give "completed|sembuh" and fail the comparison.
    EXPECT_EQ(One("SELECT concat_ws('|', visit_status, outcome_status, notes) FROM visits WHERE id = $1", visit),
              "completed|sembuh|" + notes);
  }
}

TEST_F(WriteRacesTest, RegistrationRacingDeletionIsStoredOrRefused) {
  const auto auth = Auth();
  // How the rounds split between the two outcomes depends on timing, so neither count has a
  // required minimum.
  int stored = 0, refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string patient = RegisterPatient(auth, "Dewi Hapus", "Jl. Hilang 3");
    auto [reg, del] = Together(
        [&] {
          return srv->Post("/api/v1/visits", R"({"patient_id":")" + patient + R"(","poli_id":")" + kUmum + "\"}", auth);
        },
        [&] { return srv->Delete("/api/v1/patients/" + patient, auth); });
    // The deletion must succeed whichever request wins, even when a visit was just stored for the
    // patient.
    ASSERT_EQ(del.status, 204) << del.body;
    const std::string visits = One("SELECT count(*) FROM visits WHERE patient_id = $1", patient);
    if (reg.status == 201) {
      ++stored;
      EXPECT_EQ(visits, "1");
      EXPECT_EQ(testsupport::Str(testsupport::Data(testsupport::Body(reg)), "patient_id"), patient);
    } else {
      ++refused;
      EXPECT_EQ(reg.status, 404) << reg.body;
      EXPECT_EQ(reg.body, testsupport::NotFoundBody("Patient"));
      EXPECT_EQ(visits, "0");
      EXPECT_EQ(One("SELECT count(*) FROM visit_queues q JOIN visits v ON v.id = q.visit_id WHERE v.patient_id = $1",
                    patient),
                "0");
    }
  }
  EXPECT_EQ(stored + refused, kRounds);
}

TEST_F(WriteRacesTest, VisitEditRacingDeletionOfItsPatientIsStoredOrRefused) {
  const auto auth = Auth();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string patient = RegisterPatient(auth, "Eko Ubah", "Jl. Hilang 4");
    const std::string visit = RegisterVisit(auth, patient, kUmum);
    ASSERT_FALSE(visit.empty());
    auto [edit, del] = Together([&] { return srv->Put("/api/v1/visits/" + visit, R"({"notes":"ubah"})", auth); },
                                [&] { return srv->Delete("/api/v1/patients/" + patient, auth); });
    ASSERT_EQ(del.status, 204) << del.body;
    // The visit row must outlive its patient's deletion; coalesce makes notes that were never
    // written readable as the text NULL.
    const std::string notes = One("SELECT coalesce(notes, 'NULL') FROM visits WHERE id = $1", visit);
    if (edit.status == 200) {
      EXPECT_EQ(notes, "ubah");
    } else {
      EXPECT_EQ(edit.status, 404) << edit.body;
      // The refusal names the visit, the resource in the edit's path, whereas a refused
      // registration names the patient.
      EXPECT_EQ(edit.body, testsupport::NotFoundBody("Visit"));
      EXPECT_EQ(notes, "NULL");
    }
  }
}

}  // namespace
