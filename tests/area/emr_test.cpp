// The medical record of a visit (save, patch, sign, reads), its vital signs,
// diagnoses and procedures over real HTTP against the whole server and
// PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/server/server.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::Data;
using testsupport::FailureBody;
using testsupport::NotFoundBody;
using testsupport::Shown;
using testsupport::StaffToken;

namespace {

namespace json = boost::json;

// Every token built by Auth carries this id as the caller. The save test looks for it in
// created_by and updated_by of the stored row.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
// The second centre and its poli exist so that tests can act as a different owner and check that
// centre A neither sees nor changes its rows.
constexpr const char* kCentreB = "3e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
constexpr const char* kPoliB = "4f2a3b4c-5d6e-4f70-8b8c-0d1e2f3a4b5c";
// A well-formed UUID that no test here inserts. It passes the id format check and reaches the
// lookup, so it draws the not-found answer, while an id such as "abc" is refused earlier as
// invalid.
constexpr const char* kMissing = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
constexpr const char* kDoctor = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";   // a staff member of centre A
constexpr const char* kDoctorB = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";  // one of centre B

// Tests drive the running server through the HTTP helpers below and read the table rows directly
// only where the answer leaves something out. The server and database are shared by the whole
// suite, so each test makes its own visits and its counts are limited to them. The centre inside
// the token decides which rows a request can reach, which is why each helper takes a centre and
// defaults to A.
class EMRTest : public testsupport::ClinicalTest {
 protected:
  // Runs once for the suite, before the first test. The order matters: the server comes up with
  // centre B, then the clinic of B is seeded, then the staff rows that name both centres are
  // inserted.
  static void SetUpTestSuite() {
    StartServer({{kCentreB, "EB", "Puskesmas EB", "Non Rawat Inap"}});
    SeedClinic(kCentreB, kPoliB, "Poli Umum EB");
    // The parameters are the two ids first and the two centres after them, so the rows pair $1
    // with $3 (doctor of A) and $2 with $4 (doctor of B). Reordering the list would put the
    // doctors in the wrong centres.
    Exec(
        "INSERT INTO users (id, puskesmas_id, username, email, password_hash, full_name) VALUES "
        "($1, $3, 'dokter.emr', 'dokter.emr@example.org', 'x', 'Dokter Rekam'), "
        "($2, $4, 'dokter.emr.b', 'dokter.emr.b@example.org', 'x', 'Dokter EB')",
        {kDoctor, kDoctorB, kCentreA, kCentreB});
  }

  // Gives the header list for one request, with a fresh token signed from the running server's
  // configuration, so it can only be called once srv is up. The patients and visits codes are
  // there for registering; the two medical_records codes are for the routes under test. There is
  // no delete code, and the deletes still work.
  static std::vector<std::string> Auth(const char* centre) {
    return {Bearer(StaffToken(
        srv->Config(),
        std::vector<std::string>{"patients:write", "visits:write", "medical_records:read", "medical_records:write"},
        kUser, centre))};
  }
  // A new visit of a new patient of the centre.
  static std::string Visit(const char* centre) {
    // Converting to std::string compares the text of the ids; comparing two const char* would
    // compare addresses. Anything other than centre A is given centre B's poli, so a third centre
    // would need its own branch.
    const char* poli = std::string(centre) == kCentreA ? kUmum : kPoliB;
    // The patient is registered first because the visit needs the patient's id. Nothing is reused
    // between calls, so a record saved on one visit cannot disturb a test that works on another.
    return RegisterVisit(Auth(centre), RegisterPatient(Auth(centre), "Sari Rekam", "Jl. Melati 3"), poli);
  }
  // The path is relative to the emr group and must start with a slash. Leaving out the last
  // argument acts as centre A; passing kCentreB sends the same request as the other owner.
  static testsupport::HttpResponse Post(const std::string& path, const std::string& body,
                                        const char* centre = kCentreA) {
    return srv->Post("/api/v1/emr" + path, body, Auth(centre));
  }
  static testsupport::HttpResponse Put(const std::string& path, const std::string& body,
                                       const char* centre = kCentreA) {
    return srv->Put("/api/v1/emr" + path, body, Auth(centre));
  }
  static testsupport::HttpResponse Get(const std::string& path, const char* centre = kCentreA) {
    return srv->Get("/api/v1/emr" + path, Auth(centre));
  }
  static testsupport::HttpResponse Delete(const std::string& path, const char* centre = kCentreA) {
    return srv->Delete("/api/v1/emr" + path, Auth(centre));
  }
  // Saves the visit's record and gives the answer's data.
  static json::object Save(const std::string& visit, const std::string& keys = "") {
    // The extra keys are pasted straight after the visit id, so they must start with a comma:
    // passing ,"status":"completed" gives {"visit_id":"...","status":"completed"}, and the empty
    // default gives an object with the visit alone. The helper has no centre argument and so saves
    // as centre A.
    auto res = Post("/medical-records", R"({"visit_id":")" + visit + "\"" + keys + "}");
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns an object. After a failure the helper still goes on to read the body.
    EXPECT_EQ(res.status, 200) << res.body;
    return Data(res);
  }
};

// Three saves go to one visit. Together they show that a save replaces the texts as a whole, keeps
// the status when none is sent, and reuses the same row instead of adding another.
TEST_F(EMRTest, FirstSaveCreatesLaterSavesReplace) {
  const std::string visit = Visit(kCentreA);
  auto res = Post("/medical-records", R"({"visit_id":")" + visit + R"(","subjective":"Demam 3 hari","plan":"PCT"})");
  // ASSERT stops the test here on a wrong status, since the lines below parse the body and would
  // otherwise fail on an error answer of another shape.
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Shown(json::parse(res.body).as_object(), "message"), "Medical record saved");
  auto first = Data(res);
  EXPECT_EQ(Shown(first, "status"), "draft");
  // Shown yields the text "<absent>" for a key the object does not have, so this checks that an
  // unsigned record leaves signed_at out.
  EXPECT_EQ(Shown(first, "signed_at"), "<absent>");
  EXPECT_EQ(Shown(first, "visit_id"), visit);
  EXPECT_EQ(Shown(first.at("visit").as_object(), "id"), visit);
  EXPECT_EQ(Shown(first.at("visit").as_object().at("patient").as_object(), "full_name"), "Sari Rekam");
  // No lists yet: their keys are left out; answer keeps to the documented keys.
  for (const char* key : {"diagnoses", "vital_signs", "prescriptions", "created_by", "updated_by", "signed_by"})
    EXPECT_FALSE(first.contains(key)) << key;

  // The plan stored by the first save is deliberately not sent, so the check below can tell a
  // replacement from a merge.
  auto second = Save(visit, R"(,"subjective":"Demam 4 hari","status":"completed")");
  EXPECT_EQ(Shown(second, "id"), Shown(first, "id"));
  EXPECT_EQ(Shown(second, "subjective"), "Demam 4 hari");
  EXPECT_EQ(Shown(second, "plan"), "<absent>");  // an absent text is removed by a save
  EXPECT_EQ(Shown(second, "status"), "completed");
  auto third = Save(visit, R"(,"subjective":"x")");
  EXPECT_EQ(Shown(third, "status"), "completed");  // an absent status keeps the stored one
  // All three saves must have landed in the one row; a matching id in the answers alone would not
  // rule out a stray second row.
  EXPECT_EQ(Count("SELECT count(*) FROM medical_records WHERE visit_id = $1::uuid", visit), 1);
  // The user columns are checked in the table because the answer leaves created_by and updated_by
  // out, as the loop above requires. The visit is bound as $1 while the user id is a constant of
  // this file joined into the text.
  EXPECT_EQ(Count("SELECT count(*) FROM medical_records WHERE visit_id = $1::uuid AND created_by = '" +
                      std::string(kUser) + "' AND updated_by = '" + kUser + "'",
                  visit),
            1);

  // A first save may name its status.
  EXPECT_EQ(Shown(Save(Visit(kCentreA), R"(,"status":"completed")"), "status"), "completed");

  // Both reads answer the same record.
  auto by_visit = Get("/medical-records?visit_id=" + visit);
  ASSERT_EQ(by_visit.status, 200) << by_visit.body;
  EXPECT_EQ(Shown(json::parse(by_visit.body).as_object(), "message"), "Medical record retrieved");
  EXPECT_EQ(Shown(Data(by_visit), "id"), Shown(first, "id"));
  // The expected "x" comes from the third save, so the read by id must give the latest state and
  // not the one in which the id was first handed out.
  auto by_id = Get("/medical-records/" + Shown(first, "id"));
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  EXPECT_EQ(Shown(Data(by_id), "subjective"), "x");
}

// What a save (POST, replace) and a patch (PUT) each make of an absent, a
// null and an empty key.
TEST_F(EMRTest, AbsentNullAndEmptyKeysOfSaveAndPatch) {
  // The keys take two forms. For a save they are a tail starting with a comma, which Save adds
  // after the visit id; for a patch they are a complete JSON object, because the record is named
  // by the path.
  struct Case {
    const char* name;
    bool patch;
    std::string keys;
    std::string plan;    // the answer's plan afterwards
    std::string doctor;  // the answer's doctor_id afterwards
  };
  // The starting state of each case: both plan and doctor_id are filled, so that a removed value,
  // a kept value and a replaced value all look different afterwards.
  const std::string stored = R"(,"plan":"Kontrol","doctor_id":")" + std::string(kDoctor) + "\"";
  // For a save, absent and null both remove the stored value. For a patch, both leave it alone, so
  // "Kontrol" survives {"plan":null}. An empty plan is a value of its own in both: it is stored as
  // "" and does not count as absent.
  const std::vector<Case> cases = {
      {"save without the keys", false, R"(,"subjective":"s")", "<absent>", "<absent>"},
      {"save with null", false, R"(,"plan":null,"doctor_id":null)", "<absent>", "<absent>"},
      {"save with empty plan", false, R"(,"plan":"")", "", "<absent>"},
      {"save with new values", false, R"(,"plan":"Rujuk","doctor_id":")" + std::string(kDoctor) + "\"", "Rujuk",
       kDoctor},
      {"patch without the keys", true, R"({"subjective":"s"})", "Kontrol", kDoctor},
      {"patch with null", true, R"({"plan":null,"doctor_id":null})", "Kontrol", kDoctor},
      {"patch with empty plan", true, R"({"plan":""})", "", kDoctor},
      {"patch with a new plan", true, R"({"plan":"Rujuk"})", "Rujuk", kDoctor},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new visit per case, so that what one case leaves behind cannot become the starting state
    // of the next.
    const std::string visit = Visit(kCentreA);
    const std::string id = Shown(Save(visit, stored), "id");
    json::object after;
    if (tc.patch) {
      auto res = Put("/medical-records/" + id, tc.keys);
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(Shown(json::parse(res.body).as_object(), "message"), "Medical record updated");
      after = Data(res);
    } else {
      // Saving again on the same visit replaces the record made above, so its id is still valid
      // for the read at the end of the loop.
      after = Save(visit, tc.keys);
    }
    EXPECT_EQ(Shown(after, "plan"), tc.plan);
    EXPECT_EQ(Shown(after, "doctor_id"), tc.doctor);
    // The stored record says the same as the answer.
    EXPECT_EQ(Shown(Data(Get("/medical-records/" + id)), "plan"), tc.plan);
  }

  // A patch of the status alone changes the status and updated_by only.
  const std::string visit = Visit(kCentreA);
  // Two texts are stored before the patch so that the checks after it can show that neither was
  // cleared by a request naming only the status.
  auto before = Save(visit, R"(,"plan":"P","subjective":"S")");
  auto res = Put("/medical-records/" + Shown(before, "id"), R"({"status":"completed"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto after = Data(res);
  EXPECT_EQ(Shown(after, "status"), "completed");
  EXPECT_EQ(Shown(after, "plan"), "P");
  EXPECT_EQ(Shown(after, "subjective"), "S");
}

// Three kinds of refusal are told apart: a readable body with a bad value gives 422 and names the
// field, an unreadable body or id gives a plain failure message, and a well-formed id without a
// row gives the not-found answer.
TEST_F(EMRTest, RefusedRequests) {
  const std::string visit = Visit(kCentreA);
  const std::string id = Shown(Save(visit), "id");
  struct Case {
    const char* name;
    // Chooses the route: true patches the record saved above, false posts a save whose body must
    // carry its own visit_id.
    bool put;
    std::string body;
    const char* field;
  };
  // An empty string is not treated like a missing key here. Leaving out doctor_id or status is
  // allowed on both routes, but sending either as "" is refused on both.
  const std::vector<Case> cases = {
      {"no visit", false, R"({"plan":"x"})", "visit_id"},
      {"visit not a uuid", false, R"({"visit_id":"abc"})", "visit_id"},
      {"empty doctor", false, R"({"visit_id":")" + visit + R"(","doctor_id":""})", "doctor_id"},
      {"empty status", false, R"({"visit_id":")" + visit + R"(","status":""})", "status"},
      {"unknown status", false, R"({"visit_id":")" + visit + R"(","status":"final"})", "status"},
      {"patch empty doctor", true, R"({"doctor_id":""})", "doctor_id"},
      {"patch empty status", true, R"({"status":""})", "status"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = tc.put ? Put("/medical-records/" + id, tc.body) : Post("/medical-records", tc.body);
    EXPECT_EQ(res.status, 422) << res.body;
    auto body = json::parse(res.body).as_object();
    EXPECT_EQ(Shown(body, "message"), "Validation failed");
    // Only the first entry of errors is compared, so each body should break one rule only; with
    // two faults the result would depend on the order of the checks.
    EXPECT_EQ(Shown(body.at("errors").as_array().at(0).as_object(), "field"), tc.field);
  }
  EXPECT_EQ(Data(Get("/medical-records/" + id)).at("status"), "draft");  // nothing changed

  EXPECT_EQ(Post("/medical-records", "{").body, FailureBody("Invalid request body"));
  EXPECT_EQ(Get("/medical-records").body, FailureBody("visit_id is required"));
  EXPECT_EQ(Get("/medical-records?visit_id=").body, FailureBody("visit_id is required"));
  EXPECT_EQ(Get("/medical-records?visit_id=abc").body, FailureBody("Invalid visit ID"));
  EXPECT_EQ(Get("/medical-records/abc").body, FailureBody("Invalid medical record ID"));
  // Both the id and the body are bad, and the answer speaks of the id. This fixes the order: the
  // path is checked before the body is read.
  EXPECT_EQ(Put("/medical-records/abc", "{").body, FailureBody("Invalid medical record ID"));
  EXPECT_EQ(Post("/medical-records/abc/sign", "").body, FailureBody("Invalid medical record ID"));

  // A visit without a record, a visit or record that does not exist.
  EXPECT_EQ(Get("/medical-records?visit_id=" + Visit(kCentreA)).body, NotFoundBody("Medical record"));
  EXPECT_EQ(Get(std::string("/medical-records/") + kMissing).body, NotFoundBody("Medical record"));
  // An empty object is an acceptable patch, so the missing record is the only thing left to
  // refuse.
  EXPECT_EQ(Put(std::string("/medical-records/") + kMissing, "{}").body, NotFoundBody("Medical record"));
  EXPECT_EQ(Post(std::string("/medical-records/") + kMissing + "/sign", "").body, NotFoundBody("Medical record"));
  // The save looks up the visit, so the answer names the visit and not the medical record.
  EXPECT_EQ(Post("/medical-records", R"({"visit_id":")" + std::string(kMissing) + "\"}").body, NotFoundBody("Visit"));
}

// Signing depends on the status and not on signed_at: a draft that still has an old signature time
// can be signed again, while a record with status "signed" and no signature time is refused.
TEST_F(EMRTest, SigningOnceAndAgainAfterMovingBack) {
  const std::string id = Shown(Save(Visit(kCentreA)), "id");
  auto sign = Post("/medical-records/" + id + "/sign", "");
  ASSERT_EQ(sign.status, 200) << sign.body;
  // The whole body is compared, including the closing newline. It carries no data, which is why
  // the signed state is fetched with a separate read below.
  EXPECT_EQ(sign.body, "{\"success\":true,\"message\":\"Medical record signed\"}\n");
  auto again = Post("/medical-records/" + id + "/sign", "");
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(Shown(json::parse(again.body).as_object(), "message"), "Medical record already signed");
  auto signed_rec = Data(Get("/medical-records/" + id));
  EXPECT_EQ(Shown(signed_rec, "status"), "signed");
  // Kept so that the move back to draft can be checked against the exact time of this signing.
  const std::string first_signed_at = Shown(signed_rec, "signed_at");
  EXPECT_NE(first_signed_at, "<absent>");

  // Back to draft: the signature stays until the next signing overwrites it.
  auto draft = Put("/medical-records/" + id, R"({"status":"draft"})");
  ASSERT_EQ(draft.status, 200) << draft.body;
  EXPECT_EQ(Shown(Data(draft), "signed_at"), first_signed_at);
  // The stored time is set far into the past directly in the table. Without this, two signings
  // close together could give equal times and the test could not tell an overwritten signature
  // from an untouched one.
  Exec("UPDATE medical_records SET signed_at = '2020-01-01T00:00:00Z' WHERE id = $1", {id});
  ASSERT_EQ(Post("/medical-records/" + id + "/sign", "").status, 200);
  auto resigned = Data(Get("/medical-records/" + id));
  EXPECT_EQ(Shown(resigned, "status"), "signed");
  EXPECT_NE(Shown(resigned, "signed_at"), "2020-01-01T00:00:00Z");
  EXPECT_NE(Shown(resigned, "signed_at"), "<absent>");

  // A record saved as "signed" without a signature counts as signed.
  const std::string saved_signed = Shown(Save(Visit(kCentreA), R"(,"status":"signed")"), "id");
  EXPECT_EQ(Post("/medical-records/" + saved_signed + "/sign", "").status, 422);

  // Of many simultaneous signs exactly one succeeds.
  const std::string raced = Shown(Save(Visit(kCentreA)), "id");
  // The vector gets its full size before the threads start, so each thread writes its own element
  // and no lock is needed. The index is captured by value because the loop changes it while the
  // threads run.
  std::vector<long> statuses(10);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i)
    threads.emplace_back([&, i] { statuses[i] = Post("/medical-records/" + raced + "/sign", "").status; });
  // Each thread must be joined before the statuses are read; reading earlier would be a data race,
  // and destroying a joinable thread ends the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  // One success and nine refusals account for all ten requests, so no request may end in another
  // status, such as a server error caused by the race.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 422), 9);
}

// Twenty clients save a visit that has no record yet, so several may find none at the same moment.
// Each of them must still succeed, and all must end up on the same record.
TEST_F(EMRTest, ConcurrentFirstSavesLeaveOneRecord) {
  const std::string visit = Visit(kCentreA);
  constexpr int kSaves = 20;
  std::vector<testsupport::HttpResponse> results(kSaves);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSaves; ++i)
    threads.emplace_back([&, i] {
      // Each thread sends a different text, such as "s3" for i = 3, and stores its answer in its
      // own slot. The checks wait until after the joins, because an ASSERT inside a thread would
      // only leave that thread's function.
      results[static_cast<size_t>(i)] =
          Post("/medical-records", R"({"visit_id":")" + visit + R"(","subjective":"s)" + std::to_string(i) + "\"}");
    });
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& r : results) {
    ASSERT_EQ(r.status, 200) << r.body;
    ids.insert(Shown(Data(r), "id"));
  }
  // One distinct id means that all twenty answers name the same record. The count below adds that
  // the table holds no further row for the visit.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM medical_records WHERE visit_id = $1::uuid", visit), 1);
}

// Unlike the medical record, each accepted post adds a new row to the visit, so the test keeps a
// running total of rows for the list check near the end.
TEST_F(EMRTest, VitalSignsWithTheirIndex) {
  const std::string visit = Visit(kCentreA);
  auto first = Post("/vital-signs", R"({"visit_id":")" + visit + R"(","height":170,"weight":65,"pain_scale":0})");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(Shown(json::parse(first.body).as_object(), "message"), "Vital signs recorded");
  auto d = Data(first);
  // The index is the weight divided by the square of the height in metres: 65 / (1.70 * 1.70) = 65
  // / 2.89, about 22.49. It is compared as an exact double, without rounding or tolerance.
  EXPECT_EQ(d.at("bmi").as_double(), 22.49134948096886);
  // Zero is a real measurement and must come back as 0; treating it as "not given" would drop the
  // key.
  EXPECT_EQ(d.at("pain_scale").as_int64(), 0);
  EXPECT_FALSE(d.contains("recorded_by"));
  auto second = Post("/vital-signs", R"({"visit_id":")" + visit + R"(","height":160,"weight":50})");
  ASSERT_EQ(second.status, 201) << second.body;
  // On paper 50 / 2.56 is exactly 19.53125, but 1.6 * 1.6 in doubles comes out slightly above
  // 2.56, which gives this value. Rewriting the formula, for example as 500000 / 25600, would
  // yield 19.53125 and fail, so the order of the operations is part of what is fixed here.
  EXPECT_EQ(Data(second).at("bmi").as_double(), 19.531249999999996);
  // The raw text is searched as well, because parsing hides the notation: 1.9531249999999996E1
  // would read as the same double but is not the form expected in the body.
  EXPECT_NE(second.body.find("\"bmi\":19.531249999999996"), std::string::npos) << second.body;

  // Only the visit: the row has no measurements; a bmi sent is ignored.
  auto bare = Post("/vital-signs", R"({"visit_id":")" + visit + R"(","height":170,"bmi":99})");
  ASSERT_EQ(bare.status, 201) << bare.body;
  // Only the height was sent, and without a weight there is nothing to compute the index from.
  EXPECT_FALSE(Data(bare).contains("bmi"));
  auto only = Data(Post("/vital-signs", R"({"visit_id":")" + visit + "\"}"));
  std::set<std::string> keys;
  for (const auto& kv : only) keys.insert(std::string(kv.key()));
  // The exact set of keys is compared, so measurements that were not taken must be left out and
  // not sent as null.
  EXPECT_EQ(keys, (std::set<std::string>{"id", "visit_id", "recorded_at"}));

  struct Bound {
    const char* body;
    long status;
  };
  // The temperature limits are inclusive: 30 and 45 pass, 29.9 and 45.1 do not. Zero is judged as
  // a value, so it is refused for temperature and accepted for oxygen_saturation. The three rows
  // with 201 are really stored and count towards the total below.
  const std::vector<Bound> bounds = {
      {R"("temperature":29.9)", 422},    {R"("temperature":45.1)", 422},
      {R"("temperature":30)", 201},      {R"("temperature":45)", 201},
      {R"("temperature":0)", 422},       {R"("oxygen_saturation":0)", 201},
      {R"("pain_scale":11)", 422},       {R"("blood_pressure_systolic":59)", 422},
      {R"("respiratory_rate":61)", 422},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.body);
    EXPECT_EQ(Post("/vital-signs", R"({"visit_id":")" + visit + "\"," + b.body + "}").status, b.status);
  }

  // Listed newest first; also in the medical record's answer.
  auto list = Get("/vital-signs?visit_id=" + visit);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Shown(json::parse(list.body).as_object(), "message"), "Vital signs retrieved");
  auto rows = json::parse(list.body).at("data").as_array();
  // Four posts above plus the three accepted bounds make 7, so the refused ones stored nothing.
  // Adding an accepted row to the table of bounds changes this number and the one two lines down.
  ASSERT_EQ(rows.size(), 7u);
  // With the newest first, the first post of the test has to be last.
  EXPECT_EQ(Shown(rows.back().as_object(), "id"), Shown(d, "id"));
  // The medical record is created only here, after all the measurements, and still shows them:
  // they belong to it through the visit and not through a link to the record.
  EXPECT_EQ(Data(Get("/medical-records/" + Shown(Save(visit), "id"))).at("vital_signs").as_array().size(), 7u);

  // Nothing for a visit without rows, an unknown visit, another centre's visit.
  for (const std::string& other : {Visit(kCentreA), std::string(kMissing), Visit(kCentreB)}) {
    auto empty = Get("/vital-signs?visit_id=" + other);
    // The list does not say whether the visit is unknown, empty or of another centre; all three
    // give 200 and an empty array. Recording for an unknown visit, by contrast, is answered as not
    // found, as the end of the test shows.
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(json::parse(empty.body).at("data").as_array().size(), 0u);
  }
  EXPECT_EQ(Get("/vital-signs").body, FailureBody("visit_id is required"));
  EXPECT_EQ(Get("/vital-signs?visit_id=1").body, FailureBody("Invalid visit ID"));
  EXPECT_EQ(Post("/vital-signs", R"({"visit_id":")" + std::string(kMissing) + "\"}").body, NotFoundBody("Visit"));
}

// Diagnoses and procedures hang on the medical record and not on the visit, so a saved record is
// needed before either can be added.
TEST_F(EMRTest, DiagnosesAndProcedures) {
  const std::string visit = Visit(kCentreA);
  const std::string record = Shown(Save(visit), "id");
  // Like Save, this expects extra keys starting with a comma. It returns the whole answer, because
  // some calls below are meant to be refused.
  auto add = [&](const std::string& keys) {
    return Post("/diagnoses", R"({"medical_record_id":")" + record + "\"" + keys + "}");
  };
  auto secondary = add(R"(,"icd10_code":"J06.9","diagnosis_type":"secondary")");
  ASSERT_EQ(secondary.status, 201) << secondary.body;
  EXPECT_EQ(Shown(json::parse(secondary.body).as_object(), "message"), "Diagnosis added");
  auto primary = add(R"(,"icd10_code":"ZZZ99","description":"bukan kode")");  // no reference lookup
  ASSERT_EQ(primary.status, 201) << primary.body;
  // No type was sent, so "primary" is the default. An empty type, tried below, is refused and does
  // not fall back to it.
  EXPECT_EQ(Shown(Data(primary), "diagnosis_type"), "primary");
  ASSERT_EQ(add(R"(,"icd10_code":"A09","diagnosis_type":"differential")").status, 201);
  EXPECT_EQ(add(R"(,"icd10_code":"A09","diagnosis_type":"other")").status, 422);
  EXPECT_EQ(add(R"(,"icd10_code":"A09","diagnosis_type":"")").status, 422);
  // The code has eleven characters. Its length is checked even though its meaning is not: the
  // unknown "ZZZ99" was accepted above.
  EXPECT_EQ(add(R"(,"icd10_code":"12345678901")").status, 422);

  auto read = Data(Get("/medical-records/" + record));
  std::vector<std::string> types;
  for (const auto& dg : read.at("diagnoses").as_array()) types.push_back(Shown(dg.as_object(), "diagnosis_type"));
  // The rows were added as secondary, primary, differential, so an answer in the order of adding
  // would fail. The expected order is alphabetical by type.
  EXPECT_EQ(types, (std::vector<std::string>{"differential", "primary", "secondary"}));

  const std::string diagnosis = Shown(Data(secondary), "id");
  EXPECT_EQ(Delete("/diagnoses/" + diagnosis).status, 204);
  // Deleting twice is not silently accepted: once the row is gone the same request is answered as
  // not found.
  EXPECT_EQ(Delete("/diagnoses/" + diagnosis).body, NotFoundBody("Diagnosis"));
  EXPECT_EQ(Delete("/diagnoses/x").body, FailureBody("Invalid diagnosis ID"));

  // Procedures.
  auto proc = Post("/procedures", R"({"medical_record_id":")" + record + R"(","icd9cm_code":"89.03"})");
  ASSERT_EQ(proc.status, 201) << proc.body;
  EXPECT_EQ(Shown(json::parse(proc.body).as_object(), "message"), "Procedure added");
  ASSERT_EQ(Post("/procedures", R"({"medical_record_id":")" + record + R"(","icd9cm_code":"99.21"})").status, 201);
  EXPECT_EQ(Post("/procedures", R"({"medical_record_id":")" + record + R"(","icd9cm_code":"12345678901"})").status,
            422);
  auto procs = Get("/procedures?medical_record_id=" + record);
  ASSERT_EQ(procs.status, 200) << procs.body;
  EXPECT_EQ(Shown(json::parse(procs.body).as_object(), "message"), "Procedures retrieved");
  auto list = json::parse(procs.body).at("data").as_array();
  ASSERT_EQ(list.size(), 2u);
  // The code added first comes first in the list.
  EXPECT_EQ(Shown(list.at(0).as_object(), "icd9cm_code"), "89.03");
  EXPECT_EQ(Get("/procedures").body, FailureBody("medical_record_id is required"));
  EXPECT_EQ(Get("/procedures?medical_record_id=1").body, FailureBody("Invalid medical record ID"));
  // The text is searched because the empty list has to be written as [] and neither as null nor as
  // a missing key. A missing record is not an error for this list.
  EXPECT_EQ(Get(std::string("/procedures?medical_record_id=") + kMissing).body.find("\"data\":[]") != std::string::npos,
            true);
  const std::string procedure = Shown(Data(proc), "id");
  EXPECT_EQ(Delete("/procedures/" + procedure).status, 204);
  EXPECT_EQ(Delete("/procedures/" + procedure).body, NotFoundBody("Procedure"));
  EXPECT_EQ(Delete("/procedures/x").body, FailureBody("Invalid procedure ID"));
  EXPECT_EQ(Post("/diagnoses", R"({"medical_record_id":")" + std::string(kMissing) + R"(","icd10_code":"A09"})").body,
            NotFoundBody("Medical record"));
}

// Every route of the group answers another centre's records as missing and
// changes nothing.
TEST_F(EMRTest, AnotherCentresRecordsAreMissing) {
  const std::string visit = Visit(kCentreB);
  // Save would post as centre A and be refused for this visit, so the record is posted directly
  // with centre B's token.
  auto saved =
      srv->Post("/api/v1/emr/medical-records", R"({"visit_id":")" + visit + R"(","plan":"B"})", Auth(kCentreB));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string record = Shown(Data(saved), "id");
  auto dg = Post("/diagnoses", R"({"medical_record_id":")" + record + R"(","icd10_code":"A09"})", kCentreB);
  ASSERT_EQ(dg.status, 201) << dg.body;
  auto pr = Post("/procedures", R"({"medical_record_id":")" + record + R"(","icd9cm_code":"89.03"})", kCentreB);
  ASSERT_EQ(pr.status, 201) << pr.body;

  // From here the calls leave out the centre and so act as centre A, using ids that really exist
  // in centre B. The answers must equal those for ids that exist nowhere, so that a caller cannot
  // learn that the record is there.
  EXPECT_EQ(Get("/medical-records?visit_id=" + visit).body, NotFoundBody("Medical record"));
  EXPECT_EQ(Get("/medical-records/" + record).body, NotFoundBody("Medical record"));
  EXPECT_EQ(Put("/medical-records/" + record, R"({"plan":"A"})").body, NotFoundBody("Medical record"));
  EXPECT_EQ(Post("/medical-records/" + record + "/sign", "").body, NotFoundBody("Medical record"));
  // The save is stopped at the visit, before the existing record plays any part, so the answer
  // names the visit.
  EXPECT_EQ(Post("/medical-records", R"({"visit_id":")" + visit + R"(","plan":"A"})").body, NotFoundBody("Visit"));
  EXPECT_EQ(Post("/vital-signs", R"({"visit_id":")" + visit + "\"}").body, NotFoundBody("Visit"));
  EXPECT_EQ(Post("/diagnoses", R"({"medical_record_id":")" + record + R"(","icd10_code":"A09"})").body,
            NotFoundBody("Medical record"));
  EXPECT_EQ(Post("/procedures", R"({"medical_record_id":")" + record + R"(","icd9cm_code":"1"})").body,
            NotFoundBody("Medical record"));
  // The list hides the other centre's rows by being empty, while the routes that name a single row
  // answer not found.
  EXPECT_EQ(json::parse(Get("/procedures?medical_record_id=" + record).body).at("data").as_array().size(), 0u);
  EXPECT_EQ(Delete("/diagnoses/" + Shown(Data(dg), "id")).body, NotFoundBody("Diagnosis"));
  EXPECT_EQ(Delete("/procedures/" + Shown(Data(pr), "id")).body, NotFoundBody("Procedure"));

  // The owner's record is as it was.
  auto own = Get("/medical-records/" + record, kCentreB);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(Shown(Data(own), "plan"), "B");
  EXPECT_EQ(Shown(Data(own), "status"), "draft");
  // Exactly one diagnosis shows two things at once: centre A's attempt to add one stored nothing,
  // and its attempt to delete one removed nothing. The procedures count below does the same.
  EXPECT_EQ(Data(own).at("diagnoses").as_array().size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM procedures WHERE medical_record_id = $1::uuid", record), 1);
  // Only centre A tried to record vital signs for this visit, so any row here would come from the
  // refused request.
  EXPECT_EQ(Count("SELECT count(*) FROM vital_signs WHERE visit_id = $1::uuid", visit), 0);
}

TEST_F(EMRTest, PrescriptionsWithItems) {
  const std::string visit = Visit(kCentreA);
  const std::string record = Shown(Save(visit), "id");
  // The adjacent literals join into one "items" member without outer braces, to be placed after a
  // comma in the request. The three items fill different optional keys, and one has a fractional
  // quantity.
  const std::string items =
      R"("items":[{"medicine_name":"Paracetamol","medicine_strength":"500 mg","dosage":"1 tab","quantity":10,)"
      R"("frequency_text":"3x1","duration_days":3,"medicine_reference_id":"aaaaaaaa-0000-4000-8000-000000000001"},)"
      R"({"medicine_name":"Amoksisilin","dosage":"1 kaps","quantity":15.5},)"
      R"({"medicine_name":"CTM","dosage":"1 tab","quantity":5,"sig":"s 2 dd 1"}])";
  auto res = Post("/prescriptions", R"({"visit_id":")" + visit + R"(","medical_record_id":")" + record +
                                        R"(","valid_until":"2025-03-10","notes":"Habiskan",)" + items + "}");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(Shown(json::parse(res.body).as_object(), "message"), "Prescription created");
  auto rx = Data(res);
  EXPECT_EQ(Shown(rx, "status"), "draft");
  EXPECT_EQ(Shown(rx, "medical_record_id"), record);
  // The date was sent without a time and comes back as midnight UTC of that day.
  EXPECT_EQ(Shown(rx, "valid_until"), "2025-03-10T00:00:00Z");
  EXPECT_EQ(Shown(rx, "prescription_number").substr(0, 2), "RX");
  auto list = rx.at("items").as_array();
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> names;
  for (const auto& it : list) {
    EXPECT_EQ(Shown(it.as_object(), "prescription_id"), Shown(rx, "id"));
    // The position is not part of the answer; the order of the array stands for it. That is why
    // the numbering is checked in the table below.
    EXPECT_FALSE(it.as_object().contains("sort_order"));
    names.push_back(Shown(it.as_object(), "medicine_name"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Paracetamol", "Amoksisilin", "CTM"}));
  // Quantities may be fractional: an integer column or conversion would turn 15.5 into a whole
  // number.
  EXPECT_EQ(list.at(1).at("quantity").as_double(), 15.5);
  // Stored in the order of the request, 1 to n.
  EXPECT_EQ(Count("SELECT count(*) FROM prescription_items WHERE prescription_id = $1::uuid AND (sort_order, "
                  "medicine_name) IN ((1, 'Paracetamol'), (2, 'Amoksisilin'), (3, 'CTM'))",
                  Shown(rx, "id")),
            3);

  // By visit (oldest first) and in the medical record; the centre's list.
  const std::string one_item = R"("items":[{"medicine_name":"ORS","dosage":"1 sachet","quantity":4}])";
  // This prescription names no medical record. It still appears in the record's answer below,
  // which therefore collects prescriptions by visit.
  ASSERT_EQ(Post("/prescriptions", R"({"visit_id":")" + visit + "\"," + one_item + "}").status, 201);
  auto by_visit = Get("/prescriptions?visit_id=" + visit + "&status=issued");
  ASSERT_EQ(by_visit.status, 200) << by_visit.body;
  EXPECT_EQ(Shown(json::parse(by_visit.body).as_object(), "message"), "Prescriptions retrieved");
  auto rows = json::parse(by_visit.body).at("data").as_array();
  ASSERT_EQ(rows.size(), 2u);  // the status is ignored with a visit
  EXPECT_EQ(Shown(rows.at(0).as_object(), "id"), Shown(rx, "id"));
  EXPECT_EQ(Data(Get("/medical-records/" + record)).at("prescriptions").as_array().size(), 2u);
  // An unreadable date does not cause a refusal and does not empty the list. The check is "at
  // least 2" because other tests of the suite add prescriptions to the same centre.
  auto all = json::parse(Get("/prescriptions?date=not-a-date").body).at("data").as_array();
  EXPECT_GE(all.size(), 2u);
  // Without a visit the status does filter. New prescriptions start as "draft" and no test here
  // issues one, so nothing matches.
  EXPECT_EQ(json::parse(Get("/prescriptions?status=issued").body).at("data").as_array().size(), 0u);
  EXPECT_EQ(json::parse(Get("/prescriptions?status=draft&date=2000-01-01").body).at("data").as_array().size(), 0u);
  EXPECT_EQ(Get("/prescriptions?visit_id=x").body, FailureBody("Invalid visit ID"));

  // Refusals; none stores anything.
  const int64_t before = Count("SELECT count(*) FROM prescriptions WHERE visit_id = $1::uuid", visit);
  // A real record of the same centre but of another visit, so the mismatch with the visit is the
  // only possible ground for refusal.
  const std::string other_record = Shown(Save(Visit(kCentreA)), "id");
  struct Case {
    const char* name;
    std::string body;
    long status;
    const char* field;
  };
  // Opens the request object without closing it; each case supplies the rest, including the final
  // brace.
  const std::string v = R"({"visit_id":")" + visit + "\"";
  // The kind of fault decides the status. A wrong value in a readable body gives 422 with a field
  // name, while an item's unit_id that is not a UUID makes the whole body unreadable and gives 400
  // without a field.
  const std::vector<Case> cases = {
      {"no items", v + "}", 422, "items"},
      {"empty items", v + R"(,"items":[]})", 422, "items"},
      {"zero quantity", v + R"(,"items":[{"medicine_name":"A","dosage":"1","quantity":0}]})", 422, "quantity"},
      {"zero days", v + R"(,"items":[{"medicine_name":"A","dosage":"1","quantity":1,"duration_days":0}]})", 422,
       "duration_days"},
      {"empty record id", v + R"(,"medical_record_id":"",)" + one_item + "}", 422, "medical_record_id"},
      {"empty valid_until", v + R"(,"valid_until":"",)" + one_item + "}", 422, "valid_until"},
      {"record of another visit", v + R"(,"medical_record_id":")" + other_record + "\"," + one_item + "}", 422,
       "medical_record_id"},
      {"unknown record", v + R"(,"medical_record_id":")" + std::string(kMissing) + "\"," + one_item + "}", 422,
       "medical_record_id"},
      {"item uuid unreadable", v + R"(,"items":[{"medicine_name":"A","dosage":"1","quantity":1,"unit_id":"x"}]})", 400,
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Post("/prescriptions", tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.status == 422) {
      auto body = json::parse(r.body).as_object();
      EXPECT_EQ(Shown(body, "message"), "Validation failed");
      EXPECT_EQ(Shown(body.at("errors").as_array().at(0).as_object(), "field"), tc.field);
    } else {
      EXPECT_EQ(r.body, FailureBody("Invalid request body"));
    }
  }
  // The count is taken before and after all the refusals, so a prescription stored before its
  // items were found faulty would show up here.
  EXPECT_EQ(Count("SELECT count(*) FROM prescriptions WHERE visit_id = $1::uuid", visit), before);
  EXPECT_EQ(Post("/prescriptions", R"({"visit_id":")" + std::string(kMissing) + "\"," + one_item + "}").body,
            NotFoundBody("Visit"));
  const std::string visit_b = Visit(kCentreB);
  EXPECT_EQ(Post("/prescriptions", R"({"visit_id":")" + visit_b + "\"," + one_item + "}").body, NotFoundBody("Visit"));
  // Centre B has to own a real prescription, otherwise the empty list and the loop below would
  // pass without testing anything.
  ASSERT_EQ(Post("/prescriptions", R"({"visit_id":")" + visit_b + "\"," + one_item + "}", kCentreB).status, 201);
  EXPECT_EQ(json::parse(Get("/prescriptions?visit_id=" + visit_b).body).at("data").as_array().size(), 0u);
  // The parsed value is kept in a variable because the loop walks over a reference into it. Before
  // C++23, looping directly over json::parse(...).at("data").as_array() would destroy the parsed
  // value before the first step.
  const json::value centre_list = json::parse(Get("/prescriptions").body);
  for (const auto& p : centre_list.at("data").as_array()) EXPECT_NE(Shown(p.as_object(), "visit_id"), visit_b);
}

// Twenty equal requests for one visit run at the same time. All must succeed and each must get its
// own number, so a clash between numbers may neither be stored twice nor reach the caller as an
// error.
TEST_F(EMRTest, ConcurrentPrescriptionsGetDistinctNumbers) {
  const std::string visit = Visit(kCentreA);
  constexpr int kCount = 20;
  const std::string body =
      R"({"visit_id":")" + visit + R"(","items":[{"medicine_name":"ORS","dosage":"1 sachet","quantity":4}]})";
  std::vector<testsupport::HttpResponse> results(kCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i)
    threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = Post("/prescriptions", body); });
  for (auto& t : threads) t.join();
  std::set<std::string> numbers;
  for (const auto& r : results) {
    ASSERT_EQ(r.status, 201) << r.body;
    numbers.insert(Shown(Data(r), "prescription_number"));
  }
  // The set drops duplicates, so it reaches 20 only if no number was given out twice.
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kCount));
}

TEST_F(EMRTest, MedicalCertificates) {
  const std::string visit = Visit(kCentreA);
  // The keys shared by nearly all requests below, left without the closing brace. Each use adds a
  // comma, its own keys and the brace.
  const std::string base = R"({"visit_id":")" + visit + R"(","doctor_id":")" + std::string(kDoctor) + "\"";
  // The period from 3 to 5 March covers three days, yet the request says 7. The mismatch is
  // intended, to show that duration_days is not derived from the dates.
  auto sick = Post("/medical-certificates", base + R"(,"certificate_type":"sakit","certificate_number":"SKS/001",)"
                                                   R"("start_date":"2025-03-03","end_date":"2025-03-05",)"
                                                   R"("duration_days":7,"is_color_blind":false})");
  ASSERT_EQ(sick.status, 201) << sick.body;
  EXPECT_EQ(Shown(json::parse(sick.body).as_object(), "message"), "Medical certificate created");
  auto c = Data(sick);
  EXPECT_EQ(Shown(c, "puskesmas_id"), kCentreA);
  EXPECT_EQ(Shown(c, "certificate_number"), "SKS/001");
  EXPECT_EQ(Shown(c, "start_date"), "2025-03-03T00:00:00Z");
  EXPECT_EQ(c.at("duration_days").as_int64(), 7);  // as sent, whatever the dates say
  EXPECT_EQ(c.at("is_color_blind").as_bool(), false);
  // A false that was sent is kept, while a flag that was not sent is left out; the two must not be
  // merged into one default.
  EXPECT_FALSE(c.contains("has_disability"));
  EXPECT_FALSE(c.contains("created_by"));

  // A day-first date is dropped; a bare "sakit" certificate and a "sehat" one
  // with a period are accepted.
  auto healthy = Post("/medical-certificates", base + R"(,"certificate_type":"sehat","certificate_number":"SKH/1",)"
                                                      R"("health_status":"tidak_sehat","start_date":"03-03-2025",)"
                                                      R"("end_date":"2025-03-04","weight":60.5})");
  // The unreadable start_date does not make the request fail, and the readable end_date beside it
  // is still stored.
  ASSERT_EQ(healthy.status, 201) << healthy.body;
  EXPECT_FALSE(Data(healthy).contains("start_date"));
  EXPECT_EQ(Shown(Data(healthy), "end_date"), "2025-03-04T00:00:00Z");
  ASSERT_EQ(Post("/medical-certificates", base + R"(,"certificate_type":"sakit","certificate_number":"SKS/2"})").status,
            201);

  struct Case {
    const char* name;
    std::string body;
    const char* field;
  };
  // Each body breaks one rule. An empty assistant_id is refused although the key may be left out,
  // and "sakit" is accepted as a certificate type but not as a health status.
  const std::vector<Case> cases = {
      {"type outside the two", base + R"(,"certificate_type":"lain","certificate_number":"1"})", "certificate_type"},
      {"no number", base + R"(,"certificate_type":"sehat"})", "certificate_number"},
      {"no doctor", R"({"visit_id":")" + visit + R"(","certificate_type":"sehat","certificate_number":"1"})",
       "doctor_id"},
      {"empty assistant", base + R"(,"certificate_type":"sehat","certificate_number":"1","assistant_id":""})",
       "assistant_id"},
      {"health status sakit", base + R"(,"certificate_type":"sehat","certificate_number":"1","health_status":"sakit"})",
       "health_status"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Post("/medical-certificates", tc.body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(Shown(json::parse(r.body).at("errors").as_array().at(0).as_object(), "field"), tc.field);
  }
  // A number where text is expected is a fault of the body's shape, so it gives the plain failure
  // message and not a field error.
  EXPECT_EQ(Post("/medical-certificates", base + R"(,"certificate_type":"sehat","certificate_number":1})").body,
            FailureBody("Invalid request body"));

  // Newest first.
  auto list = Get("/medical-certificates?visit_id=" + visit);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Shown(json::parse(list.body).as_object(), "message"), "Medical certificates retrieved");
  auto rows = json::parse(list.body).at("data").as_array();
  // The accepted certificates are SKS/001, SKH/1 and SKS/2, in that order, so none of the refused
  // ones was stored.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Shown(rows.at(0).as_object(), "certificate_number"), "SKS/2");
  EXPECT_EQ(Shown(rows.at(2).as_object(), "certificate_number"), "SKS/001");
  EXPECT_EQ(Get("/medical-certificates").body, FailureBody("visit_id is required"));
  EXPECT_EQ(Get("/medical-certificates?visit_id=x").body, FailureBody("Invalid visit ID"));

  // Another centre: refused, not listed, not deleted.
  const std::string visit_b = Visit(kCentreB);
  // A complete and valid request for centre B, with a doctor of that centre. The same text is
  // refused for centre A and accepted for B right after, so only the caller's centre makes the
  // difference.
  const std::string base_b = R"({"visit_id":")" + visit_b + R"(","doctor_id":")" + std::string(kDoctorB) +
                             R"(","certificate_type":"sehat","certificate_number":"B1"})";
  EXPECT_EQ(Post("/medical-certificates", base_b).body, NotFoundBody("Visit"));
  auto other = Post("/medical-certificates", base_b, kCentreB);
  ASSERT_EQ(other.status, 201) << other.body;
  EXPECT_EQ(json::parse(Get("/medical-certificates?visit_id=" + visit_b).body).at("data").as_array().size(), 0u);
  EXPECT_EQ(Delete("/medical-certificates/" + Shown(Data(other), "id")).body, NotFoundBody("Medical certificate"));
  // The certificate is counted in the table after centre A's delete, since the not-found answer
  // alone would not prove that the row survived.
  EXPECT_EQ(Count("SELECT count(*) FROM medical_certificates WHERE visit_id = $1::uuid", visit_b), 1);

  const std::string id = Shown(c, "id");
  EXPECT_EQ(Delete("/medical-certificates/" + id).status, 204);
  EXPECT_EQ(Delete("/medical-certificates/" + id).body, NotFoundBody("Medical certificate"));
  EXPECT_EQ(Delete("/medical-certificates/x").body, FailureBody("Invalid medical certificate ID"));
}

// The group's rows with their codes, in registration order; the deletes
// demand write, and a caller with delete alone is refused.
TEST_F(EMRTest, RoutesAndTheirCodes) {
  std::vector<std::string> rows;
  // Reads the server's own route table and keeps the rows of this area, so routes added to other
  // areas do not affect the test.
  for (const auto& r : srv->Server().Routes())
    if (r.area == "emr") rows.push_back(r.method + " " + r.path + " " + r.code);
  // Both content and order are compared. A route that is added, moved or given another code has to
  // be changed here as well.
  const std::vector<std::string> want = {
      "GET /api/v1/emr/medical-records medical_records:read",
      "GET /api/v1/emr/medical-records/{id} medical_records:read",
      "POST /api/v1/emr/medical-records medical_records:write",
      "PUT /api/v1/emr/medical-records/{id} medical_records:write",
      "POST /api/v1/emr/medical-records/{id}/sign medical_records:write",
      "POST /api/v1/emr/vital-signs medical_records:write",
      "GET /api/v1/emr/vital-signs medical_records:read",
      "POST /api/v1/emr/diagnoses medical_records:write",
      "DELETE /api/v1/emr/diagnoses/{id} medical_records:write",
      "POST /api/v1/emr/prescriptions medical_records:write",
      "GET /api/v1/emr/prescriptions medical_records:read",
      "POST /api/v1/emr/procedures medical_records:write",
      "GET /api/v1/emr/procedures medical_records:read",
      "DELETE /api/v1/emr/procedures/{id} medical_records:write",
      "POST /api/v1/emr/medical-certificates medical_records:write",
      "GET /api/v1/emr/medical-certificates medical_records:read",
      "DELETE /api/v1/emr/medical-certificates/{id} medical_records:write",
  };
  EXPECT_EQ(rows, want);

  // A token of the right user and centre that holds only the delete code, which none of the routes
  // above asks for.
  const std::vector<std::string> delete_only = {
      Bearer(StaffToken(srv->Config(), std::vector<std::string>{"medical_records:delete"}, kUser, kCentreA))};
  // The id does not exist, yet the answer is 403: the permission is checked before the row is
  // looked up. The next line sends the same request with the write code and gets 404, which shows
  // that the code alone made the difference.
  EXPECT_EQ(srv->Delete(std::string("/api/v1/emr/procedures/") + kMissing, delete_only).status, 403);
  EXPECT_EQ(Delete(std::string("/procedures/") + kMissing).status, 404);
  // The sign path is known to the server but only for POST, so a GET is answered with 405 and not
  // with 404.
  EXPECT_EQ(srv->Get("/api/v1/emr/medical-records/" + std::string(kMissing) + "/sign", Auth(kCentreA)).status, 405);
}

}  // namespace
