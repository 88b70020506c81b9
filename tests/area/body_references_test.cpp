// The records a create or an update names in its body, over real HTTP against
// the whole server and PostgreSQL: a record of another centre is refused as
// an absent one (a random id), with the referenced record's not-found answer
// (in the area's validation answer where it gives one: referrals), and
// nothing is stored.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "platform/uuid.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

using testsupport::Body;
using testsupport::Data;
using testsupport::HttpResponse;
using testsupport::Quote;
using testsupport::Str;

// Requests in the test are sent as caller A under centre A, so whatever centre B holds is foreign
// to them. The four ids are fixed, and centre and caller travel together through Auth.
constexpr const char* kCentreA = "0d0d0d0d-0000-4000-8000-00000000d001";
constexpr const char* kCentreB = "0d0d0d0d-0000-4000-8000-00000000d002";
constexpr const char* kCallerA = "0d0d0d0d-0000-4000-8000-0000000000a1";
constexpr const char* kCallerB = "0d0d0d0d-0000-4000-8000-0000000000b1";
// Belongs to centre B because SetUpTestSuite inserts it with that centre's id. It differs from
// kCallerB only in the fourth group, 9000 against 8000, so the two are easy to mix up.
constexpr const char* kRoleB = "0d0d0d0d-0000-4000-9000-0000000000b1";
constexpr const char* kRoleNurse = "00000000-0000-4000-9000-000000000004";  // a system role

// What one centre holds for the cases.
struct Held {
  // Supplies the visit, patient and medical record ids that the cases put into bodies.
  testsupport::SeededVisit v;
  // Ids as text, ready to be placed into a JSON body or a path. The activity is the one the
  // participant is enrolled in, not a separately seeded one.
  std::string activity, participant, user;
};

class BodyReferencesTest : public testsupport::ServerTest {
 protected:
  // Runs once for the suite, and the order matters: the server must be up before any seeding, and
  // the chart and the cycle are requested with ids that Seed has put into a.
  static void SetUpTestSuite() {
    StartServer({{kCentreA, "BRA", "Puskesmas Rujukan A"}, {kCentreB, "BRB", "Puskesmas Rujukan B"}});
    // Written straight to the table so that the id is the fixed kRoleB and the owner is centre B.
    testsupport::DbExec(*srv,
                        "INSERT INTO roles (id, puskesmas_id, code, name, description) VALUES ($1, $2, 'br_b', "
                        "'Peran B', '')",
                        {kRoleB, kCentreB});
    a = Seed(kCentreA, kCallerA, "A");
    b = Seed(kCentreB, kCallerB, "B");
    // This patient is of the caller's own centre, so the referral case that names it tests the
    // deletion mark alone and not the centre check.
    deleted_patient = testsupport::SeedPatient(*srv, kCentreA, "BR-DEL", "Pasien Terhapus");
    testsupport::DbExec(*srv, "UPDATE patients SET deleted_at = NOW() WHERE id = $1::uuid", {deleted_patient});
    // The lab order cases need a real test id beside the bad reference; otherwise they could be
    // refused for the wrong field.
    hb = testsupport::DbRow(*srv, "SELECT id::text FROM lab_tests WHERE code = 'HB'");
    // The dental chart case updates a chart by its own id, which this answer supplies.
    auto chart = srv->Get("/api/v1/odontograms/visit/" + a.v.visit, Auth(kCentreA, kCallerA));
    ASSERT_EQ(chart.status, 200) << chart.body;
    chart_a = Str(Data(Body(chart)), "id");
    // Gives the ANC case a valid cycle of centre A, so that only its visit is in question. The row
    // exists before the cases run and does not disturb them, as they compare counts taken around
    // each request.
    auto cycle = srv->Json("POST", "/api/v1/kia/kohort-ibu", R"({"patient_id":")" + a.v.patient + "\"}",
                           Auth(kCentreA, kCallerA));
    ASSERT_EQ(cycle.status, 200) << cycle.body;
    cycle_a = Str(Data(Body(cycle)), "id");
  }

  // Both callers get the same "*" list, so they differ only in id and centre. It reads the
  // server's configuration and therefore works only after StartServer.
  static std::vector<std::string> Auth(const char* centre, const char* caller) {
    return testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, caller, centre);
  }

  // Builds the same set of records for either centre, each step using the ids of the one before:
  // visit, then participant, then the activity read back from the participant's row. The tag keeps
  // names apart; "A" gives the account brstafA. The account gets the system role, which either
  // centre can assign.
  static Held Seed(const char* centre, const char* caller, const std::string& tag) {
    Held h;
    h.v = testsupport::SeedVisitWithRecord(*srv, centre, "BR-" + tag);
    h.participant = testsupport::SeedParticipant(*srv, centre, h.v.patient, h.v.visit);
    h.activity = testsupport::DbRow(
        *srv, "SELECT activity_id::text FROM program_khusus_participants WHERE id = $1::uuid", {h.participant});
    auto user = srv->Post("/api/v1/users",
                          "{\"username\":\"brstaf" + tag + "\",\"email\":\"brstaf" + tag +
                              "@pkm.go.id\",\"password\":\"Secret#123\",\"full_name\":\"Staf " + tag +
                              "\",\"role_ids\":[" + Quote(kRoleNurse) + "]}",
                          Auth(centre, caller));
    // An EXPECT, because the fatal ASSERT macros return without a value and do not compile in a
    // function that returns Held.
    EXPECT_EQ(user.status, 201) << user.body;
    h.user = Str(Data(Body(user)), "id");
    return h;
  }

  // Static because the suite's setup fills them before any test object exists. The test only reads
  // them.
  static inline Held a, b;
  static inline std::string deleted_patient, hb, chart_a, cycle_a;
};

// One create or update naming a record by "@" in its body.
struct Case {
  // Shown in the trace of a failure together with the kind of reference used.
  std::string name;
  std::string method, path, body;
  std::string foreign;  // another centre's record (or one the centre does not hold)
  // One expected status and message serve both the foreign and the random id, so an answer that
  // told the two apart would fail the case.
  int status;
  std::string message;  // of the answer
  // Run before and after the request, so it must give a single text that is the same whenever the
  // data is the same.
  std::string stored;   // a statement whose text must not change
};

// Replaces each "@" and resumes the search behind the inserted text, so a reference is never
// scanned itself. In {"visit_id":"@"} the mark is at 13; with a 36-character id the next search
// starts at 49, finds nothing and ends the loop.
std::string With(const std::string& body, const std::string& ref) {
  std::string out = body;
  for (size_t at = out.find('@'); at != std::string::npos; at = out.find('@', at + ref.size())) out.replace(at, 1, ref);
  return out;
}

// Cast to text because results are compared as strings. A count notices added rows but not changed
// ones, so the cases that update an existing row use other statements. The table name is pasted in
// unquoted and must be a plain constant.
std::string CountOf(const std::string& table) { return "SELECT COUNT(*)::text FROM " + table; }

TEST_F(BodyReferencesTest, ForeignAndUnknownReferencesAreRefusedWithNothingStored) {
  const std::string items = R"("priority":"normal","items":[{"examination_name":"Thorax"}])";
  // Compares the role ids themselves, since swapping one role for another would leave their count
  // unchanged. Sorting makes the text independent of row order, and COALESCE turns the NULL of an
  // account without roles into an empty string.
  const std::string user_roles =
      "SELECT COALESCE(string_agg(role_id::text, ',' ORDER BY role_id), '') FROM user_roles WHERE user_id = '" +
      a.user + "'";
  // Built inside the test because the ids in a, b, chart_a and cycle_a are filled only by the
  // suite's setup; a table initialised earlier would hold empty ids. The dental chart case updates
  // an existing row, so it counts the charts that have a doctor, not all charts.
  const std::vector<Case> cases = {
      {"lab order's medical record", "POST", "/api/v1/laboratory/orders",
       R"({"visit_id":")" + a.v.visit + R"(","medical_record_id":"@","lab_test_ids":[")" + hb + "\"]}",
       b.v.medical_record, 404, "Medical record not found", CountOf("lab_orders")},
      {"lab order's visit", "POST", "/api/v1/laboratory/orders", R"({"visit_id":"@","lab_test_ids":[")" + hb + "\"]}",
       b.v.visit, 404, "Visit not found", CountOf("lab_orders")},
      {"radiology order's visit", "POST", "/api/v1/radiology/orders", R"({"visit_id":"@",)" + items + "}", b.v.visit,
       404, "Visit not found", CountOf("radiology_orders")},
      {"register record's medical record", "POST", "/api/v1/mtbs",
       R"({"medical_record_id":"@","visit_id":")" + a.v.visit + "\"}", b.v.medical_record, 404,
       "Medical record not found", CountOf("mtbs_assessments")},
      {"HIV counselling's participant", "POST", "/api/v1/hiv",
       R"({"visit_id":")" + a.v.visit + R"(","participant_id":"@"})", b.participant, 404, "Participant not found",
       CountOf("hiv_counselings")},
      {"HIV counselling's visit", "POST", "/api/v1/hiv",
       R"({"visit_id":"@","participant_id":")" + a.participant + "\"}", b.v.visit, 404, "Visit not found",
       CountOf("hiv_counselings")},
      {"IMS assessment's participant", "POST", "/api/v1/ims",
       R"({"visit_id":")" + a.v.visit + R"(","participant_id":"@"})", b.participant, 404, "Participant not found",
       CountOf("ims_assessments")},
      {"TB assessment's participant", "POST", "/api/v1/tb",
       R"({"visit_id":")" + a.v.visit + R"(","participant_id":"@"})", b.participant, 404, "Participant not found",
       CountOf("tb_details")},
      {"TB assessment's visit", "POST", "/api/v1/tb", R"({"visit_id":"@","participant_id":")" + a.participant + "\"}",
       b.v.visit, 404, "Visit not found", CountOf("tb_details")},
      {"participant's patient", "POST", "/api/v1/program-khusus/activities/" + a.activity + "/participants",
       R"({"patient_id":"@"})", b.v.patient, 404, "Patient not found", CountOf("program_khusus_participants")},
      {"participant's visit", "POST", "/api/v1/program-khusus/activities/" + a.activity + "/participants",
       R"({"patient_id":")" + a.v.patient + R"(","visit_id":"@"})", b.v.visit, 404, "Visit not found",
       CountOf("program_khusus_participants")},
      {"referral's patient", "POST", "/api/v1/referrals",
       R"({"direction":"out","patient_id":"@","referral_date":"2024-01-02"})", b.v.patient, 422, "Patient not found",
       CountOf("referrals")},
      {"referral's deleted patient", "POST", "/api/v1/referrals",
       R"({"direction":"out","patient_id":"@","referral_date":"2024-01-02"})", deleted_patient, 422,
       "Patient not found", CountOf("referrals")},
      {"referral's visit", "POST", "/api/v1/referrals",
       R"({"direction":"out","visit_id":"@","referral_date":"2024-01-02"})", b.v.visit, 422, "Visit not found",
       CountOf("referrals")},
      {"dental chart's doctor", "PUT", "/api/v1/odontograms/" + chart_a, R"({"doctor_id":"@"})", b.user, 422,
       "doctor_id must name a staff member of this health centre",
       "SELECT COUNT(*)::text FROM odontograms WHERE doctor_id IS NOT NULL"},
      {"new account's role", "POST", "/api/v1/users",
       R"({"username":"brbaru","email":"brbaru@pkm.go.id","password":"Secret#123","full_name":"Baru",)"
       R"("role_ids":["@"]})",
       kRoleB, 422, "Validation failed", CountOf("users")},
      {"account's new role", "PUT", "/api/v1/users/" + a.user, R"({"role_ids":["@"]})", kRoleB, 422,
       "Validation failed", user_roles},
      {"maternal cycle's patient", "POST", "/api/v1/kia/kohort-ibu", R"({"patient_id":"@"})", b.v.patient, 404,
       "Patient not found", CountOf("kia_maternal_cycles")},
      {"maternal cycle's visit", "POST", "/api/v1/kia/kohort-ibu",
       R"({"patient_id":")" + a.v.patient + R"(","visit_id":"@"})", b.v.visit, 404, "Visit not found",
       CountOf("kia_maternal_cycles")},
      {"maternal cycle's health worker", "POST", "/api/v1/kia/kohort-ibu",
       R"({"patient_id":")" + a.v.patient + R"(","tenaga_medis_id":"@"})", b.user, 404, "Health worker not found",
       CountOf("kia_maternal_cycles")},
      {"ANC record's visit", "POST", "/api/v1/kia/kohort-ibu/anc",
       R"({"maternal_cycle_id":")" + cycle_a + R"(","visit_id":"@"})", b.v.visit, 404, "Visit not found",
       CountOf("kia_anc_records")},
  };
  const auto auth = Auth(kCentreA, kCallerA);
  for (const auto& c : cases) {
    // Each case runs twice, first with a record that exists and then with a fresh random id that
    // names nothing.
    for (const auto& [kind, ref] : {std::pair<std::string, std::string>{"foreign", c.foreign},
                                    std::pair<std::string, std::string>{"unknown", platform::Uuid::New().String()}}) {
      SCOPED_TRACE(c.name + " (" + kind + ")");
      // Read anew for each request, so a row stored by one failing case does not make the later
      // ones fail too.
      const std::string before = testsupport::DbRow(*srv, c.stored);
      HttpResponse res = srv->Json(c.method, c.path, With(c.body, ref), auth);
      // Non-fatal checks, so one wrong answer still lets the stored data be compared and the
      // remaining cases run.
      EXPECT_EQ(res.status, c.status) << res.body;
      // The JSON envelope's message, or the plain text of the areas that
      // answer refusals so.
      EXPECT_NE(res.body.find(c.message), std::string::npos) << res.body;
      // Catches a handler that refuses the request but has already written something.
      EXPECT_EQ(testsupport::DbRow(*srv, c.stored), before);
    }
  }
}

}  // namespace
