// Referrals: create with its defaults and refusals, the list with its
// filters, paging and centre scope, over real HTTP against PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"

namespace {

namespace json = boost::json;
using testsupport::Body;
using testsupport::Data;
using testsupport::Int;
using testsupport::Str;

// The caller in every token. Create must write it to created_by, which the first test reads from
// the table because the answer leaves that member out.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kCentreA = "0a0a0a0a-0000-4000-8000-00000000a001";
constexpr const char* kCentreB = "0b0b0b0b-0000-4000-8000-00000000b001";
// The paging test expects exact totals such as 25, so a referral created here by another test
// would break it.
constexpr const char* kCentreL = "0c0c0c0c-0000-4000-8000-00000000c001";  // the paging test's alone

// One server serves the whole suite and no test here clears what it stored. Tests that count rows
// therefore mark them with a reason text of their own or use a centre of their own.
class ReferralTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() {
    StartServer({{kCentreA, "RFA", "Puskesmas A"}, {kCentreB, "RFB", "Puskesmas B"}, {kCentreL, "RFL", "Puskesmas L"}});
  }
  static std::vector<std::string> Auth(const char* centre) {
    return testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"referrals:read", "referrals:write"},
                                     kUser, centre);
  }
  // The body goes out as given, without being built from fields, so tests can also send text that
  // is not JSON or has members of the wrong type.
  static testsupport::HttpResponse Create(const char* centre, const std::string& body) {
    return srv->Post("/api/v1/referrals", body, Auth(centre));
  }
  // Reads the first column of the first row straight from the database, with the second argument
  // bound to $1, which may be an id or any other text. SQL NULL comes back as "<null>", so it can
  // be told from a stored empty string. Queries cast other types to text for it.
  static std::string Column(const std::string& sql, const std::string& id) {
    auto row = srv->DB()->Pool->QueryRow(*platform::Context::Background(), sql, id);
    EXPECT_TRUE(row && *row) << (row ? "no row" : row.error().Text());
    // EXPECT does not stop the function, so this guard keeps a failed query or an empty result
    // from being dereferenced below.
    if (!row || !*row) return "<none>";
    return (*row)->IsNull(0) ? "<null>" : std::string((*row)->Text(0));
  }
};

TEST_F(ReferralTest, CreateStoresDefaultsAndAnswersTheRecord) {
  // Two empty strings are sent that must be treated differently: the empty patient_id is stored as
  // NULL, the empty reason as an empty text.
  auto res =
      Create(kCentreA, R"({"direction":"out","referral_date":"2024-03-15","patient_id":"","referral_number":"R-1",)"
                       R"("to_facility_name":"RSUD Kota","to_facility_code":"RS01","diagnosis_code":"J06.9",)"
                       R"("diagnosis_description":"ISPA","reason":"","bpjs_fkrtl_code":"0101R001","notes":"n"})");
  ASSERT_EQ(res.status, 201) << res.body;
  auto body = Body(res);
  EXPECT_EQ(Str(body, "message"), "Referral created");
  auto d = Data(body);
  EXPECT_EQ(Str(d, "status"), "pending");
  EXPECT_EQ(Str(d, "referral_type"), "umum");
  EXPECT_EQ(Str(d, "referral_date"), "2024-03-15");
  EXPECT_EQ(Str(d, "puskesmas_id"), kCentreA);
  EXPECT_EQ(Str(d, "direction"), "out");
  EXPECT_EQ(Str(d, "reason"), "");  // an empty text stays an empty text
  EXPECT_TRUE(d.contains("reason"));
  EXPECT_FALSE(Str(d, "created_at").empty());
  // Several of these were sent and are still left out of the answer. For instance bpjs_fkrtl_code
  // is absent here, while the query below finds 0101R001 in its column.
  for (const char* absent : {"patient_id", "visit_id", "patient_name", "from_facility_name", "to_facility_code",
                             "diagnosis_description", "notes", "bpjs_fkrtl_code", "updated_at", "created_by"})
    EXPECT_FALSE(d.contains(absent)) << absent;
  const std::string id = Str(d, "id");
  EXPECT_EQ(Column("SELECT patient_id::text FROM referrals WHERE id = $1::uuid", id), "<null>");
  EXPECT_EQ(Column("SELECT created_by::text FROM referrals WHERE id = $1::uuid", id), kUser);
  EXPECT_EQ(Column("SELECT bpjs_fkrtl_code FROM referrals WHERE id = $1::uuid", id), "0101R001");
  EXPECT_EQ(Column("SELECT reason FROM referrals WHERE id = $1::uuid", id), "");
  EXPECT_EQ(Column("SELECT from_facility_name FROM referrals WHERE id = $1::uuid", id), "<null>");

  auto bpjs = Create(kCentreA, R"({"direction":"in","referral_date":"2024-03-16","referral_type":"bpjs"})");
  ASSERT_EQ(bpjs.status, 201) << bpjs.body;
  EXPECT_EQ(Str(Data(Body(bpjs)), "referral_type"), "bpjs");
  // An empty type counts as one left out and gets the default "umum".
  auto empty_type = Create(kCentreA, R"({"direction":"in","referral_date":"2024-03-16","referral_type":""})");
  ASSERT_EQ(empty_type.status, 201) << empty_type.body;
  EXPECT_EQ(Str(Data(Body(empty_type)), "referral_type"), "umum");
}

TEST_F(ReferralTest, CreateRefusesBrokenRules) {
  struct Case {
    std::string body;
    std::string field, code;
  };
  // Each body breaks a single rule, since the loop expects exactly one error. The two dates fail
  // differently: 2024-02-30 has the right form but is no real day, 24-02-01 has a two-digit year.
  const std::vector<Case> cases = {
      {R"({"direction":"sideways","referral_date":"2024-03-15"})", "direction", "oneof"},
      {R"({"referral_date":"2024-03-15"})", "direction", "required"},
      {R"({"direction":"in","referral_date":"2024-02-30"})", "referral_date", "date"},
      {R"({"direction":"in","referral_date":"24-02-01"})", "referral_date", "date"},
      {R"({"direction":"in"})", "referral_date", "required"},
      {R"({"direction":"in","referral_date":"2024-03-15","referral_type":"swasta"})", "referral_type", "oneof"},
      {R"({"direction":"in","referral_date":"2024-03-15","patient_id":"nope"})", "patient_id", "uuid"},
      {R"({"direction":"in","referral_date":"2024-03-15","visit_id":"nope"})", "visit_id", "uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = Create(kCentreA, c.body);
    ASSERT_EQ(res.status, 422) << res.body;
    auto body = Body(res);
    EXPECT_EQ(Str(body, "message"), "Validation failed");
    // A reference is enough because body is a named variable that outlives it; taken from a
    // temporary Body(res), it would dangle.
    const auto& errors = body.at("errors").as_array();
    ASSERT_EQ(errors.size(), 1u) << res.body;
    EXPECT_EQ(Str(errors[0].as_object(), "field"), c.field);
    EXPECT_EQ(Str(errors[0].as_object(), "code"), c.code);
  }
  auto date = Create(kCentreA, R"({"direction":"in","referral_date":"2024-02-30"})");
  EXPECT_NE(date.body.find("Format tanggal tidak valid (YYYY-MM-DD)"), std::string::npos) << date.body;

  // Bodies that cannot be read as a record, including a number where a text belongs, get 400 with
  // a general message. The 422 with field errors is for bodies that could be read.
  for (const char* bad : {"[1]", "not json", R"({"direction":5})"}) {
    auto res = Create(kCentreA, bad);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(Str(Body(res), "message"), "Invalid request body");
  }
}

// Every broken rule at once: the failures in the order of the body's
// members, whatever record their types come from.
TEST_F(ReferralTest, CreateListsEveryBrokenRuleInMemberOrder) {
  // The members are sent in exactly the reverse of the expected order, so an answer that merely
  // followed the request would fail. All five failures must be listed, not just the first.
  auto res = Create(kCentreA, R"({"referral_type":"swasta","referral_date":"2024-02-30","visit_id":"nope",)"
                              R"("patient_id":"nope","direction":"sideways"})");
  ASSERT_EQ(res.status, 422) << res.body;
  const auto body = Body(res);
  std::vector<std::string> fields;
  for (const auto& e : body.at("errors").as_array()) fields.push_back(Str(e.as_object(), "field"));
  EXPECT_EQ(fields, (std::vector<std::string>{"direction", "patient_id", "visit_id", "referral_date", "referral_type"}))
      << res.body;
}

// A patient or visit must be one of the caller's centre: another centre's
// (or none at all) is refused on its field and nothing is stored.
TEST_F(ReferralTest, CreateRefusesPatientsAndVisitsOfAnotherCentre) {
  std::string own_patient = testsupport::SeedPatient(*srv, kCentreA, "RF-A-1", "Pasien A");
  std::string own_visit = testsupport::SeedVisit(*srv, kCentreA, own_patient, "RFA1");
  std::string other_patient = testsupport::SeedPatient(*srv, kCentreB, "RF-B-1", "Pasien B");
  std::string other_visit = testsupport::SeedVisit(*srv, kCentreB, other_patient, "RFB1");
  const std::string unknown = "9d9d9d9d-0000-4000-8000-000000000009";

  struct Case {
    std::string patient, visit, field;
  };
  // An empty id counts as not given, so the first two cases test the patient alone and the last
  // the visit alone. In the third the patient is valid, so only visit_id may be named.
  const std::vector<Case> cases = {
      {other_patient, "", "patient_id"},
      {unknown, "", "patient_id"},
      {own_patient, other_visit, "visit_id"},
      {"", unknown, "visit_id"},
  };
  // Every body in this test carries this reason, so the count sees only its own referrals. The
  // query runs anew at each call: 0 after the refusals, 1 after the accepted one.
  auto count = [&] { return Column("SELECT COUNT(*)::text FROM referrals WHERE reason = $1", "scope-check"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patient + " " + c.visit);
    auto res = Create(kCentreA, R"({"direction":"out","referral_date":"2024-03-15","reason":"scope-check",)"
                                R"("patient_id":")" +
                                    c.patient + R"(","visit_id":")" + c.visit + "\"}");
    ASSERT_EQ(res.status, 422) << res.body;
    auto errors = Body(res).at("errors").as_array();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(Str(errors[0].as_object(), "field"), c.field);
  }
  EXPECT_EQ(count(), "0");

  // The same kind of body with centre A's own patient and visit is accepted, which shows that the
  // ids caused the refusals above.
  auto ok =
      Create(kCentreA, R"({"direction":"out","referral_date":"2024-03-15","reason":"scope-check","patient_id":")" +
                           own_patient + R"(","visit_id":")" + own_visit + "\"}");
  ASSERT_EQ(ok.status, 201) << ok.body;
  auto d = Data(Body(ok));
  EXPECT_EQ(Str(d, "patient_id"), own_patient);
  EXPECT_EQ(Str(d, "visit_id"), own_visit);
  EXPECT_FALSE(d.contains("patient_name"));
  EXPECT_EQ(count(), "1");
}

// A patient deleted from the register is referred no more, whether named or
// through one of its visits (which the visit area answers as absent since);
// a referral made before the deletion stays listed with its patient.
TEST_F(ReferralTest, ADeletedPatientIsReferredNoMoreAndItsReferralsStay) {
  std::string patient = testsupport::SeedPatient(*srv, kCentreA, "RF-A-DEL", "Pasien Dihapus");
  std::string visit = testsupport::SeedVisit(*srv, kCentreA, patient, "RFADEL");
  // All bodies share one reason for counting, while the number tells the referral made before the
  // deletion, RF-DEL-0, from the later attempts, RF-DEL-1.
  auto body = [&](const std::string& patient_id, const std::string& visit_id, const std::string& number) {
    return R"({"direction":"out","referral_date":"2024-03-15","reason":"deleted-check","referral_number":")" + number +
           R"(","patient_id":")" + patient_id + R"(","visit_id":")" + visit_id + "\"}";
  };
  // This has to come before the deletion, because afterwards the same patient and visit are
  // refused.
  auto before = Create(kCentreA, body(patient, visit, "RF-DEL-0"));
  ASSERT_EQ(before.status, 201) << before.body;
  // The deletion only sets deleted_at; the patient's row stays, and the visit's row is not
  // touched.
  testsupport::DbExec(*srv, "UPDATE patients SET deleted_at = NOW() WHERE id = $1::uuid", {patient});

  auto count = [&] { return Column("SELECT COUNT(*)::text FROM referrals WHERE reason = $1", "deleted-check"); };
  struct Case {
    std::string patient, visit, field, message;
  };
  // In the second case only the patient was deleted, yet the visit counts as not found. With both
  // given, the patient's error is the only one reported.
  const std::vector<Case> cases = {
      {patient, "", "patient_id", "Patient not found"},
      {"", visit, "visit_id", "Visit not found"},
      {patient, visit, "patient_id", "Patient not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patient + " " + c.visit);
    auto res = Create(kCentreA, body(c.patient, c.visit, "RF-DEL-1"));
    ASSERT_EQ(res.status, 422) << res.body;
    auto errors = Body(res).at("errors").as_array();
    ASSERT_EQ(errors.size(), 1u) << res.body;
    EXPECT_EQ(Str(errors[0].as_object(), "field"), c.field);
    EXPECT_NE(res.body.find(c.message), std::string::npos) << res.body;
  }
  EXPECT_EQ(count(), "1");

  // Asks for the largest page, since the default of 10 rows could leave RF-DEL-0 on a later page
  // once other tests have added referrals to centre A.
  auto listed = srv->Get("/api/v1/referrals?per_page=100", Auth(kCentreA));
  ASSERT_EQ(listed.status, 200) << listed.body;
  int found = 0;
  // The array is copied on purpose: Body returns a temporary, and a reference into it would not
  // survive this line.
  const auto rows = Body(listed).at("data").as_array();
  for (const auto& r : rows) {
    if (Str(r.as_object(), "referral_number") != "RF-DEL-0") continue;
    ++found;
    EXPECT_EQ(Str(r.as_object(), "patient_id"), patient);
    EXPECT_EQ(Str(r.as_object(), "visit_id"), visit);
  }
  EXPECT_EQ(found, 1) << listed.body;
}

TEST_F(ReferralTest, ListPagesFiltersAndKeepsToTheCentre) {
  // 25 referrals of centre L over five days; one of centre B on the same days.
  for (int i = 0; i < 25; ++i) {
    // The day is 1 + i % 5, so each of the five days gets five referrals: i = 7 gives 2024-05-03.
    std::string date = "2024-05-" + std::string(i % 5 < 9 ? "0" : "") + std::to_string(1 + i % 5);
    // Even numbers from 0 to 24 are "in", which makes 13 of them and 12 "out"; the direction
    // filter below relies on this.
    const char* dir = i % 2 == 0 ? "in" : "out";
    auto res = Create(kCentreL, R"({"direction":")" + std::string(dir) + R"(","referral_date":")" + date +
                                    R"(","referral_number":"L-)" + std::to_string(i) + "\"}");
    ASSERT_EQ(res.status, 201) << res.body;
  }
  // If this referral leaked into centre L's list, the "in" total would be 14 instead of 13 and the
  // total for 2 to 3 May 11 instead of 10.
  ASSERT_EQ(Create(kCentreB, R"({"direction":"in","referral_date":"2024-05-03"})").status, 201);

  auto list = [&](const std::string& query) {
    auto res = srv->Get("/api/v1/referrals" + query, Auth(kCentreL));
    EXPECT_EQ(res.status, 200) << res.body;
    return Body(res);
  };
  struct Case {
    std::string query;
    int64_t page, per_page, total, total_pages, rows;
  };
  // With 25 rows and 10 a page there are 3 pages, the last with 5 rows. A per_page of 500 is cut
  // to 100, while 0 or a text falls back to 10. An unknown direction matches nothing and is not
  // refused. Both date bounds are inclusive: 2 to 3 May gives 5 + 5 rows.
  const std::vector<Case> cases = {
      {"", 1, 10, 25, 3, 10},
      {"?per_page=10&page=3", 3, 10, 25, 3, 5},
      {"?per_page=500", 1, 100, 25, 1, 25},
      {"?per_page=0", 1, 10, 25, 3, 10},
      {"?per_page=abc&page=abc", 1, 10, 25, 3, 10},
      {"?direction=in&per_page=100", 1, 100, 13, 1, 13},
      {"?direction=sideways", 1, 10, 0, 0, 0},
      {"?status=pending&date_from=2024-05-02&date_to=2024-05-03", 1, 10, 10, 1, 10},
      {"?date_to=2024-05-01", 1, 10, 5, 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto body = list(c.query);
    EXPECT_EQ(Str(body, "message"), "Referrals retrieved");
    const auto& meta = body.at("meta").as_object();
    EXPECT_EQ(Int(meta, "page"), c.page);
    EXPECT_EQ(Int(meta, "per_page"), c.per_page);
    EXPECT_EQ(Int(meta, "total"), c.total);
    EXPECT_EQ(Int(meta, "total_pages"), c.total_pages);
    ASSERT_TRUE(body.at("data").is_array()) << json::serialize(body);  // [] when nothing matches
    const auto& rows = body.at("data").as_array();
    EXPECT_EQ(static_cast<int64_t>(rows.size()), c.rows);
    for (const auto& r : rows) EXPECT_EQ(Str(r.as_object(), "puskesmas_id"), kCentreL);
  }

  // Newest referral date first; of one date, the newest created first.
  auto all = list("?per_page=100").at("data").as_array();
  ASSERT_EQ(all.size(), 25u);
  EXPECT_EQ(Str(all[0].as_object(), "referral_date"), "2024-05-05");
  // The referrals of 5 May are numbers 4, 9, 14, 19 and 24. They were created one after another,
  // so L-24 leads, L-4 closes that day at index 4, and L-0, the oldest of 1 May, comes last.
  EXPECT_EQ(Str(all[0].as_object(), "referral_number"), "L-24");
  EXPECT_EQ(Str(all[4].as_object(), "referral_number"), "L-4");
  EXPECT_EQ(Str(all[24].as_object(), "referral_number"), "L-0");

  // Unlike a bad page number or direction, a bad date is refused, whether it has the right form
  // with a month 13 or is no date at all.
  for (const char* bad : {"?date_from=2024-13-01", "?date_to=yesterday"}) {
    auto res = srv->Get(std::string("/api/v1/referrals") + bad, Auth(kCentreL));
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(Str(Body(res), "message"), "Format tanggal tidak valid (YYYY-MM-DD)");
  }
}

}  // namespace
