// The patient register over real HTTP against the whole server and PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "area/patient/face.hpp"
#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/time.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::StaffToken;

namespace {

namespace json = boost::json;

// User id carried by the tokens that Auth builds. The soft delete test expects this value back in
// updated_by, so the two must stay the same.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
// Several tests share this centre, so checks made in it compare relative record numbers or names
// made for one test, not totals.
constexpr const char* kCentreA = "00000000-0000-4000-8000-000000000001";  // seeded with the schema
// The second centre: it proves that a number held in one centre is free in another, and that its
// patients are hidden from kCentreA.
constexpr const char* kCentreB = "6a1c2d3e-4f50-4a61-8b72-9c8d7e6f5a41";
constexpr const char* kCentreList = "7b2d3e4f-5061-4b72-9c83-ad9e8f7a6b52";  // used by the list test alone
constexpr const char* kCentreDup = "8c3e4f50-6172-4c83-8d94-beaf9a8b7c63";   // used by the duplicate test alone
constexpr const char* kCentreMrn = "9d4f5061-7283-4d94-9ea5-cfb0ab9c8d74";   // its first patient is made once
constexpr const char* kCentreRace = "ae506172-8394-4ea5-8fb6-d0c1bcad9e85";  // used by the race test alone

// Fixture for the HTTP tests. The suite shares one server and one database, so rows left by one
// test are visible to the next; tests that count rows or expect exact running numbers keep to a
// centre of their own.
class PatientTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() {
    StartServer();
    // kCentreA is left out because the schema already holds it. The second argument takes the
    // first eight characters of the id, for example "PT-6a1c2d3e", so a new centre needs an id
    // that differs within those eight characters to get a distinct one.
    for (const char* id : {kCentreB, kCentreList, kCentreDup, kCentreMrn, kCentreRace})
      testsupport::SeedCentre(*srv, id, std::string("PT-") + std::string(id).substr(0, 8),
                              std::string("Puskesmas ") + id, "Non Rawat Inap");
  }

  // By default the token holds the three permissions the patient routes ask for; the permission
  // test passes a shorter list to see a route refuse.
  static std::vector<std::string> Auth(const char* centre, std::vector<std::string> perms = {
                                                               "patients:read", "patients:write", "patients:delete"}) {
    return testsupport::StaffHeaders(srv->Config(), perms, kUser, centre);
  }
  // A distinct NIK (16 digits) or BPJS number (13 digits).
  static std::string Digits(int width) {
    // One counter serves both widths and the whole process, so calls from different tests do not
    // hand out the same value again. It is atomic, so a call from a test's threads would not race.
    static std::atomic<long long> next{1000};
    std::string n = std::to_string(next++);
    // Pads on the left with the digit 3: the value 1000 at width 16 becomes 3333333333331000. The
    // width must be at least the length of the counter's text, because the subtraction is unsigned
    // and would wrap to a huge count.
    return std::string(static_cast<size_t>(width) - n.size(), '3') + n;
  }
  // Registers a patient and returns the data object of the answer. The status check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value; after a refusal whose body
  // has no data key, at() throws and ends the test.
  static json::value Create(const char* centre, const std::string& body) {
    auto res = srv->Post("/api/v1/patients", body, Auth(centre));
    EXPECT_EQ(res.status, 201) << res.body;
    return json::parse(res.body).at("data");
  }
  static std::string Id(const json::value& data) { return std::string(data.at("id").as_string()); }
  // Doubles as a check: at() throws when the key is absent and as_string() throws when the value
  // is null or of another type.
  static std::string Str(const json::value& v, const char* key) { return std::string(v.at(key).as_string()); }
  static json::array Data(const testsupport::HttpResponse& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body).at("data").as_array();
  }
  static std::vector<std::string> Names(const json::array& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(Str(r, "full_name"));
    return out;
  }
};

// Calls Age directly, without the fixture or the server, and hands in today's date so the results
// do not depend on when the test runs.
TEST(PatientAge, CountsByDayOfYear) {
  struct Case {
    const char* born;
    platform::Date today;
    int age;
  };
  // The expected ages are the difference in years, less one while today's day of the year is below
  // that of the birth date. 1 March is day 61 in 2000 but day 60 in 2025, so the first case gives
  // 25 - 1 = 24; 29 February 2024 is day 60, as is 1 March 2001, which gives 23.
  const Case cases[] = {
      {"2000-03-01", {2025, 3, 1}, 24},  // leap birth year, common current year: one lower on the birthday
      {"2000-03-01", {2025, 3, 2}, 25},
      {"2001-03-01", {2024, 2, 29}, 23},  // leap current year: one higher on the day
                                          // before
      {"2025-01-10", {2025, 6, 1}, 0},
      {"1990-12-31", {2025, 12, 30}, 34},
      {"1990-12-31", {2025, 12, 31}, 35},
      {"2026-01-01", {2025, 6, 1}, -1},  // a birth date after today
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.born);
    area::patient::Patient p;
    auto d = platform::Date::Parse(tc.born);
    ASSERT_TRUE(d);
    // The birth date is held as a point in time, so the calendar day is turned into midnight UTC:
    // days since the epoch times 86400 seconds.
    p.birth_date = platform::Time::FromUnix(d->DaysFromEpoch() * 86400);
    // A missing age shows up as -999, a value no case expects. -1 could not serve for this, as it
    // is the right answer for a birth date in the coming year.
    EXPECT_EQ(p.Age(tc.today).value_or(-999), tc.age);
  }
  // Without a birth date there is no age at all, rather than zero, which is a real age for an
  // infant.
  area::patient::Patient none;
  EXPECT_FALSE(none.Age(platform::Date{2025, 1, 1}).has_value());
}

TEST_F(PatientTest, RegistrationStoresTheRequestAndDrawsNumbers) {
  const std::string nik = Digits(16), bpjs = Digits(13);
  // The body mixes filled fields, empty ones and a key the register does not know; the 201 checked
  // in Create shows that the unknown key does not cause a refusal.
  auto first = Create(kCentreA, R"({"full_name":"Siti Aminah","nik":")" + nik + R"(","bpjs_number":")" + bpjs +
                                    R"(","birth_date":"1990-05-17","gender":"female","address":"","rt":"",)"
                                    R"("phone":"081234567890","marital_status":"married","unknown_key":1})");
  EXPECT_EQ(Str(first, "full_name"), "Siti Aminah");
  EXPECT_EQ(Str(first, "nik"), nik);
  EXPECT_EQ(Str(first, "bpjs_number"), bpjs);
  EXPECT_EQ(Str(first, "birth_date"), "1990-05-17T00:00:00Z");
  // The age moves with the day the test runs, so only its type is checked here; the arithmetic is
  // covered by PatientAge.
  EXPECT_TRUE(first.at("age").is_int64());
  // The request names no insurance, so this is the default set at registration.
  EXPECT_EQ(Str(first, "insurance_type"), "none");
  EXPECT_EQ(first.at("is_active"), true);
  EXPECT_EQ(Str(first, "puskesmas_id"), kCentreA);
  EXPECT_EQ(Str(first, "marital_status"), "married");
  // Empty texts are kept as empty texts; keys never given are left out.
  EXPECT_EQ(Str(first, "address"), "");
  EXPECT_EQ(Str(first, "rt"), "");
  EXPECT_FALSE(first.as_object().contains("email"));
  EXPECT_FALSE(first.as_object().contains("rhesus"));
  EXPECT_FALSE(first.as_object().contains("password_hash"));

  // Medical record numbers: RM + year + running number of the centre.
  const std::string year = std::to_string(platform::Date::Today().year);
  // Has to follow the first registration with no other one in kCentreA between them, or the check
  // for consecutive numbers below fails.
  auto second = Create(kCentreA, R"({"full_name":"Budi"})");
  auto mrn1 = Str(first, "medical_record_number"), mrn2 = Str(second, "medical_record_number");
  // Two letters, four digits of the year and six of the running number make 12. This is an ASSERT
  // because the substr calls below rely on that layout.
  ASSERT_EQ(mrn1.size(), 12u) << mrn1;
  EXPECT_EQ(mrn1.substr(0, 6), "RM" + year);
  // Position 6 is where the running number starts; stoi drops the leading zeros, so "000041"
  // followed by "000042" compares as 41 + 1.
  EXPECT_EQ(std::stoi(mrn2.substr(6)), std::stoi(mrn1.substr(6)) + 1);
  EXPECT_FALSE(second.as_object().contains("age"));
  // Another centre counts on its own.
  auto other = Create(kCentreMrn, R"({"full_name":"Citra"})");
  // Holds only while this is the first patient ever registered in kCentreMrn; a further test that
  // registers there would have to allow for it.
  EXPECT_EQ(Str(other, "medical_record_number"), "RM" + year + "000001");

  auto got = srv->Get("/api/v1/patients/" + Id(first), Auth(kCentreA));
  ASSERT_EQ(got.status, 200) << got.body;
  auto doc = json::parse(got.body);
  EXPECT_EQ(doc.at("message"), "Patient retrieved successfully");
  // Compares the whole object, so a field that is stored differently from what the registration
  // answered fails here even if it is not checked above. The order of keys does not matter to the
  // comparison.
  EXPECT_EQ(doc.at("data"), first);
}

TEST_F(PatientTest, DuplicatesAndValidation) {
  const std::string nik = Digits(16), bpjs = Digits(13);
  // Holds both numbers, so the two conflict cases can each collide on one number alone and show
  // which message belongs to which.
  auto held = Create(kCentreDup, R"({"full_name":"Pemegang","nik":")" + nik + R"(","bpjs_number":")" + bpjs + R"("})");

  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string expected;  // whole body, or a piece of it for 422
  };
  // Optional does not mean that an empty text will do: nik, insurance_type and birth_date may be
  // left out, yet are refused when sent as "". The case without a name uses a fresh NIK, so it
  // cannot run into the conflict answer instead.
  const std::vector<Case> cases = {
      {"nik taken", R"({"full_name":"Dua","nik":")" + nik + R"("})", 409,
       "{\"success\":false,\"message\":\"NIK already registered\",\"errors\":[{\"code\":\"CONFLICT\",\"message\":"
       "\"NIK already registered\"}]}\n"},
      {"bpjs taken", R"({"full_name":"Dua","bpjs_number":")" + bpjs + R"("})", 409,
       "{\"success\":false,\"message\":\"BPJS number already registered\",\"errors\":[{\"code\":\"CONFLICT\","
       "\"message\":\"BPJS number already registered\"}]}\n"},
      {"not json", "{", 400, "{\"success\":false,\"message\":\"Invalid request body\"}\n"},
      {"no name", R"({"nik":")" + Digits(16) + R"("})", 422, R"("field":"full_name","code":"required")"},
      {"empty nik", R"({"full_name":"Dua","nik":""})", 422, R"("field":"nik","code":"len")"},
      {"empty insurance", R"({"full_name":"Dua","insurance_type":""})", 422,
       R"("field":"insurance_type","code":"oneof")"},
      {"bad birth date", R"({"full_name":"Dua","birth_date":"17-05-1990"})", 422,
       R"("field":"birth_date","code":"date")"},
      {"empty birth date", R"({"full_name":"Dua","birth_date":""})", 422, R"("field":"birth_date","code":"date")"},
      {"long rt", R"({"full_name":"Dua","rt":"123456"})", 422, R"("field":"rt","code":"max")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = srv->Post("/api/v1/patients", tc.body, Auth(kCentreDup));
    EXPECT_EQ(res.status, tc.status) << res.body;
    // A 422 body is matched in pieces, the general message and the entry of the failing field; the
    // other refusals are compared byte for byte, including the closing newline.
    if (tc.status == 422) {
      EXPECT_NE(res.body.find("\"message\":\"Validation failed\""), std::string::npos) << res.body;
      EXPECT_NE(res.body.find(tc.expected), std::string::npos) << res.body;
    } else {
      EXPECT_EQ(res.body, tc.expected);
    }
  }
  // Nothing but the first patient was stored.
  auto list = Data(srv->Get("/api/v1/patients", Auth(kCentreDup)));
  // Stops the test here if the list is empty, since list[0] is read next.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Id(list[0]), Id(held));

  // The same numbers in another centre are no conflict.
  Create(kCentreB, R"({"full_name":"Lain","nik":")" + nik + R"(","bpjs_number":")" + bpjs + R"("})");

  // After a soft delete the numbers may be registered again.
  ASSERT_EQ(srv->Delete("/api/v1/patients/" + Id(held), Auth(kCentreDup)).status, 204);
  // The 201 check inside Create is the assertion: both numbers are still on the deleted row, yet
  // they no longer block a new one.
  Create(kCentreDup, R"({"full_name":"Baru","nik":")" + nik + R"(","bpjs_number":")" + bpjs + R"("})");
}

// The register's keys decide: of simultaneous registrations with one NIK one
// is stored and every other is told the number is taken, without drawing a
// medical record number; of simultaneous updates of other patients to one
// BPJS number one is stored.
TEST_F(PatientTest, SimultaneousRegistrationsOfOneNumberStoreOne) {
  constexpr int kRequests = 16;
  const std::string nik = Digits(16), bpjs = Digits(13);
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never reallocates; that is why no lock is needed.
  std::vector<testsupport::HttpResponse> created(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] {
      // The index is captured by value because the loop goes on changing its own copy while the
      // threads run.
      created[i] =
          srv->Post("/api/v1/patients", R"({"full_name":"Pasien )" + std::to_string(i) + R"(","nik":")" + nik + R"("})",
                    Auth(kCentreRace));
    });
  // Joining before the results are read makes the writes of the threads visible here.
  for (auto& t : threads) t.join();
  // Record number of the stored patient. While it is empty no 201 has been seen, so a second one
  // is caught by the check in the loop.
  std::string winner;
  for (const auto& res : created) {
    if (res.status == 201) {
      EXPECT_TRUE(winner.empty()) << "a second registration was stored";
      winner = Str(json::parse(res.body).at("data"), "medical_record_number");
      continue;
    }
    EXPECT_EQ(res.status, 409) << res.body;
    EXPECT_EQ(res.body,
              "{\"success\":false,\"message\":\"NIK already registered\",\"errors\":[{\"code\":\"CONFLICT\","
              "\"message\":\"NIK already registered\"}]}\n");
  }
  ASSERT_FALSE(winner.empty());
  // The refused registrations drew no number.
  auto next = Create(kCentreRace, R"({"full_name":"Berikutnya"})");
  // The refused requests must leave no gap: if they had each used up a number, the next patient
  // would be 16 above the winner instead of 1.
  EXPECT_EQ(std::stoi(Str(next, "medical_record_number").substr(6)), std::stoi(winner.substr(6)) + 1);

  std::vector<std::string> ids;
  // Made one after another and without a BPJS number, so the only contest in the second round is
  // over the number that the updates set.
  for (int i = 0; i < kRequests; ++i) ids.push_back(Id(Create(kCentreRace, R"({"full_name":"Ubah"})")));
  std::vector<testsupport::HttpResponse> updated(kRequests);
  // The threads were joined above, so they can be destroyed; clearing a vector that holds a
  // running thread would end the program.
  threads.clear();
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] {
      updated[i] = srv->Put("/api/v1/patients/" + ids[i], R"({"bpjs_number":")" + bpjs + R"("})", Auth(kCentreRace));
    });
  for (auto& t : threads) t.join();
  int stored = 0;
  for (const auto& res : updated) {
    if (res.status == 200) {
      ++stored;
      continue;
    }
    EXPECT_EQ(res.status, 409) << res.body;
    EXPECT_EQ(Str(json::parse(res.body), "message"), "BPJS number already registered");
  }
  EXPECT_EQ(stored, 1);
  // Asks the database itself, so the result does not rest on what the answers claimed. One row
  // holds the NIK from the first round and another the BPJS number from the second, which makes 2.
  auto count = srv->DB()->Pool->QueryRow(*platform::Context::Background(),
                                         "SELECT COUNT(*) FROM patients WHERE puskesmas_id = $1 AND "
                                         "(nik = $2 OR bpjs_number = $3)",
                                         std::string(kCentreRace), nik, bpjs);
  // Both the result and the row inside it are tested before (*count)-> reads from it.
  ASSERT_TRUE(count && *count);
  EXPECT_EQ((*count)->Get<int64_t>(0), 2);
}

TEST_F(PatientTest, ListFiltersSortingAndPaging) {
  // Has to run before the registrations below. An empty register still reports one page, not zero.
  auto empty = srv->Get("/api/v1/patients", Auth(kCentreList));
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body,
            "{\"success\":true,\"message\":\"Patients retrieved successfully\",\"data\":[],\"meta\":{\"page\":1,"
            "\"per_page\":20,\"total\":0,\"total_pages\":1}}\n");

  // Created in this order: c, a, b (newest last).
  Create(kCentreList,
         R"({"full_name":"Cahya 50%","gender":"female","insurance_type":"bpjs","birth_date":"1980-01-01"})");
  Create(kCentreList, R"({"full_name":"Agus","gender":"male","insurance_type":"none","birth_date":"2000-01-01"})");
  Create(kCentreList, R"({"full_name":"Bambang","gender":"male","insurance_type":"bpjs","phone":"08123456789"})");
  // Names run from "Zz 100" to "Zz 121". With three digits throughout, sorting by name gives the
  // same order as creation. Together with the three patients above the centre holds 25.
  for (int i = 0; i < 22; ++i) Create(kCentreList, R"({"full_name":"Zz )" + std::to_string(100 + i) + R"("})");

  struct Case {
    std::string query;
    std::vector<std::string> first;  // the first names of the page
    size_t count;
  };
  // The sort order is read without regard to case, and a word such as "down" sorts descending.
  // Patients without a birth date come after those who have one when sorting ascending. Searches
  // look inside the name and the phone number, and %25 reaches the server as a plain percent sign.
  // Page 3 at ten a page holds 25 - 20 = 5.
  const std::vector<Case> cases = {
      {"?sort_by=full_name&sort_order=asc&per_page=3", {"Agus", "Bambang", "Cahya 50%"}, 3},
      {"?sort_by=full_name&sort_order=AsC&per_page=1", {"Agus"}, 1},
      {"?sort_by=full_name&sort_order=down&per_page=1", {"Zz 121"}, 1},
      // An unknown key sorts by creation, newest first.
      {"?sort_by=nik&per_page=1", {"Zz 121"}, 1},
      {"?sort_by=nik&sort_order=asc&per_page=2", {"Cahya 50%", "Agus"}, 2},
      {"?sort_by=birth_date&sort_order=asc&per_page=2", {"Cahya 50%", "Agus"}, 2},
      {"?gender=male&sort_by=full_name&sort_order=ASC", {"Agus", "Bambang"}, 2},
      {"?insurance=bpjs&sort_by=full_name&sort_order=ASC", {"Bambang", "Cahya 50%"}, 2},
      {"?gender=Male", {}, 0},  // exact match
      {"?search=AMB", {"Bambang"}, 1},
      {"?search=0812345", {"Bambang"}, 1},
      {"?search=%25&per_page=100", {}, 25},  // a lone % matches everyone
      {"?search=50%25", {"Cahya 50%"}, 1},
      {"?search=%20Agus", {}, 0},  // the leading blank counts
      {"?per_page=500", {}, 25},
      {"?page=0&per_page=abc", {}, 20},
      {"?page=3&per_page=10", {}, 5},
      {"?page=9", {}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto res = srv->Get("/api/v1/patients" + tc.query, Auth(kCentreList));
    auto rows = Data(res);
    EXPECT_EQ(rows.size(), tc.count);
    auto names = Names(rows);
    // Stops at the shorter of the two lists, so a page with too few rows fails on the count above
    // instead of reading past the end.
    for (size_t i = 0; i < tc.first.size() && i < names.size(); ++i) EXPECT_EQ(names[i], tc.first[i]);
  }
  // Shows the limits that the row counts alone cannot: 500 is cut to 100 and page 0 is served as
  // page 1.
  auto meta = json::parse(srv->Get("/api/v1/patients?per_page=500&page=0", Auth(kCentreList)).body).at("meta");
  EXPECT_EQ(meta, json::parse(R"({"page":1,"per_page":100,"total":25,"total_pages":1})"));
  // A page past the end is reported as asked, not pulled back to the last one; 25 patients at ten
  // a page round up to 3 pages.
  meta = json::parse(srv->Get("/api/v1/patients?page=9&per_page=10", Auth(kCentreList)).body).at("meta");
  EXPECT_EQ(meta, json::parse(R"({"page":9,"per_page":10,"total":25,"total_pages":3})"));

  // The quick search: newest first, no meta, limits outside 1..50 serve 20.
  auto found = srv->Get("/api/v1/patients/search?q=Zz&limit=3", Auth(kCentreList));
  ASSERT_EQ(found.status, 200);
  auto doc = json::parse(found.body);
  EXPECT_EQ(doc.at("message"), "Patients retrieved");
  EXPECT_FALSE(doc.as_object().contains("meta"));
  EXPECT_EQ(Names(doc.at("data").as_array()), (std::vector<std::string>{"Zz 121", "Zz 120", "Zz 119"}));
  // 22 patients match "Zz", so 20 rows can only come from the default limit: a limit of 51 would
  // have given 22, and 3 would have given three. "%2B3" arrives as "+3", and the last value is too
  // large for 64 bits.
  for (const char* limit : {"0", "51", "x", "2.5", "-3", "%2B3", "99999999999999999999"}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(Data(srv->Get(std::string("/api/v1/patients/search?q=Zz&limit=") + limit, Auth(kCentreList))).size(),
              20u);
  }
  // Under two bytes: an empty list, although every name holds the letter.
  auto one = srv->Get("/api/v1/patients/search?q=a", Auth(kCentreList));
  EXPECT_EQ(one.body, "{\"success\":true,\"message\":\"Patients retrieved\",\"data\":[]}\n");
  EXPECT_EQ(srv->Get("/api/v1/patients/search", Auth(kCentreList)).body,
            "{\"success\":true,\"message\":\"Patients retrieved\",\"data\":[]}\n");
}

TEST_F(PatientTest, UpdatePatchesPresentKeys) {
  const std::string nik = Digits(16), other_nik = Digits(16);
  auto p = Create(kCentreA, R"({"full_name":"Dewi","nik":")" + nik +
                                R"(","insurance_type":"private","address":"Jl. Mawar 1","email":"dewi@example.org"})");
  // Holds the NIK that the first refused update below tries to take.
  Create(kCentreA, R"({"full_name":"Eka","nik":")" + other_nik + R"("})");
  const std::string path = "/api/v1/patients/" + Id(p);

  // Its own NIK is no conflict; absent keys stay, null keys stay, present ones replace.
  auto res = srv->Put(
      path,
      R"({"nik":")" + nik +
          R"(","full_name":"Dewi Lestari","address":"","email":null,"is_active":false,"birth_date":"1999-12-31"})",
      Auth(kCentreA));
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = json::parse(res.body);
  EXPECT_EQ(doc.at("message"), "Patient updated successfully");
  auto d = doc.at("data");
  EXPECT_EQ(Str(d, "full_name"), "Dewi Lestari");
  EXPECT_EQ(Str(d, "address"), "");
  EXPECT_EQ(Str(d, "email"), "dewi@example.org");
  EXPECT_EQ(Str(d, "insurance_type"), "private");
  EXPECT_EQ(d.at("is_active"), false);
  EXPECT_EQ(Str(d, "birth_date"), "1999-12-31T00:00:00Z");
  // The record number and the creation time belong to the registration and must survive an update.
  EXPECT_EQ(Str(d, "medical_record_number"), Str(p, "medical_record_number"));
  EXPECT_EQ(d.at("created_at"), p.at("created_at"));
  auto before = platform::Time::ParseRFC3339(Str(p, "updated_at"));
  auto after = platform::Time::ParseRFC3339(Str(d, "updated_at"));
  // Guards the two dereferences below, as a text that does not parse yields no time.
  ASSERT_TRUE(before && after);
  EXPECT_LT(*before, *after);
  EXPECT_EQ(json::parse(srv->Get(path, Auth(kCentreA)).body).at("data"), d);

  // An inactive patient is still listed and found.
  auto found = Data(srv->Get("/api/v1/patients/search?q=Dewi%20Les", Auth(kCentreA)));
  // Finds the patient by the new name although is_active is now false. It needs the name to be
  // unique in kCentreA, which other tests also fill.
  ASSERT_EQ(found.size(), 1u);

  struct Case {
    const char* name;
    std::string body;
    long status;
  };
  // The first body joins a taken NIK with a valid new name, so the comparison after the loop shows
  // that a refused update writes none of its fields. "1999-02-30" has the right form but names a
  // day that does not exist.
  const std::vector<Case> refused = {
      {"another patient's nik", R"({"nik":")" + other_nik + R"(","full_name":"X Y"})", 409},
      {"empty full name", R"({"full_name":""})", 422},
      {"empty nik", R"({"nik":""})", 422},
      {"malformed birth date", R"({"birth_date":"1999-02-30"})", 422},
      {"not json", "[", 400},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(srv->Put(path, tc.body, Auth(kCentreA)).status, tc.status);
  }
  // Also covers updated_at, which a refused update must leave alone.
  EXPECT_EQ(json::parse(srv->Get(path, Auth(kCentreA)).body).at("data"), d);
  EXPECT_EQ(srv->Put("/api/v1/patients/not-a-uuid", "{}", Auth(kCentreA)).body,
            "{\"success\":false,\"message\":\"Invalid patient ID\"}\n");
}

TEST_F(PatientTest, SoftDeleteHidesThePatient) {
  auto p = Create(kCentreA, R"({"full_name":"Fajar Hilang"})");
  const std::string path = "/api/v1/patients/" + Id(p);
  auto del = srv->Delete(path, Auth(kCentreA));
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");

  // Reading, updating and deleting again are all expected to give this same answer, so a repeated
  // delete is not reported as a success.
  const std::string missing =
      "{\"success\":false,\"message\":\"Patient not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":"
      "\"Patient not found\"}]}\n";
  EXPECT_EQ(srv->Get(path, Auth(kCentreA)).body, missing);
  EXPECT_EQ(srv->Put(path, R"({"full_name":"Kembali"})", Auth(kCentreA)).body, missing);
  EXPECT_EQ(srv->Delete(path, Auth(kCentreA)).body, missing);
  EXPECT_TRUE(Data(srv->Get("/api/v1/patients/search?q=Fajar%20Hil", Auth(kCentreA))).empty());
  EXPECT_TRUE(Data(srv->Get("/api/v1/patients?search=Fajar%20Hil", Auth(kCentreA))).empty());

  // The row stays, marked, with its deleting user and a fresh updated_at.
  auto ctx = platform::Context::Background();
  // Read straight from the table because the API no longer shows the row. The cast to text lets
  // updated_by be compared with kUser.
  auto row = srv->DB()->Pool->QueryRow(
      *ctx, "SELECT deleted_at IS NOT NULL, updated_by::text, updated_at > created_at FROM patients WHERE id = $1",
      Id(p));
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->Get<bool>(0));
  EXPECT_EQ((*row)->Get<std::string>(1), kUser);
  EXPECT_TRUE((*row)->Get<bool>(2));
}

// A patient of another centre must look exactly like one that does not exist, so the answer is a
// 404 body and not a refusal that would confirm the id.
TEST_F(PatientTest, OtherCentresPatientsAnswerAsMissing) {
  auto p = Create(kCentreB, R"({"full_name":"Gita Seberang"})");
  const std::string path = "/api/v1/patients/" + Id(p);
  const std::string missing =
      "{\"success\":false,\"message\":\"Patient not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":"
      "\"Patient not found\"}]}\n";
  EXPECT_EQ(srv->Get(path, Auth(kCentreA)).body, missing);
  EXPECT_EQ(srv->Put(path, R"({"full_name":"Diubah"})", Auth(kCentreA)).body, missing);
  EXPECT_EQ(srv->Delete(path, Auth(kCentreA)).body, missing);
  EXPECT_TRUE(Data(srv->Get("/api/v1/patients?search=Gita%20Seb", Auth(kCentreA))).empty());
  EXPECT_TRUE(Data(srv->Get("/api/v1/patients/search?q=Gita%20Seb", Auth(kCentreA))).empty());
  // Unchanged for its own centre.
  EXPECT_EQ(json::parse(srv->Get(path, Auth(kCentreB)).body).at("data"), p);
}

TEST_F(PatientTest, IdentityPermissionsAndPaths) {
  const std::string unauthorized = "{\"success\":false,\"message\":\"Unauthorized\"}\n";
  // The token carries the wildcard permission, so the refusal comes from the empty centre and not
  // from a missing permission.
  auto no_centre =
      std::vector<std::string>{Bearer(StaffToken(srv->Config(), std::vector<std::string>{"*"}, kUser, ""))};
  EXPECT_EQ(srv->Get("/api/v1/patients", no_centre).body, unauthorized);
  EXPECT_EQ(srv->Post("/api/v1/patients", R"({"full_name":"Tanpa"})", no_centre).body, unauthorized);
  // Here the centre is valid and the user id is not a UUID, which is enough to refuse a
  // registration.
  auto no_user =
      std::vector<std::string>{Bearer(StaffToken(srv->Config(), std::vector<std::string>{"*"}, "x", kCentreA))};
  EXPECT_EQ(srv->Post("/api/v1/patients", R"({"full_name":"Tanpa"})", no_user).body, unauthorized);

  // The path is read before the identity on a read.
  EXPECT_EQ(srv->Get("/api/v1/patients/123", Auth(kCentreA)).body,
            "{\"success\":false,\"message\":\"Invalid patient ID\"}\n");
  EXPECT_EQ(srv->Delete("/api/v1/patients/123", Auth(kCentreA)).status, 400);

  // Each route demands its own code.
  auto read_only = Auth(kCentreA, {"patients:read"});
  EXPECT_EQ(srv->Get("/api/v1/patients", read_only).status, 200);
  EXPECT_EQ(srv->Get("/api/v1/patients/search?q=ab", read_only).status, 200);
  EXPECT_EQ(srv->Post("/api/v1/patients", R"({"full_name":"Tanpa"})", read_only).status, 403);
  auto writer = Auth(kCentreA, {"patients:write"});
  // Being allowed to write does not include being allowed to read.
  EXPECT_EQ(srv->Get("/api/v1/patients", writer).status, 403);
  // Create sends its own token with the full set of permissions. The patient has to survive the
  // refused delete, because the last line deletes it for real.
  auto p = Create(kCentreA, R"({"full_name":"Hadi"})");
  EXPECT_EQ(srv->Delete("/api/v1/patients/" + Id(p), writer).status, 403);
  // The delete permission is enough by itself, without the right to read or write.
  EXPECT_EQ(srv->Delete("/api/v1/patients/" + Id(p), Auth(kCentreA, {"patients:delete"})).status, 204);
}

}  // namespace
