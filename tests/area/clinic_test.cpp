// Clinics and tariffs under /api/v1/master over real HTTP against the whole
// server and PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/time.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::Body;
using testsupport::Data;
using testsupport::HttpResponse;
using testsupport::Int;
using testsupport::StaffToken;
using testsupport::Str;

namespace {

// The second character of each centre id is what tells the two apart: SetUpTestSuite takes id[1]
// to build the centre's code, so these two give "T-a" and "T-b". A further centre in that loop
// needs a second character of its own.
constexpr const char* kCentreA = "0a0a0a0a-0000-4000-8000-00000000000a";
constexpr const char* kCentreB = "0b0b0b0b-0000-4000-8000-00000000000b";
// Every token in the document carries this same user, so when two calls are answered differently
// the cause is the centre or the permissions in the token, not who the user is.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
// A well-formed UUID that no test stores. It passes the path id check and reaches the lookup, so
// it brings out 404, where text such as "not-a-uuid" stops earlier at 400.
constexpr const char* kUnknownID = "99999999-9999-4999-8999-999999999999";

// Server and database are set up once for the whole suite, so rows made by one test are still
// there for the next. Tests on centre A therefore use codes of their own, and tests that need an
// empty or exactly counted list insert a centre of their own.
class ClinicTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() {
    // This has to come first: seeding needs the running server, and the tokens below are built
    // from that server's configuration.
    StartServer();
    for (const char* id : {kCentreA, kCentreB})
      testsupport::SeedCentre(*srv, id, std::string("T-") + id[1], std::string("Puskesmas ") + id);
    // Both tokens hold the "*" permission and differ in the centre alone, so a refusal that tokB
    // meets on a record of centre A comes from the centre and not from a lacking permission.
    tokA = StaffToken(srv->Config(), std::vector<std::string>{"*"}, kUser, kCentreA);
    tokB = StaffToken(srv->Config(), std::vector<std::string>{"*"}, kUser, kCentreB);
  }

  // A default argument is evaluated at each call, so tokA is read after SetUpTestSuite has filled
  // it. Tests for another centre or with fewer permissions pass their own raw token, and the
  // helper wraps it with Bearer.
  static HttpResponse Get(const std::string& path, const std::string& tok = tokA) {
    return srv->Get(path, {Bearer(tok)});
  }
  static HttpResponse Post(const std::string& path, const std::string& body, const std::string& tok = tokA) {
    return srv->Post(path, body, {Bearer(tok)});
  }
  static HttpResponse Put(const std::string& path, const std::string& body, const std::string& tok = tokA) {
    return srv->Put(path, body, {Bearer(tok)});
  }
  static HttpResponse Delete(const std::string& path, const std::string& tok = tokA) {
    return srv->Delete(path, {Bearer(tok)});
  }

  // Creates a clinic of centre A and gives its id.
  static std::string CreatePoli(const std::string& body, const std::string& tok = tokA) {
    // The clinic goes to the centre of the token passed in. EXPECT is used because ASSERT can
    // return only from a void function; after a refusal the test is marked failed, but the code
    // still goes on to read an id from the error body.
    auto res = Post("/api/v1/master/polis", body, tok);
    EXPECT_EQ(res.status, 201) << res.body;
    return Str(Data(Body(res)), "id");
  }
  static std::string CreateTariff(const std::string& body, const std::string& tok = tokA) {
    auto res = Post("/api/v1/master/tariffs", body, tok);
    EXPECT_EQ(res.status, 201) << res.body;
    return Str(Data(Body(res)), "id");
  }

  // The statement must use exactly one parameter, $1, which is bound to arg. The result is checked
  // in two steps, first the query and then the row inside it, and -1 is returned on failure
  // because no real count can equal it.
  static int64_t CountRows(const std::string& sql, const std::string& arg) {
    auto row = srv->DB()->Pool->QueryRow(*platform::Context::Background(), sql, arg);
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return -1;
    return (*row)->Get<int64_t>(0);
  }

  // Static because SetUpTestSuite is static and the framework builds a new fixture object for each
  // test; ordinary members would be lost between tests.
  static std::string tokA, tokB;
};
std::string ClinicTest::tokA;
std::string ClinicTest::tokB;

// ---------------------------------------------------------------- clinics

TEST_F(ClinicTest, CreateAppliesDefaultsAndUpdateReplacesEverything) {
  // On create a 0 for daily_quota or avg_service_time counts as not given, so the zeros sent here
  // come back as 50 and 15. The floor is treated differently, and sending all three as 0 in one
  // body shows both rules side by side.
  auto created =
      Post("/api/v1/master/polis", R"({"code":"DEF","name":"Poli Default","daily_quota":0,"avg_service_time":0,)"
                                   R"("description":"ruang depan","floor":0,"bpjs_poli_code":"001","sort_order":3})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto body = Body(created);
  EXPECT_EQ(Str(body, "message"), "Poli created");
  const auto p = Data(body);
  const std::string id = Str(p, "id");
  EXPECT_EQ(Str(p, "puskesmas_id"), kCentreA);
  EXPECT_EQ(Int(p, "daily_quota"), 50);
  EXPECT_EQ(Int(p, "avg_service_time"), 15);
  EXPECT_EQ(Int(p, "floor"), 0);  // a present 0 is kept and shown
  EXPECT_EQ(Int(p, "sort_order"), 3);
  EXPECT_TRUE(p.at("is_active").as_bool());
  // An optional field without a value is left out of the answer altogether instead of being shown
  // as null, so the check is for the key and not for its value.
  EXPECT_FALSE(p.contains("room_number"));
  EXPECT_FALSE(p.contains("schedules"));
  EXPECT_FALSE(p.contains("doctors"));
  const std::string created_updated_at = Str(p, "updated_at");

  // Read back by id.
  auto read = Get("/api/v1/master/polis/" + id);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(Str(Body(read), "message"), "Poli retrieved");
  EXPECT_EQ(Int(Data(Body(read)), "daily_quota"), 50);

  // A full replace: 0 stays 0, left-out optionals are cleared, a left-out
  // is_active deactivates, the own code may stay.
  auto updated = Put("/api/v1/master/polis/" + id,
                     R"({"code":"DEF","name":"Poli Default 2","daily_quota":0,"avg_service_time":0,"sort_order":0})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  body = Body(updated);
  EXPECT_EQ(Str(body, "message"), "Poli updated");
  const auto u = Data(body);
  EXPECT_EQ(Str(u, "id"), id);
  EXPECT_EQ(Str(u, "name"), "Poli Default 2");
  EXPECT_EQ(Int(u, "daily_quota"), 0);
  EXPECT_EQ(Int(u, "avg_service_time"), 0);
  EXPECT_FALSE(u.at("is_active").as_bool());
  for (const char* key : {"description", "floor", "bpjs_poli_code", "room_number"})
    EXPECT_FALSE(u.contains(key)) << key;
  EXPECT_EQ(Str(u, "created_at"), Str(p, "created_at"));
  // The times are parsed before they are compared because RFC 3339 text does not sort by time when
  // the fractions differ in length: "05.1Z" sorts before "05Z", since "." comes before "Z",
  // although it is the later moment.
  auto before = platform::Time::ParseRFC3339(created_updated_at);
  auto after = platform::Time::ParseRFC3339(Str(u, "updated_at"));
  ASSERT_TRUE(before && after);
  // Strictly later, so an update that left updated_at as the create had set it would fail here,
  // while created_at just above must stay the same.
  EXPECT_TRUE(*before < *after) << created_updated_at << " " << Str(u, "updated_at");

  // Stored as answered.
  EXPECT_EQ(CountRows("SELECT count(*) FROM polis WHERE id = $1::uuid AND daily_quota = 0 AND description IS NULL "
                      "AND floor IS NULL AND NOT is_active",
                      id),
            1);

  // Inactive: out of the list, still readable; active again by an update.
  auto list = Body(Get("/api/v1/master/polis"));
  // The list's data is null when the centre has no active clinic, and an empty array then stands
  // in so that the loop runs zero times. The conditional yields a temporary array, which the
  // range-for keeps alive until the loop ends.
  for (const auto& item : list.at("data").is_array() ? list.at("data").as_array() : boost::json::array{})
    EXPECT_NE(Str(item.as_object(), "id"), id);
  EXPECT_EQ(Get("/api/v1/master/polis/" + id).status, 200);
  auto again = Put("/api/v1/master/polis/" + id, R"({"code":"DEF","name":"Poli Default","is_active":true})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(Data(Body(again)).at("is_active").as_bool());
}

TEST_F(ClinicTest, ListIsNullWithoutClinicsAndOrderedBySortOrderThenName) {
  // An empty list needs a centre that no other test writes to, so this test adds a third one. The
  // token is built from the configuration and the centre's id, which is why it can be made before
  // the row is inserted.
  const std::string tok =
      StaffToken(srv->Config(), std::vector<std::string>{"*"}, kUser, "0c0c0c0c-0000-4000-8000-00000000000c");
  ASSERT_TRUE(srv->DB()->Pool->Exec(*platform::Context::Background(),
                                    "INSERT INTO puskesmas (id, code, name, type) VALUES "
                                    "('0c0c0c0c-0000-4000-8000-00000000000c', 'T-C', 'Puskesmas C', 'Rawat Inap')"));
  auto empty = Get("/api/v1/master/polis", tok);
  ASSERT_EQ(empty.status, 200);
  // The whole text is compared, so key order, the closing newline and null in place of [] are all
  // part of what clients are promised.
  EXPECT_EQ(empty.body, "{\"success\":true,\"message\":\"Polis retrieved\",\"data\":null}\n");

  // Zeta and Alfa share sort_order 2 and Zeta is created first, so only sorting by name puts Alfa
  // ahead. Gone has sort_order 0 and would lead the list if deactivated clinics were still shown.
  CreatePoli(R"({"code":"Z","name":"Zeta","sort_order":2})", tok);
  CreatePoli(R"({"code":"B","name":"Beta","sort_order":1})", tok);
  CreatePoli(R"({"code":"A","name":"Alfa","sort_order":2})", tok);
  const std::string gone = CreatePoli(R"({"code":"X","name":"Gone","sort_order":0})", tok);
  ASSERT_EQ(Delete("/api/v1/master/polis/" + gone, tok).status, 204);

  auto list = Body(Get("/api/v1/master/polis", tok));
  std::vector<std::string> names;
  for (const auto& item : list.at("data").as_array()) names.push_back(Str(item.as_object(), "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "Alfa", "Zeta"}));
}

TEST_F(ClinicTest, RequestsThatAreRefused) {
  struct Case {
    const char* name;
    const char* body;
    long status;
    // Null in the rows that expect 400, because such an answer has no errors list; the loop reads
    // this member only in its 422 branch.
    const char* field;  // the first failing field for 422
  };
  // Each body breaks one rule, so the first entry of the errors list has to name that field. A
  // value of the wrong type fails while the body is being read and gives 400, whereas a readable
  // value out of range gives 422. The overlong texts have 21 characters for code and room_number
  // and 11 for bpjs_poli_code.
  const std::vector<Case> cases = {
      {"not JSON", "{nope", 400, nullptr},
      {"empty body", "", 400, nullptr},
      {"wrong type", R"({"code":"T1","name":"N","floor":"two"})", 400, nullptr},
      {"no code", R"({"name":"N"})", 422, "code"},
      {"code too long", R"({"code":"123456789012345678901","name":"N"})", 422, "code"},
      {"room too long", R"({"code":"T1","name":"N","room_number":"123456789012345678901"})", 422, "room_number"},
      {"negative quota", R"({"code":"T1","name":"N","daily_quota":-1})", 422, "daily_quota"},
      {"negative service time", R"({"code":"T1","name":"N","avg_service_time":-5})", 422, "avg_service_time"},
      {"negative sort order", R"({"code":"T1","name":"N","sort_order":-1})", 422, "sort_order"},
      {"bpjs code too long", R"({"code":"T1","name":"N","bpjs_poli_code":"12345678901"})", 422, "bpjs_poli_code"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Post("/api/v1/master/polis", tc.body);
    EXPECT_EQ(res.status, tc.status) << res.body;
    auto body = Body(res);
    if (tc.status == 400) {
      EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Invalid request body\"}\n");
    } else {
      EXPECT_EQ(Str(body, "message"), "Validation failed");
      // ASSERT stops the test here because at("errors") on the next line would throw if the key
      // were missing.
      ASSERT_TRUE(body.contains("errors"));
      EXPECT_EQ(Str(body.at("errors").as_array().at(0).as_object(), "field"), tc.field);
    }
  }
  // The refused bodies that carry an acceptable code all use T1, so a single count shows that none
  // of them left a row behind.
  EXPECT_EQ(CountRows("SELECT count(*) FROM polis WHERE puskesmas_id = $1::uuid AND code = 'T1'", kCentreA), 0);

  // Bad path ids are answered before anything is looked up.
  EXPECT_EQ(Get("/api/v1/master/polis/not-a-uuid").body, "{\"success\":false,\"message\":\"Invalid poli ID\"}\n");
  // The body is a valid one, which leaves the path id as the reason for the 400.
  EXPECT_EQ(Put("/api/v1/master/polis/123", R"({"code":"A","name":"B"})").status, 400);
  EXPECT_EQ(Delete("/api/v1/master/polis/123").status, 400);
  EXPECT_EQ(Get("/api/v1/master/tariffs/xyz").body, "{\"success\":false,\"message\":\"Invalid tariff ID\"}\n");
  EXPECT_EQ(Put("/api/v1/master/tariffs/xyz", R"({"code":"A","name":"B"})").status, 400);
  EXPECT_EQ(Delete("/api/v1/master/tariffs/xyz").status, 400);
  // The import is not validated, but it still needs JSON.
  EXPECT_EQ(Post("/api/v1/master/tariffs/import", "[oops").status, 400);
}

TEST_F(ClinicTest, CodesAreUniquePerCentreAndCaseSensitive) {
  // Two clinics are needed: the first is deactivated to show that its code is still held, and the
  // second is there to try to take that code over by an update.
  const std::string first = CreatePoli(R"({"code":"UNQ","name":"Satu"})");
  const std::string second = CreatePoli(R"({"code":"UNQ2","name":"Dua"})");
  ASSERT_EQ(Delete("/api/v1/master/polis/" + first).status, 204);  // inactive codes stay taken

  auto taken = Post("/api/v1/master/polis", R"({"code":"UNQ","name":"Lagi"})");
  EXPECT_EQ(taken.status, 422);
  // A taken code has the same status as a failed field check but another shape: the error entry
  // carries "code" and "message" and no "field", and the top message names the problem instead of
  // "Validation failed".
  EXPECT_EQ(taken.body,
            "{\"success\":false,\"message\":\"Poli code already exists\",\"errors\":[{\"code\":\"VALIDATION_ERROR\","
            "\"message\":\"Poli code already exists\"}]}\n");
  // The uniqueness rule covers updates as well. The clinic that holds UNQ is inactive, yet moving
  // the second clinic from UNQ2 to UNQ is refused.
  EXPECT_EQ(Put("/api/v1/master/polis/" + second, R"({"code":"UNQ","name":"Dua","is_active":true})").status, 422);

  // "unq" differs from "UNQ" by case alone and is accepted as a new code in the same centre; the
  // line after it reuses the exact "UNQ" under centre B.
  EXPECT_EQ(Post("/api/v1/master/polis", R"({"code":"unq","name":"Huruf kecil"})").status, 201);
  EXPECT_EQ(Post("/api/v1/master/polis", R"({"code":"UNQ","name":"Centre B"})", tokB).status, 201);
}

// The centre's key on clinic codes decides: of simultaneous creates with one
// code one stores its clinic and every other is told the code is taken; so
// are simultaneous updates of other clinics to that code.
TEST_F(ClinicTest, SimultaneousCreatesOfOneCodeMakeOneClinic) {
  constexpr int kRequests = 16;
  // The vector gets its full size before any thread starts, and each thread writes only its own
  // element, so no lock is needed and no element moves while threads hold references.
  std::vector<HttpResponse> created(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] {
      created[i] = Post("/api/v1/master/polis", R"({"code":"RACE","name":"Poli )" + std::to_string(i) + "\"}");
    });
  // All threads are joined before the results are read, so the checks below run on the main thread
  // against finished answers.
  for (auto& t : threads) t.join();
  int stored = 0;
  for (const auto& res : created) {
    if (res.status == 201) {
      ++stored;
      continue;
    }
    EXPECT_EQ(res.status, 422) << res.body;
    EXPECT_EQ(res.body,
              "{\"success\":false,\"message\":\"Poli code already exists\",\"errors\":[{\"code\":"
              "\"VALIDATION_ERROR\",\"message\":\"Poli code already exists\"}]}\n");
  }
  EXPECT_EQ(stored, 1);
  // CountRows binds one argument only, so the code takes $1 and the centre's id, a constant of
  // this file, is joined into the text.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM polis WHERE code = $1 AND puskesmas_id = '" + std::string(kCentreA) + "'",
                      "RACE"),
            1);

  // The second round starts from 16 clinics with distinct codes, RACE-0 to RACE-15, created one
  // after another so that no create competes. They all then aim at RACE2, which nobody holds yet.
  std::vector<std::string> others;
  for (int i = 0; i < kRequests; ++i)
    others.push_back(CreatePoli(R"({"code":"RACE-)" + std::to_string(i) + R"(","name":"Lain"})"));
  std::vector<HttpResponse> updated(kRequests);
  // The finished threads must be removed before the vector is used again, because the later join
  // loop would throw on a thread that has already been joined.
  threads.clear();
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] {
      updated[i] = Put("/api/v1/master/polis/" + others[i], R"({"code":"RACE2","name":"Lain","is_active":true})");
    });
  for (auto& t : threads) t.join();
  int moved = 0;
  for (const auto& res : updated) {
    if (res.status == 200) {
      ++moved;
      continue;
    }
    EXPECT_EQ(res.status, 422) << res.body;
    EXPECT_EQ(Str(Body(res), "message"), "Poli code already exists");
  }
  // One update wins and the other 15 get 422; those clinics keep the codes they had. The count
  // below confirms it in the table, where a single row carries RACE2.
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM polis WHERE code = $1", "RACE2"), 1);
}

TEST_F(ClinicTest, DeleteDeactivatesAndRepeats) {
  const std::string id = CreatePoli(R"({"code":"DEL","name":"Dihapus"})");
  auto del = Delete("/api/v1/master/polis/" + id);
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  // Repeating the delete is no error: the row still exists, so the answer is 204 again. An id that
  // was never stored gives 404 further down, which is how a caller can tell the two apart.
  EXPECT_EQ(Delete("/api/v1/master/polis/" + id).status, 204);
  auto read = Get("/api/v1/master/polis/" + id);
  ASSERT_EQ(read.status, 200);
  EXPECT_FALSE(Data(Body(read)).at("is_active").as_bool());
  // Deactivation keeps the row in the table, so the count by id stays at 1 after two deletes.
  EXPECT_EQ(CountRows("SELECT count(*) FROM polis WHERE id = $1::uuid", id), 1);

  auto missing = Delete(std::string("/api/v1/master/polis/") + kUnknownID);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Str(Body(missing), "message"), "Poli not found");
  EXPECT_EQ(Get(std::string("/api/v1/master/polis/") + kUnknownID).status, 404);
  // The body would pass validation, so the 404 can only come from the id.
  EXPECT_EQ(Put(std::string("/api/v1/master/polis/") + kUnknownID, R"({"code":"Q","name":"Q"})").status, 404);
}

TEST_F(ClinicTest, AnotherCentresRecordsAnswerAsMissing) {
  const std::string poli = CreatePoli(R"({"code":"OWN","name":"Milik A","daily_quota":20})");
  const std::string tariff = CreateTariff(R"({"code":"OWN-T","name":"Milik A","price":1000})");

  struct Case {
    const char* method;
    std::string path;
    const char* body;
    const char* message;
  };
  // The expected answer for another centre's record is the one an unknown id gets, so centre B
  // cannot learn that the id exists. The PUT bodies carry the name "Dari B", which would show up
  // in the later reads if an update had gone through.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/master/polis/" + poli, "", "Poli not found"},
      {"PUT", "/api/v1/master/polis/" + poli, R"({"code":"OWN","name":"Dari B","is_active":true})", "Poli not found"},
      {"DELETE", "/api/v1/master/polis/" + poli, "", "Poli not found"},
      {"GET", "/api/v1/master/tariffs/" + tariff, "", "Tariff not found"},
      {"PUT", "/api/v1/master/tariffs/" + tariff, R"({"code":"OWN-T","name":"Dari B","price":1})", "Tariff not found"},
      {"DELETE", "/api/v1/master/tariffs/" + tariff, "", "Tariff not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    // Do takes method, path, body and headers together, which lets one loop cover all the methods.
    // The token is centre B's, with full permissions.
    auto res = srv->Do({tc.method, tc.path, tc.body, {Bearer(tokB)}});
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_EQ(Str(Body(res), "message"), tc.message);
  }
  // Nothing changed.
  const auto p = Data(Body(Get("/api/v1/master/polis/" + poli)));
  EXPECT_EQ(Str(p, "name"), "Milik A");
  EXPECT_TRUE(p.at("is_active").as_bool());
  const auto t = Data(Body(Get("/api/v1/master/tariffs/" + tariff)));
  EXPECT_EQ(Str(t, "name"), "Milik A");
  EXPECT_TRUE(t.at("is_active").as_bool());
  // And B's list does not show them.
  auto list = Get("/api/v1/master/tariffs?search=OWN-T", tokB);
  // The search text is the exact code of centre A's tariff, so a total of 0 means the list is
  // limited to the caller's centre before anything is counted.
  EXPECT_EQ(Int(Body(list).at("meta").as_object(), "total"), 0);
}

TEST_F(ClinicTest, CallerWithoutCentreOrPermission) {
  // This token has every permission but an empty centre, which separates the missing centre (401)
  // from a missing permission (403), tested further down.
  const std::string no_centre = StaffToken(srv->Config(), std::vector<std::string>{"*"}, kUser, "");
  struct Case {
    const char* method;
    std::string path;
  };
  // Several of these paths hold an id that is not a UUID, and each request is sent with the broken
  // body "{nope". Either would give 400 if it were looked at first, so a 401 throughout shows that
  // the centre is checked before path and body.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/master/polis"},
      {"POST", "/api/v1/master/polis"},
      {"GET", std::string("/api/v1/master/polis/") + kUnknownID},
      {"PUT", "/api/v1/master/polis/not-an-id"},
      {"DELETE", "/api/v1/master/polis/not-an-id"},
      {"GET", "/api/v1/master/tariffs"},
      {"POST", "/api/v1/master/tariffs"},
      {"GET", "/api/v1/master/tariffs/not-an-id"},
      {"PUT", "/api/v1/master/tariffs/not-an-id"},
      {"DELETE", "/api/v1/master/tariffs/not-an-id"},
      {"POST", "/api/v1/master/tariffs/import"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    auto res = srv->Do({tc.method, tc.path, "{nope", {Bearer(no_centre)}});
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Unauthorized\"}\n");
  }

  // Reading needs no permission; writing and deactivating need master:write.
  const std::string none = StaffToken(srv->Config(), platform::List<std::string>::Empty(), kUser, kCentreA);
  // Despite its name, master:delete does not open the delete routes: this token gets 403 on the
  // same clinic and the same tariff that the master:write token then deactivates with 204.
  const std::string del_only = StaffToken(srv->Config(), std::vector<std::string>{"master:delete"}, kUser, kCentreA);
  const std::string writer = StaffToken(srv->Config(), std::vector<std::string>{"master:write"}, kUser, kCentreA);
  EXPECT_EQ(Get("/api/v1/master/polis", none).status, 200);
  EXPECT_EQ(Get("/api/v1/master/tariffs", none).status, 200);
  EXPECT_EQ(Post("/api/v1/master/polis", R"({"code":"P","name":"P"})", none).status, 403);
  const std::string id = CreatePoli(R"({"code":"PERM","name":"Izin"})", writer);
  EXPECT_EQ(Delete("/api/v1/master/polis/" + id, del_only).status, 403);
  EXPECT_EQ(Delete("/api/v1/master/polis/" + id, writer).status, 204);
  const std::string tid = CreateTariff(R"({"code":"PERM","name":"Izin","price":1})", writer);
  EXPECT_EQ(Delete("/api/v1/master/tariffs/" + tid, del_only).status, 403);
  EXPECT_EQ(Delete("/api/v1/master/tariffs/" + tid, writer).status, 204);
  // With permission, an empty items list is accepted with 200, so the 403 here is due to the token
  // alone.
  EXPECT_EQ(Post("/api/v1/master/tariffs/import", R"({"items":[]})", none).status, 403);
}

// ---------------------------------------------------------------- tariffs

TEST_F(ClinicTest, TariffCreateReadUpdateDelete) {
  auto created =
      Post("/api/v1/master/tariffs", R"({"code":"KONS","name":"Konsultasi","description":"dokter","price":15000.5,)"
                                     R"("bpjs_price":0,"category_id":"00000000-0000-4000-8006-000000000102"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto body = Body(created);
  EXPECT_EQ(Str(body, "message"), "Tariff created");
  const auto t = Data(body);
  const std::string id = Str(t, "id");
  EXPECT_EQ(Str(t, "puskesmas_id"), kCentreA);
  EXPECT_EQ(Str(t, "category_id"), "00000000-0000-4000-8006-000000000102");
  // The JSON library reads 15000.5 as a double, so as_double fits, and .5 is exact in binary, so
  // plain equality holds. The whole number 20000 further down is read with Int instead.
  EXPECT_EQ(t.at("price").as_double(), 15000.5);
  EXPECT_EQ(Int(t, "bpjs_price"), 0);  // a present 0 is shown
  EXPECT_TRUE(t.at("is_active").as_bool());
  EXPECT_FALSE(t.contains("expired_date"));
  EXPECT_FALSE(t.contains("category"));
  // The effective date is the local day.
  auto today = srv->DB()->Pool->QueryRow(*platform::Context::Background(), "SELECT local_today()::text");
  ASSERT_TRUE(today && *today);
  EXPECT_EQ(Str(t, "effective_date"), std::string((*today)->Text(0)) + "T00:00:00Z");
  // Checked in the raw text because parsing would hide how the number is written: an exponent form
  // would parse to the same value. The comma at the end makes sure that no further digits follow.
  EXPECT_NE(created.body.find("\"price\":15000.5,"), std::string::npos) << created.body;

  auto read = Get("/api/v1/master/tariffs/" + id);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(Str(Body(read), "message"), "Tariff retrieved");
  // The objects are compared as a whole, without regard to key order, so reading must return each
  // field exactly as the create answered it.
  EXPECT_EQ(Data(Body(read)), t);

  // A category that is not a UUID is dropped.
  auto loose = Post("/api/v1/master/tariffs", R"({"code":"LOOSE","name":"Lepas","price":1,"category_id":"abc"})");
  ASSERT_EQ(loose.status, 201);
  EXPECT_FALSE(Data(Body(loose)).contains("category_id"));

  // Full replace: no category, no description, no bpjs_price, inactive; dates kept.
  auto updated = Put("/api/v1/master/tariffs/" + id, R"({"code":"KONS","name":"Konsultasi Umum","price":20000})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  body = Body(updated);
  EXPECT_EQ(Str(body, "message"), "Tariff updated");
  const auto u = Data(body);
  EXPECT_EQ(Str(u, "name"), "Konsultasi Umum");
  EXPECT_EQ(Int(u, "price"), 20000);
  for (const char* key : {"category_id", "description", "bpjs_price"}) EXPECT_FALSE(u.contains(key)) << key;
  EXPECT_FALSE(u.at("is_active").as_bool());
  EXPECT_EQ(Str(u, "effective_date"), Str(t, "effective_date"));
  EXPECT_EQ(Str(u, "created_at"), Str(t, "created_at"));
  auto before = platform::Time::ParseRFC3339(Str(t, "updated_at"));
  auto after = platform::Time::ParseRFC3339(Str(u, "updated_at"));
  ASSERT_TRUE(before && after);
  EXPECT_TRUE(*before < *after);

  // Validation of the tariff body.
  auto negative = Put("/api/v1/master/tariffs/" + id, R"({"code":"KONS","name":"K","price":-1})");
  EXPECT_EQ(negative.status, 422);
  EXPECT_EQ(Str(Body(negative).at("errors").as_array().at(0).as_object(), "field"), "price");
  EXPECT_EQ(Post("/api/v1/master/tariffs", R"({"code":"K2","name":"K","price":1,"bpjs_price":-1})").status, 422);
  EXPECT_EQ(Post("/api/v1/master/tariffs", R"({"name":"K","price":1})").status, 422);

  // Unknown ids: 404 for reading, updating and deleting.
  const std::string unknown = std::string("/api/v1/master/tariffs/") + kUnknownID;
  // The elements of a braced list are evaluated from left to right, so the three requests run in
  // this order and have all been answered before the loop body starts.
  for (const auto& res : {Get(unknown), Put(unknown, R"({"code":"Q","name":"Q","price":1})"), Delete(unknown)}) {
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_EQ(Str(Body(res), "message"), "Tariff not found");
  }

  // Deactivation, twice; the tariff stays listed and readable.
  EXPECT_EQ(
      Put("/api/v1/master/tariffs/" + id, R"({"code":"KONS","name":"Konsultasi","price":1,"is_active":true})").status,
      200);
  EXPECT_EQ(Delete("/api/v1/master/tariffs/" + id).status, 204);
  EXPECT_EQ(Delete("/api/v1/master/tariffs/" + id).status, 204);
  EXPECT_FALSE(Data(Body(Get("/api/v1/master/tariffs/" + id))).at("is_active").as_bool());
  // Unlike the clinic list, the tariff list keeps deactivated entries, so the search still finds
  // this one.
  auto listed = Body(Get("/api/v1/master/tariffs?search=KONS"));
  ASSERT_EQ(Int(listed.at("meta").as_object(), "total"), 1);
  EXPECT_EQ(Str(listed.at("data").as_array().at(0).as_object(), "id"), id);

  // The same code again on the same day breaks the table's key.
  EXPECT_EQ(Post("/api/v1/master/tariffs", R"({"code":"KONS","name":"Dobel","price":1})").status, 500);
}

// The amounts are bounded as all money is (within their NUMERIC(15,2)
// columns): the highest is stored, and one past it is refused on its field
// (never the column's overflow), on create and update alike, with nothing
// stored.
TEST_F(ClinicTest, TariffAmountsPastTheirColumnAreRefused) {
  // The limit itself is allowed: 1000000000000 has 13 digits, which is just what NUMERIC(15,2)
  // leaves before the decimal point. The raw text is checked so that the amount comes back in
  // plain digits and not as 1E12.
  auto made = Post("/api/v1/master/tariffs",
                   R"({"code":"MAX","name":"Tertinggi","price":1000000000000,"bpjs_price":1000000000000})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_NE(made.body.find(R"("price":1000000000000,)"), std::string::npos) << made.body;
  EXPECT_NE(made.body.find(R"("bpjs_price":1000000000000,)"), std::string::npos) << made.body;
  const std::string id = Str(Data(Body(made)), "id");
  // Sums up the whole table in one string: row count, both sums and the latest updated_at. A
  // stored row changes the count and an applied update changes the time, so two equal strings mean
  // that nothing was written. COALESCE is there because joining a NULL would make the entire
  // string NULL.
  auto count = [] {
    return testsupport::DbRow(*srv,
                              "SELECT COUNT(*)::text || '/' || COALESCE(SUM(price), 0)::text || '/' || "
                              "COALESCE(SUM(bpjs_price), 0)::text || '/' || max(updated_at)::text FROM tariffs");
  };
  const std::string before = count();
  // Amounts are kept as text and pasted into the JSON unchanged, so the server receives "1e13" or
  // "1000000000000.01" just as written here.
  struct Case {
    std::string field, amount;
  };
  // The amounts run from one hundredth above the limit, through 10000000000000, which has 14
  // digits and would no longer fit the column, to 1e308, close to the largest double. "1e13"
  // repeats the second value in exponent form.
  for (const auto& c : std::vector<Case>{{"price", "1000000000000.01"},
                                         {"price", "10000000000000"},
                                         {"price", "1e13"},
                                         {"price", "1e308"},
                                         {"bpjs_price", "1000000000000.5"},
                                         {"bpjs_price", "10000000000000"},
                                         {"bpjs_price", "1e308"}}) {
    SCOPED_TRACE(c.field + " " + c.amount);
    // The other amount is set to a valid 1, so the errors list holds a single entry. For price and
    // 1e13 the body becomes {"code":"OVER","name":"Lewat","price":1e13,"bpjs_price":1}.
    const std::string other = c.field == "price" ? "bpjs_price" : "price";
    const std::string body =
        R"({"code":"OVER","name":"Lewat",")" + c.field + R"(":)" + c.amount + R"(,")" + other + R"(":1})";
    const std::string refusal = R"({"success":false,"message":"Validation failed","errors":[{"field":")" + c.field +
                                R"(","code":"lte","message":")" + c.field +
                                R"( harus kurang dari atau sama dengan 1000000000000"}]})" + "\n";
    for (const auto& res : {Post("/api/v1/master/tariffs", body), Put("/api/v1/master/tariffs/" + id, body)}) {
      EXPECT_EQ(res.status, 422) << res.body;
      EXPECT_EQ(res.body, refusal);
    }
  }
  EXPECT_EQ(count(), before);
  // The refused updates carried the code OVER, so still finding MAX shows that none of them was
  // applied.
  EXPECT_EQ(Str(Data(Body(Get("/api/v1/master/tariffs/" + id))), "code"), "MAX");
}

TEST_F(ClinicTest, TariffListPagesOnItsOwn) {
  // The totals below are exact, so this test also uses a centre of its own.
  const std::string tok =
      StaffToken(srv->Config(), std::vector<std::string>{"*"}, kUser, "0d0d0d0d-0000-4000-8000-00000000000d");
  ASSERT_TRUE(srv->DB()->Pool->Exec(*platform::Context::Background(),
                                    "INSERT INTO puskesmas (id, code, name, type) VALUES "
                                    "('0d0d0d0d-0000-4000-8000-00000000000d', 'T-D', 'Puskesmas D', 'Rawat Inap')"));

  auto none = Get("/api/v1/master/tariffs", tok);
  ASSERT_EQ(none.status, 200);
  // An empty list still carries its paging data with the defaults page 1 and per_page 20, and
  // total_pages is 0, not 1.
  EXPECT_EQ(none.body,
            "{\"success\":true,\"message\":\"Tariffs retrieved\",\"data\":null,"
            "\"meta\":{\"page\":1,\"per_page\":20,\"total\":0,\"total_pages\":0}}\n");

  std::string items;
  for (int i = 0; i < 45; ++i) {
    char name[32];
    // Two digits with a leading zero make the order by name match the order by number, which the
    // expected first names rely on: without it "Layanan 10" would sort before "Layanan 2". The
    // codes are not padded and run from L0 to L44.
    std::snprintf(name, sizeof name, "Layanan %02d", i);
    if (!items.empty()) items += ",";
    items += std::string(R"({"code":"L)") + std::to_string(i) + R"(","name":")" + name + R"(","price":1000})";
  }
  ASSERT_EQ(Post("/api/v1/master/tariffs/import", R"({"items":[)" + items + "]}", tok).status, 200);

  struct Case {
    std::string query;
    int64_t page, per_page, total, total_pages;
    size_t rows;
    const char* first_name;
  };
  // With 45 tariffs and 20 to a page there are 3 pages; the third starts at "Layanan 40" and holds
  // 5. A page past the end keeps the totals but has no rows. "layanan%200" decodes to "layanan 0"
  // and matches 00 to 09, so 10. "L4" is found in the codes L4 and L40 to L44, so 6.
  const std::vector<Case> cases = {
      {"", 1, 20, 45, 3, 20, "Layanan 00"},
      {"?page=3&per_page=20", 3, 20, 45, 3, 5, "Layanan 40"},
      {"?page=4", 4, 20, 45, 3, 0, nullptr},
      {"?per_page=100", 1, 100, 45, 1, 45, "Layanan 00"},
      {"?search=layanan%200", 1, 20, 10, 1, 10, "Layanan 00"},
      {"?search=L4", 1, 20, 6, 1, 6, "Layanan 04"},
      {"?search=nothing-like-this", 1, 20, 0, 0, 0, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto res = Get("/api/v1/master/tariffs" + tc.query, tok);
    ASSERT_EQ(res.status, 200);
    auto body = Body(res);
    const auto& meta = body.at("meta").as_object();
    EXPECT_EQ(Int(meta, "page"), tc.page);
    EXPECT_EQ(Int(meta, "per_page"), tc.per_page);
    EXPECT_EQ(Int(meta, "total"), tc.total);
    EXPECT_EQ(Int(meta, "total_pages"), tc.total_pages);
    // A page without rows has null as its data, so it is handled apart; the other branch would
    // read element 0 and compare with first_name, which is null in these cases.
    if (tc.rows == 0) {
      EXPECT_TRUE(body.at("data").is_null());
    } else {
      ASSERT_TRUE(body.at("data").is_array());
      EXPECT_EQ(body.at("data").as_array().size(), tc.rows);
      EXPECT_EQ(Str(body.at("data").as_array().at(0).as_object(), "name"), tc.first_name);
    }
  }

  // "_" in the search matches any one character; the match ignores case.
  CreateTariff(R"({"code":"X1","name":"ABC","price":1})", tok);
  CreateTariff(R"({"code":"X2","name":"a-c","price":1})", tok);
  CreateTariff(R"({"code":"X3","name":"abbc","price":1})", tok);
  // ABC and a-c match, with one character between a and c. abbc has two there and stays out, so
  // the total is 2.
  auto wild = Body(Get("/api/v1/master/tariffs?search=a_c", tok));
  EXPECT_EQ(Int(wild.at("meta").as_object(), "total"), 2);
}

TEST_F(ClinicTest, TariffImport) {
  const std::string tok =
      StaffToken(srv->Config(), std::vector<std::string>{"*"}, kUser, "0e0e0e0e-0000-4000-8000-00000000000e");
  ASSERT_TRUE(srv->DB()->Pool->Exec(*platform::Context::Background(),
                                    "INSERT INTO puskesmas (id, code, name, type) VALUES "
                                    "('0e0e0e0e-0000-4000-8000-00000000000e', 'T-E', 'Puskesmas E', 'Rawat Inap')"));
  const std::string centre = "0e0e0e0e-0000-4000-8000-00000000000e";
  auto count = [&] { return CountRows("SELECT count(*) FROM tariffs WHERE puskesmas_id = $1::uuid", centre); };

  // An empty list, a missing list and a bare null all count as an import of nothing: each is
  // answered as a success and no row is stored.
  for (const char* body : {R"({"items":[]})", "{}", "null"}) {
    auto res = Post("/api/v1/master/tariffs/import", body, tok);
    EXPECT_EQ(res.status, 200) << body;
    EXPECT_EQ(res.body, "{\"success\":true,\"message\":\"Tariffs imported successfully\"}\n");
  }
  EXPECT_EQ(count(), 0);

  // A tariff made by the create today is met by the import of the same code.
  const std::string existing = CreateTariff(R"({"code":"IMP-1","name":"Lama","price":500,"description":"x"})", tok);
  // Deactivated before the import, so that the later check can tell whether importing the same
  // code makes the tariff active again.
  ASSERT_EQ(Delete("/api/v1/master/tariffs/" + existing, tok).status, 204);

  // Three items end as two rows: IMP-1 meets the tariff created above and overwrites it, and IMP-2
  // appears twice, the second time updating the row that the first one made.
  auto res = Post("/api/v1/master/tariffs/import",
                  R"({"items":[)"
                  R"({"code":"IMP-1","name":"Baru","price":750,"category":"ignored"},)"
                  R"({"code":"IMP-2","name":"Dua","price":100,"bpjs_price":80,"description":"d"},)"
                  R"({"code":"IMP-2","name":"Dua Lagi","price":120}]})",
                  tok);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(count(), 2);

  // Read through the id from the earlier create, which shows that the import changed that row in
  // place and did not put a new one beside it.
  auto met = Data(Body(Get("/api/v1/master/tariffs/" + existing, tok)));
  EXPECT_EQ(Str(met, "name"), "Baru");
  EXPECT_EQ(Int(met, "price"), 750);
  EXPECT_EQ(Str(met, "description"), "");  // empty text, never NULL
  EXPECT_EQ(Int(met, "bpjs_price"), 0);
  EXPECT_TRUE(met.at("is_active").as_bool());  // active again

  auto list = Body(Get("/api/v1/master/tariffs?search=IMP-2", tok));
  ASSERT_EQ(Int(list.at("meta").as_object(), "total"), 1);
  const auto& two = list.at("data").as_array().at(0).as_object();
  EXPECT_EQ(Str(two, "name"), "Dua Lagi");  // the later item wins
  EXPECT_EQ(Int(two, "price"), 120);
  // The first IMP-2 item had the description "d" and a bpjs_price of 80. The later item leaves
  // both out and they are reset, so an item replaces these values instead of merging with what is
  // stored.
  EXPECT_EQ(Str(two, "description"), "");
  EXPECT_EQ(Int(two, "bpjs_price"), 0);
  EXPECT_FALSE(two.contains("category_id"));

  // One item the database refuses (a code longer than its column) leaves
  // none of the items stored.
  auto refused = Post("/api/v1/master/tariffs/import",
                      R"({"items":[{"code":"IMP-3","name":"Tiga","price":1},)"
                      R"({"code":")" +
                          std::string(60, 'X') + R"(","name":"Terlalu panjang","price":1}]})",
                      tok);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(Str(Body(refused), "message"), "Internal server error");
  EXPECT_EQ(count(), 2);
}

// ---------------------------------------------------------------- failures

// A failing database is answered 500, never as a missing record. The suite
// breaks its own database, so it runs on a server of its own.
class ClinicFailureTest : public ::testing::Test {};

TEST_F(ClinicFailureTest, DatabaseFailureIsNotAbsence) {
  // This server is local to the test and separate from the shared one in ClinicTest, so the
  // renamed tables below cannot disturb other tests.
  testsupport::TestServer srv;
  auto ctx = platform::Context::Background();
  ASSERT_TRUE(srv.DB()->Pool->Exec(*ctx, "INSERT INTO puskesmas (id, code, name, type) VALUES ($1, 'F', 'F', 'x')",
                                   std::string(kCentreA)));
  // Here tok already holds the result of Bearer and goes straight into the header list, unlike in
  // ClinicTest, where the helpers wrap a raw token. Wrapping it again would spoil the header.
  const std::string tok = Bearer(StaffToken(srv.Config(), std::vector<std::string>{"*"}, kUser, kCentreA));
  // A clinic and a tariff are stored before anything is broken, so the ids used below do exist and
  // a 404 would be a wrong answer.
  auto poli = srv.Post("/api/v1/master/polis", R"({"code":"F1","name":"F"})", {tok});
  ASSERT_EQ(poli.status, 201);
  const std::string poli_id = Str(Data(Body(poli)), "id");
  auto tariff = srv.Post("/api/v1/master/tariffs", R"({"code":"F1","name":"F","price":1})", {tok});
  ASSERT_EQ(tariff.status, 201);
  const std::string tariff_id = Str(Data(Body(tariff)), "id");

  // Renaming the tables makes statements that use the old names fail while the connection and the
  // rows stay intact, and it can be undone with a second rename.
  ASSERT_TRUE(srv.DB()->Pool->ExecScript(*ctx,
                                         "ALTER TABLE polis RENAME TO polis_away; "
                                         "ALTER TABLE tariffs RENAME TO tariffs_away"));
  struct Case {
    const char* method;
    std::string path;
    const char* body;
  };
  // The ids are valid and so are the PUT bodies, so no request is stopped early with 400 or 422
  // and each has to get as far as the database.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/master/polis/" + poli_id, ""},
      {"PUT", "/api/v1/master/polis/" + poli_id, R"({"code":"F1","name":"G"})"},
      {"DELETE", "/api/v1/master/polis/" + poli_id, ""},
      {"GET", "/api/v1/master/polis", ""},
      {"GET", "/api/v1/master/tariffs/" + tariff_id, ""},
      {"PUT", "/api/v1/master/tariffs/" + tariff_id, R"({"code":"F1","name":"G","price":2})"},
      {"DELETE", "/api/v1/master/tariffs/" + tariff_id, ""},
      {"GET", "/api/v1/master/tariffs", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    auto res = srv.Do({tc.method, tc.path, tc.body, {tok}});
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_EQ(Str(Body(res), "message"), "Internal server error");
  }
  ASSERT_TRUE(srv.DB()->Pool->ExecScript(*ctx,
                                         "ALTER TABLE polis_away RENAME TO polis; "
                                         "ALTER TABLE tariffs_away RENAME TO tariffs"));
  // With the names restored, the same server finds the clinic again: the data was there all along,
  // and the failed requests did not leave the server unable to answer.
  EXPECT_EQ(srv.Get("/api/v1/master/polis/" + poli_id, {tok}).status, 200);
}

}  // namespace
