// The special programmes over HTTP: the seeded types, a centre's activities
// with their filters and self-paging list, participants, and the centre
// scope of all of them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "support/api.hpp"
#include "support/suites.hpp"

namespace {

namespace json = boost::json;
using testsupport::DbExec;
using testsupport::DbText;
using testsupport::FailureBody;
using testsupport::NotFoundBody;

// Auth signs this id into the token, and the storing test reads it back as the activity's
// created_by.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
// The suite shares one server, and several tests write to this centre. A test on it should look
// for its own ids, or compare with a count taken earlier, rather than expect an empty table.
constexpr const char* kCentreA = "0a0a0a0a-0000-4000-8000-0000000000a1";
constexpr const char* kCentreB = "0b0b0b0b-0000-4000-8000-0000000000b1";
constexpr const char* kCentreL = "0c0c0c0c-0000-4000-8000-0000000000c1";  // the paging test's alone
constexpr const char* kCentreE = "0d0d0d0d-0000-4000-8000-0000000000d1";  // has no activity

// One server is started for the whole suite, so rows made by one test are still there for the
// next. Tests act through HTTP as a chosen centre, and go to the database directly where they need
// a state or a check that the HTTP answers do not give.
class ProgrammeTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() {
    StartServer({{kCentreA, "PK-A", "Puskesmas A"},
                 {kCentreB, "PK-B", "Puskesmas B"},
                 {kCentreL, "PK-L", "Puskesmas L"},
                 {kCentreE, "PK-E", "Puskesmas E"}});
  }

  // The token carries both permissions every time, so what differs between callers here is the
  // centre. A refusal for another centre's row is thus about the row, not about a missing right.
  static std::vector<std::string> Auth(const char* centre) {
    return testsupport::StaffHeaders(
        srv->Config(), std::vector<std::string>{"program_khusus:read", "program_khusus:write"}, kUser, centre);
  }
  static json::object Parse(const testsupport::HttpResponse& res) { return testsupport::Body(res); }
  // A read (prefix + what) by a caller of the centre and the answer it must get.
  struct Read {
    // Shown through SCOPED_TRACE when a check fails, so it should tell the cases apart.
    const char* name;
    // Appended to the prefix as it stands, so it is an id, or a broken one, that ends the path.
    std::string what;
    const char* centre;
    int status;
    // Compared with the whole answer as text, so key order and the closing newline count too.
    std::string body;
  };
  // Uses EXPECT, not ASSERT, so one wrong answer does not hide the cases after it.
  static void ExpectGets(const std::string& prefix, const std::vector<Read>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = srv->Get(prefix + c.what, Auth(c.centre));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
  }
  // Creates an activity; its id.
  static std::string Activity(const char* centre, const std::string& body) {
    auto res = srv->Post("/api/v1/program-khusus/activities", body, Auth(centre));
    // ASSERT_EQ would not compile in a function that returns a value. A wrong status is recorded
    // with the body, and the run goes on to read the id.
    EXPECT_EQ(res.status, 201) << res.body;
    return testsupport::Str(testsupport::Data(Parse(res)), "id");
  }
  // The query is added to the path unchanged and so must bring its own question mark. Pass meta to
  // get the paging numbers as well; with the default null pointer they are dropped.
  static json::array List(const char* centre, const std::string& query, json::object* meta = nullptr) {
    auto res = srv->Get("/api/v1/program-khusus/activities" + query, Auth(centre));
    EXPECT_EQ(res.status, 200) << res.body;
    auto body = Parse(res);
    if (meta) *meta = body.at("meta").as_object();
    return body.at("data").as_array();
  }
};

TEST_F(ProgrammeTest, TypesAreTheActiveSeedRowsInOrder) {
  // With sort_order 0 this inactive row would come first if it were listed: the size would be 11
  // and types[0] would be OLD. Any other sort_order would leave the check of the first row weaker.
  DbExec(*srv, "INSERT INTO program_khusus_types (code, name, sort_order, is_active) VALUES ('OLD', 'Lama', 0, false)");
  auto res = srv->Get("/api/v1/program-khusus/types", Auth(kCentreA));
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = Parse(res);
  EXPECT_EQ(testsupport::Str(body, "message"), "Program types retrieved");
  const auto& types = body.at("data").as_array();
  // Fatal, because the lines below index up to types[4].
  ASSERT_EQ(types.size(), 10u);
  EXPECT_EQ(types[0], json::parse(R"({"code":"TB","name":"Tuberkulosis","description":)"
                                  R"("Penemuan, pengobatan dan pemantauan kasus tuberkulosis","sort_order":1})"));
  // A type without a description answers without the key.
  EXPECT_EQ(types[4], json::parse(R"({"code":"MALARIA","name":"Malaria","sort_order":5})"));
  // Strictly less, so two types sharing a sort_order fail as well as two in the wrong order.
  for (size_t i = 1; i < types.size(); ++i)
    EXPECT_LT(types[i - 1].at("sort_order").as_int64(), types[i].at("sort_order").as_int64());
}

TEST_F(ProgrammeTest, CreateActivityRefusals) {
  // The raw strings need the delimiter j because the text holds a bracket followed by a quote,
  // which would end a plain raw string. The newline stands in an ordinary literal, since a raw one
  // would keep the backslash and the n.
  const std::string bad_day =
      R"j({"success":false,"message":"Format tanggal tidak valid (YYYY-MM-DD)","errors":[{"code":"VALIDATION_ERROR",)j"
      R"j("message":"Format tanggal tidak valid (YYYY-MM-DD)"}]})j"
      "\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
    // Holds two kinds of text: for a 422 the complete body, for a 400 just the message, which the
    // loop wraps with FailureBody.
    std::string message;
  };
  // A number where the type code should be a string is answered like broken JSON, and an empty
  // date like a missing one. Only a date that is present but malformed or impossible, such as 30
  // February 2024, gets the 422.
  const Case cases[] = {
      {"empty body", "", 400, "Invalid JSON"},
      {"not JSON", "{", 400, "Invalid JSON"},
      {"type of wrong kind", R"({"program_type_code":5,"activity_date":"2024-02-05"})", 400, "Invalid JSON"},
      {"no type", R"({"activity_date":"2024-02-05"})", 400, "program_type_code and activity_date required"},
      {"empty date", R"({"program_type_code":"TB","activity_date":""})", 400,
       "program_type_code and activity_date required"},
      {"one-digit month and day", R"({"program_type_code":"TB","activity_date":"2024-2-5"})", 422, bad_day},
      {"no such day", R"({"program_type_code":"TB","activity_date":"2024-02-30"})", 422, bad_day},
  };
  // Other tests store activities in the same table, so the check is against this count and not
  // against zero.
  const std::string before = DbText(*srv, "SELECT COUNT(*) FROM program_khusus_activities");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = srv->Post("/api/v1/program-khusus/activities", c.body, Auth(kCentreA));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 422) {
      EXPECT_EQ(res.body, c.message);
    } else {
      EXPECT_EQ(res.body, FailureBody(c.message));
    }
  }
  // Counts the rows of every centre, so a refused request that stored its row under a different
  // centre would show too.
  EXPECT_EQ(DbText(*srv, "SELECT COUNT(*) FROM program_khusus_activities"), before);
}

TEST_F(ProgrammeTest, ActivityIsStoredAsSentAndReadOnlyByItsCentre) {
  // The type code XYZ must come back unchanged. The location is sent empty and the notes are not
  // sent at all, so that the read below can tell the two apart.
  auto res = srv->Post("/api/v1/program-khusus/activities",
                       R"({"program_type_code":"XYZ","activity_date":"2024-02-05","location":""})", Auth(kCentreA));
  ASSERT_EQ(res.status, 201) << res.body;
  auto body = Parse(res);
  EXPECT_EQ(testsupport::Str(body, "message"), "Activity created");
  const std::string id = testsupport::Str(testsupport::Data(body), "id");
  // The create answer holds the id alone; the other fields have to be fetched with the GET below.
  EXPECT_EQ(testsupport::Data(body).size(), 1u);
  // The request body names no user, so created_by can only match if it was taken from the token.
  EXPECT_EQ(DbText(*srv, "SELECT created_by::text FROM program_khusus_activities WHERE id = $1", {id}), kUser);

  // The answer is compared as parsed JSON, where the order of the keys does not matter but an
  // additional key, such as notes, would make the objects differ.
  res = srv->Get("/api/v1/program-khusus/activities/" + id, Auth(kCentreA));
  ASSERT_EQ(res.status, 200) << res.body;
  // An empty location is kept; absent notes leave the key out.
  EXPECT_EQ(json::parse(res.body).at("data"),
            json::parse(R"({"id":")" + id + R"(","puskesmas_id":")" + kCentreA +
                        R"(","program_type_code":"XYZ","activity_date":"2024-02-05","location":""})"));

  // The same answer serves an activity of another centre and an id that does not exist, so a
  // caller cannot learn from it that the other centre's activity is there.
  const std::string missing = NotFoundBody("Activity");
  ExpectGets("/api/v1/program-khusus/activities/",
             {
                 {"another centre's", id, kCentreB, 404, missing},
                 {"unknown", "6d1e0c52-3c1e-4b7a-9d57-0e5b7c8f1a23", kCentreA, 404, missing},
                 {"not a UUID", "abc", kCentreA, 400, FailureBody("Invalid ID")},
             });
}

TEST_F(ProgrammeTest, ListPagesByItselfNewestDayFirst) {
  // The day is i % 28 + 1: i = 0 and i = 28 both give 1 March, and the last, i = 44, gives 17
  // March. Days 1 to 17 therefore have two activities and days 18 to 28 one, 34 + 11 = 45 in all.
  for (int i = 0; i < 45; ++i) {
    // Ten characters of date and the terminating zero.
    char day[11];
    std::snprintf(day, sizeof day, "2024-03-%02d", i % 28 + 1);
    // Every third activity is TB, from i = 0 to i = 42, which makes 15; the other 30 are HIV.
    Activity(kCentreL, std::string(R"({"program_type_code":")") + (i % 3 == 0 ? "TB" : "HIV") +
                           R"(","activity_date":")" + day + "\"}");
  }
  struct Case {
    const char* query;
    size_t items;
    // total counts all rows that pass the filter, while items above is what this one page holds:
    // page 3 of 45 rows has 5 items and still a total of 45.
    int64_t page, per_page, total, pages;
  };
  // Pages are rounded up: 45 rows at 20 a page make 3. A per_page above 100 is cut to 100; one
  // that is negative or no number becomes 20, and a page below 1 becomes 1. Both date bounds
  // include their day: 10 March matches i = 9 and i = 37. On 1 March i = 0 is TB but i = 28 is
  // HIV, so that filter finds one.
  const Case cases[] = {
      {"", 20, 1, 20, 45, 3},
      {"?page=3", 5, 3, 20, 45, 3},
      {"?per_page=500", 45, 1, 100, 45, 1},
      {"?page=0&per_page=abc", 20, 1, 20, 45, 3},
      {"?page=-3&per_page=-1", 20, 1, 20, 45, 3},
      {"?program_type=TB", 15, 1, 20, 15, 1},
      {"?date_from=2024-03-27", 2, 1, 20, 2, 1},
      {"?date_from=2024-03-10&date_to=2024-03-10", 2, 1, 20, 2, 1},
      {"?date_to=2024-03-01&program_type=TB", 1, 1, 20, 1, 1},
      {"?date_from=2024-13-01", 20, 1, 20, 45, 3},  // no such month: no bound
      {"?program_type=NONE", 0, 1, 20, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json::object meta;
    auto items = List(kCentreL, c.query, &meta);
    EXPECT_EQ(items.size(), c.items);
    // The whole meta object is compared, so a missing or additional key fails as well as a wrong
    // number.
    EXPECT_EQ(json::value(meta), json::parse("{\"page\":" + std::to_string(c.page) + ",\"per_page\":" +
                                             std::to_string(c.per_page) + ",\"total\":" + std::to_string(c.total) +
                                             ",\"total_pages\":" + std::to_string(c.pages) + "}"));
  }
  // All 45 rows fit on one page of 100, so the order can be checked from end to end, across what
  // would be page borders at the usual 20.
  auto all = List(kCentreL, "?per_page=100");
  // Equal neighbours are allowed because 17 of the days occur twice. Dates written year first with
  // fixed width sort as text just as they do as days.
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_GE(std::string(all[i - 1].at("activity_date").as_string()),
              std::string(all[i].at("activity_date").as_string()));
  // The count is present as the number 0 for an activity nobody joined, whereas a location that
  // was never sent leaves its key out.
  EXPECT_EQ(all[0].at("participant_count"), 0);
  EXPECT_FALSE(all[0].as_object().contains("location"));

  // Another centre sees none of them; a centre without activities gets [] and no page.
  json::object meta;
  // This needs a centre for which no test creates an activity; adding one for kCentreE elsewhere
  // in the suite would break it.
  EXPECT_TRUE(List(kCentreE, "", &meta).empty());
  EXPECT_EQ(meta.at("total_pages"), 0);
  EXPECT_EQ(meta.at("total"), 0);
}

TEST_F(ProgrammeTest, AddParticipantRefusals) {
  const std::string activity = Activity(kCentreA, R"({"program_type_code":"TB","activity_date":"2024-04-01"})");
  const std::string activity_b = Activity(kCentreB, R"({"program_type_code":"TB","activity_date":"2024-04-01"})");
  const std::string patient = testsupport::SeedPatient(*srv, kCentreA, "PK-R-1", "Rina Refusal");
  const std::string patient_b = testsupport::SeedPatient(*srv, kCentreB, "PK-R-2", "Budi Lain");
  const std::string visit_b = testsupport::SeedVisit(*srv, kCentreB, patient_b);
  // A well-formed UUID, so the request passes the format check and is refused for the row it does
  // not find.
  const std::string unknown = "6d1e0c52-3c1e-4b7a-9d57-0e5b7c8f1a23";

  struct Case {
    const char* name;
    // Goes into the path as it is, which lets the first case send something that is no UUID.
    std::string activity;
    std::string body;
    int status;
    std::string answer;
  };
  // The caller is centre A throughout, and each case has one thing wrong while the rest is valid.
  // The foreign activity, for instance, is sent with A's own patient, so the 404 must name the
  // activity. Keep new cases that way, or the answer would depend on which check runs first.
  const Case cases[] = {
      {"activity id not a UUID", "abc", R"({"patient_id":")" + patient + "\"}", 400,
       FailureBody("Invalid activity ID")},
      {"not JSON", activity, "[", 400, FailureBody("Invalid JSON")},
      {"patient id not a UUID", activity, R"({"patient_id":"p-1"})", 400, FailureBody("Invalid patient_id")},
      {"no patient id", activity, "{}", 400, FailureBody("Invalid patient_id")},
      {"visit id not a UUID", activity, R"({"patient_id":")" + patient + R"(","visit_id":"abc"})", 400,
       FailureBody("Invalid visit_id")},
      {"unknown activity", unknown, R"({"patient_id":")" + patient + "\"}", 404, NotFoundBody("Activity")},
      {"another centre's activity", activity_b, R"({"patient_id":")" + patient + "\"}", 404, NotFoundBody("Activity")},
      {"another centre's patient", activity, R"({"patient_id":")" + patient_b + "\"}", 404, NotFoundBody("Patient")},
      {"another centre's visit", activity, R"({"patient_id":")" + patient + R"(","visit_id":")" + visit_b + "\"}", 404,
       NotFoundBody("Visit")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = srv->Post("/api/v1/program-khusus/activities/" + c.activity + "/participants", c.body, Auth(kCentreA));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
  // None was stored, in either centre's activity.
  EXPECT_EQ(DbText(*srv, "SELECT COUNT(*) FROM program_khusus_participants WHERE activity_id IN ($1, $2)",
                   {activity, activity_b}),
            "0");
}

TEST_F(ProgrammeTest, ParticipantsListedByNameWithTheirDefaults) {
  const std::string activity = Activity(kCentreA, R"({"program_type_code":"TB","activity_date":"2024-05-01"})");
  // Zaki is added before Ani, so a list in order of insertion would differ from the expected one
  // by name.
  const std::string zaki = testsupport::SeedPatient(*srv, kCentreA, "PK-P-1", "Zaki");
  const std::string ani = testsupport::SeedPatient(*srv, kCentreA, "PK-P-2", "Ani");
  const std::string gone = testsupport::SeedPatient(*srv, kCentreA, "PK-P-3", "Gita");
  const std::string visit = testsupport::SeedVisit(*srv, kCentreA, zaki);
  const std::string path = "/api/v1/program-khusus/activities/" + activity + "/participants";

  // Posts one participant to the activity above, checks the answer and gives back the
  // participation's id, not the patient's.
  auto add = [&](const std::string& body) {
    auto res = srv->Post(path, body, Auth(kCentreA));
    EXPECT_EQ(res.status, 201) << res.body;
    auto b = testsupport::Body(res);
    EXPECT_EQ(testsupport::Str(b, "message"), "Participant added");
    return testsupport::Str(testsupport::Data(b), "id");
  };
  // Sets every optional field, to contrast with Ani's rows, where the status falls back to hadir
  // and the notes to an empty text.
  const std::string z =
      add(R"({"patient_id":")" + zaki + R"(","visit_id":")" + visit + R"(","status":"izin","notes":"x"})");
  // An empty visit_id counts as no visit instead of a malformed id; the query near the end
  // confirms that NULL was stored.
  const std::string a1 = add(R"({"patient_id":")" + ani + R"(","visit_id":"","notes":null})");
  const std::string a2 = add(R"({"patient_id":")" + ani + "\"}");  // the same patient twice
  add(R"({"patient_id":")" + gone + "\"}");
  // Marks the patient as deleted but leaves the participation row in place, which is why the list
  // and the count differ below.
  DbExec(*srv, "UPDATE patients SET deleted_at = NOW() WHERE id = $1", {gone});

  auto res = srv->Get(path, Auth(kCentreA));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(testsupport::Str(testsupport::Body(res), "message"), "Participants retrieved");
  // Declared as a value, not a reference, because the parsed document is a temporary that is gone
  // after this line.
  const auto list = json::parse(res.body).at("data").as_array();
  // Four were added and one belongs to the deleted patient. Fatal, since the next lines index the
  // list.
  ASSERT_EQ(list.size(), 3u);  // the deleted patient's participation is not listed
  EXPECT_EQ(list[0], json::parse(R"({"id":")" + a1 + R"(","patient_id":")" + ani +
                                 R"(","full_name":"Ani","mrn":"PK-P-2","status":"hadir","notes":""})"));
  // The two rows with the name Ani follow each other in the order they were added.
  EXPECT_EQ(list[1].at("id"), json::value(a2));
  EXPECT_EQ(list[2], json::parse(R"({"id":")" + z + R"(","patient_id":")" + zaki +
                                 R"(","full_name":"Zaki","mrn":"PK-P-1","status":"izin","notes":"x"})"));
  // ...but still counted.
  bool counted = false;
  for (const auto& item : List(kCentreA, "?date_from=2024-05-01&date_to=2024-05-01")) {
    // Other activities of centre A may fall on the same day, so the one made here is picked by its
    // id.
    if (item.at("id") != json::value(activity)) continue;
    counted = true;
    // Zaki once, Ani twice and the deleted Gita once.
    EXPECT_EQ(item.at("participant_count"), 4);
  }
  // Without this flag the loop would pass silently if the activity were not in the list at all.
  EXPECT_TRUE(counted);
  EXPECT_EQ(DbText(*srv, "SELECT visit_id IS NULL FROM program_khusus_participants WHERE id = $1", {a1}), "t");

  // An unknown activity and another centre's activity list nobody.
  for (const char* centre : {kCentreA, kCentreB}) {
    // Compares pointers, not text. That works because the loop takes its values from these same
    // constants; a centre id held in another string would not match.
    std::string id = centre == kCentreA ? "6d1e0c52-3c1e-4b7a-9d57-0e5b7c8f1a23" : activity;
    auto r = srv->Get("/api/v1/program-khusus/activities/" + id + "/participants", Auth(centre));
    // The participants path answers 200 with an empty list here, where reading the activity itself
    // gives 404.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body).at("data"), json::array());
  }
  EXPECT_EQ(srv->Get("/api/v1/program-khusus/activities/abc/participants", Auth(kCentreA)).body,
            FailureBody("Invalid ID"));
}

TEST_F(ProgrammeTest, ParticipantByVisitIsTheNewestOfTheCentre) {
  const std::string patient = testsupport::SeedPatient(*srv, kCentreA, "PK-V-1", "Vina");
  const std::string visit = testsupport::SeedVisit(*srv, kCentreA, patient);
  // A second visit of the same patient that gets no participation, so the lookup must go by visit
  // and not by patient.
  const std::string bare = testsupport::SeedVisit(*srv, kCentreA, patient);
  const std::string older = testsupport::SeedParticipant(*srv, kCentreA, patient, visit);
  const std::string newer = testsupport::SeedParticipant(*srv, kCentreA, patient, visit);
  // Puts a full day between the two rows, so which one is newest does not hang on two inserts made
  // moments apart.
  DbExec(*srv, "UPDATE program_khusus_participants SET created_at = NOW() - INTERVAL '1 day' WHERE id = $1", {older});

  auto res = srv->Get("/api/v1/program-khusus/participants/visit/" + visit, Auth(kCentreA));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"success":true,"message":"Participant retrieved","data":{"id":")" + newer +
                          R"(","patient_id":")" + patient + "\"}}\n");

  // The two 404s name different things: a visit outside the caller's centre is itself not found,
  // while for the centre's own visit it is the participant that is missing.
  ExpectGets("/api/v1/program-khusus/participants/visit/",
             {
                 {"another centre's visit", visit, kCentreB, 404, NotFoundBody("Visit")},
                 {"a visit without participation", bare, kCentreA, 404, NotFoundBody("Participant")},
                 {"not a UUID", "abc", kCentreA, 400, FailureBody("Invalid visit ID")},
             });
}

TEST_F(ProgrammeTest, WritesOfAnotherCentreLeaveTheRowsAlone) {
  const std::string activity =
      Activity(kCentreA, R"({"program_type_code":"TB","activity_date":"2024-06-01","notes":"A's"})");
  const std::string patient_b = testsupport::SeedPatient(*srv, kCentreB, "PK-T-1", "Tono");
  // The whole row as JSON text, so a change in any column shows, not just in those the API
  // returns.
  const std::string before =
      DbText(*srv, "SELECT row_to_json(a)::text FROM program_khusus_activities a WHERE id = $1", {activity});
  // The patient belongs to the calling centre, which leaves the foreign activity as the one reason
  // to refuse.
  auto res = srv->Post("/api/v1/program-khusus/activities/" + activity + "/participants",
                       R"({"patient_id":")" + patient_b + "\"}", Auth(kCentreB));
  EXPECT_EQ(res.status, 404) << res.body;
  EXPECT_EQ(DbText(*srv, "SELECT COUNT(*) FROM program_khusus_participants WHERE activity_id = $1", {activity}), "0");
  EXPECT_EQ(DbText(*srv, "SELECT row_to_json(a)::text FROM program_khusus_activities a WHERE id = $1", {activity}),
            before);
  // A centre's new activity is its own, whatever the body says.
  const std::string b = Activity(kCentreB, R"({"program_type_code":"TB","activity_date":"2024-06-01",)"
                                           R"("puskesmas_id":"0a0a0a0a-0000-4000-8000-0000000000a1"})");
  // The body asked for centre A and the token says B; the stored row must follow the token.
  EXPECT_EQ(DbText(*srv, "SELECT puskesmas_id::text FROM program_khusus_activities WHERE id = $1", {b}), kCentreB);
}

}  // namespace
