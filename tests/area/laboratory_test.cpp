// Laboratory orders, specimens, results and their verification over real
// HTTP against the whole server and PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/suites.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::StaffToken;

namespace {

namespace json = boost::json;

// The user named in the tokens of this suite. The verification test reads verified_by back from
// the database and expects this id, so the stamp is tied to the token's user and not to anything
// in the request.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
// The second centre, whose token and records play the stranger to centre A. SetUpTestSuite hands
// it to StartServer and seeds kPoliB under it, so the two ids belong together.
constexpr const char* kCentreB = "3e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
constexpr const char* kPoliB = "4f2a3b4c-5d6e-4f70-8b8c-0d1e2f3a4b5c";
// A well-formed id meant to match no row, so requests with it get past the id check and fail on
// the lookup. CreateRefusalsStoreNothing spells it out again inside an expected message; change
// both together.
constexpr const char* kNoSuch = "9d9d9d9d-1111-4222-8333-444455556666";

// Fixture for the laboratory routes. Tests build their data through the API in a fixed chain: Auth
// makes the headers, Visit registers a patient and a visit, Order posts tests for that visit, and
// the ids in its answer address the later specimen, result and verify calls. The server is started
// once for the suite, so tests work on visits of their own and narrow their row counts to a visit,
// an item or a centre; a count over a whole table would depend on which tests ran before.
class LaboratoryTest : public testsupport::ClinicalTest {
 protected:
  // The order matters: the server must be up before the clinic can be seeded or the database
  // asked. The lab tests are not inserted here; their ids are looked up by code because orders
  // name tests by id.
  static void SetUpTestSuite() {
    StartServer({{kCentreB, "LB", "Puskesmas B", "Non Rawat Inap"}});
    SeedClinic(kCentreB, kPoliB, "Poli Umum B");
    hb = One("SELECT id::text FROM lab_tests WHERE code = $1", "HB");
    gds = One("SELECT id::text FROM lab_tests WHERE code = $1", "GDS");
    hct = One("SELECT id::text FROM lab_tests WHERE code = $1", "HCT");
  }
  // Carries patient and visit codes besides the laboratory ones because Visit registers both with
  // the same headers. The centre put into the token decides whose records a request can reach: the
  // same path answers 200 for one centre and 404 for another.
  static std::vector<std::string> Auth(const char* centre) {
    return {Bearer(StaffToken(srv->Config(),
                              std::vector<std::string>{"patients:read", "patients:write", "visits:read", "visits:write",
                                                       "laboratory:read", "laboratory:write"},
                              kUser, centre))};
  }
  // The patient is registered first, as its id is an argument of the visit's registration. The
  // poli has to belong to the centre passed with it; callers pair kCentreA with kUmum and kCentreB
  // with kPoliB.
  static std::string Visit(const char* centre, const char* poli) {
    return RegisterVisit(Auth(centre), RegisterPatient(Auth(centre), "Pasien Lab", "Jl. Melati 1"), poli);
  }
  // Creates an order and returns the "data" of the answer. `extra` is spliced in before the
  // closing brace, so it must start with a comma, as in ,"notes":"Awal". The status check is an
  // EXPECT because ASSERT macros cannot be used in a function that returns a value; on a refusal
  // the body is reported before the lookup of "data".
  static json::value Order(const char* centre, const std::string& visit, const std::vector<std::string>& tests,
                           const std::string& extra = "") {
    std::string ids;
    // Builds the inside of the JSON array: the first id opens with a quote, later ones with a
    // comma and a quote, so {a, b} becomes "a","b".
    for (const auto& t : tests) ids += (ids.empty() ? "\"" : ",\"") + t + "\"";
    auto res = srv->Post("/api/v1/laboratory/orders",
                         R"({"visit_id":")" + visit + R"(","lab_test_ids":[)" + ids + "]" + extra + "}", Auth(centre));
    EXPECT_EQ(res.status, 201) << res.body;
    return json::parse(res.body).at("data");
  }
  // Tells a key left out of the answer from one holding an empty string, which comes back as "". A
  // key present with null is neither: as_string throws on it and the test fails.
  static std::string Str(const json::value& v, const char* key) {
    return v.as_object().contains(key) ? std::string(v.at(key).as_string()) : std::string("<absent>");
  }
  // Reads the top-level message, which successes and refusals both carry, so it serves for either
  // kind of answer.
  static std::string Message(const testsupport::HttpResponse& r) {
    return std::string(json::parse(r.body).at("message").as_string());
  }

  // Static because SetUpTestSuite, itself static, fills them once. The tests only read them, also
  // from several threads at once.
  static std::string hb, gds, hct;
};
std::string LaboratoryTest::hb, LaboratoryTest::gds, LaboratoryTest::hct;

// One order taken through its whole life; later steps rely on what earlier ones stored. The middle
// item gets the specimen, the results and the verifications, and the first item later takes a
// result with no specimen.
TEST_F(LaboratoryTest, OrderThroughSpecimenResultAndVerification) {
  const std::string visit = Visit(kCentreA, kUmum);
  // An empty medical_record_id counts as none: the order is created and the answer lacks the key.
  // A malformed one such as "x" is refused with 422 in CreateRefusalsStoreNothing.
  auto o = Order(kCentreA, visit, {hct, hb, hct}, R"(,"medical_record_id":"","notes":"Puasa")");
  EXPECT_EQ(Str(o, "status"), "pending");
  EXPECT_EQ(Str(o, "notes"), "Puasa");
  EXPECT_EQ(Str(o, "puskesmas_id"), kCentreA);
  EXPECT_EQ(Str(o, "medical_record_id"), "<absent>");
  EXPECT_FALSE(o.as_object().contains("created_by"));
  EXPECT_EQ(Str(o, "order_number").substr(0, 3), "LAB");
  EXPECT_EQ(Str(o, "order_number").size(), 16u);  // LAB + YYYYMMDD + "-" + 4 digits
  auto items = o.at("lab_order_items").as_array();
  // An ASSERT, since the loop and the later steps index into the items.
  ASSERT_EQ(items.size(), 3u);
  // Request order; the same test named twice gives two items.
  const std::string want[] = {hct, hb, hct};
  for (size_t i = 0; i < 3; ++i) {
    // The priority is the position in the request counted from 0, so hct, hb, hct get 0, 1 and 2.
    EXPECT_EQ(items[i].at("priority"), static_cast<int64_t>(i));
    EXPECT_EQ(Str(items[i], "lab_test_id"), want[i]);
    EXPECT_EQ(Str(items[i], "status"), "pending");
    EXPECT_FALSE(items[i].as_object().contains("lab_result"));
  }
  // Compares the whole object, so an extra or missing key fails as well, while the order of keys
  // does not matter. Boost.JSON does not hold an integer equal to a double, so the limits must
  // arrive as 12 and 16, not 12.0 and 16.0.
  EXPECT_EQ(
      items[1].at("lab_test"),
      json::parse(
          R"({"id":")" + hb +
          R"(","code":"HB","name":"Hemoglobin","result_type":"numeric","unit":"g/dL","reference_min":12,"reference_max":16})"));
  const std::string item(items[1].at("id").as_string());
  const std::string order_id(o.at("id").as_string());

  // Specimen: notes as sent; again without a body clears them; a body that
  // is no JSON records it all the same.
  auto sp = srv->Post("/api/v1/laboratory/order-items/" + item + "/specimen", R"({"specimen_notes":"Vena kiri"})",
                      Auth(kCentreA));
  ASSERT_EQ(sp.status, 200) << sp.body;
  EXPECT_EQ(Message(sp), "Specimen recorded");
  auto spd = json::parse(sp.body).at("data");
  EXPECT_EQ(Str(spd, "status"), "specimen_collected");
  EXPECT_EQ(Str(spd, "specimen_notes"), "Vena kiri");
  EXPECT_NE(Str(spd, "specimen_collected_at"), "<absent>");
  EXPECT_EQ(Str(spd.at("lab_test"), "code"), "HB");
  EXPECT_FALSE(spd.as_object().contains("specimen_collected_by"));
  auto again = srv->Post("/api/v1/laboratory/order-items/" + item + "/specimen", "", Auth(kCentreA));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Str(json::parse(again.body).at("data"), "specimen_notes"), "<absent>");
  EXPECT_EQ(srv->Post("/api/v1/laboratory/order-items/" + item + "/specimen", "not json", Auth(kCentreA)).status, 200);

  // Results: values stored and answered as sent, flags as the codes allow;
  // every entry replaces the one row of the item.
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string want;  // the answer's values, or the refusal's message
  };
  // The cases run in order against the same item, so each accepted entry overwrites the one
  // before. "critical high" follows an entry with a unit and a reference range but expects
  // neither, which shows that an entry replaces the old values instead of merging into them. A
  // zero and an empty flag must come back as sent, not vanish as if absent, and flags are matched
  // by case: "H" in lower case is refused.
  const Case cases[] = {
      {"low", R"({"result_value_numeric":11.2,"unit":"g/dL","abnormal_flag":"L","reference_range":"12-16"})", 200,
       R"({"result_value_numeric":11.2,"unit":"g/dL","abnormal_flag":"L","reference_range":"12-16"})"},
      {"critical high", R"({"result_value_numeric":21.5,"abnormal_flag":"HH","notes":"Ulang"})", 200,
       R"({"result_value_numeric":21.5,"abnormal_flag":"HH","notes":"Ulang"})"},
      {"normal zero", R"({"result_value_numeric":0,"abnormal_flag":"N"})", 200,
       R"({"result_value_numeric":0,"abnormal_flag":"N"})"},
      {"text, no flag", R"({"result_value_text":"Negatif","result_value_option":"neg"})", 200,
       R"({"result_value_text":"Negatif","result_value_option":"neg"})"},
      {"empty flag", R"({"result_value_numeric":14.5,"abnormal_flag":""})", 200,
       R"({"result_value_numeric":14.5,"abnormal_flag":""})"},
      {"unknown flag", R"({"result_value_numeric":14,"abnormal_flag":"X"})", 422, "Validation failed"},
      {"lower-case flag", R"({"result_value_numeric":14,"abnormal_flag":"h"})", 422, "Validation failed"},
      {"not json", "{", 400, "Invalid request body"},
  };
  // Filled by the first accepted entry and compared on every later one: re-entering a result must
  // keep the row's id and its creation time.
  std::string result_id, created_at;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = srv->Post("/api/v1/laboratory/order-items/" + item + "/result", c.body, Auth(kCentreA));
    ASSERT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      EXPECT_EQ(Message(res), c.want);
      // A refusal has no result to read, so the checks below are for accepted entries.
      continue;
    }
    EXPECT_EQ(Message(res), "Lab result entered");
    auto r = json::parse(res.body).at("data").as_object();
    EXPECT_EQ(r.at("status"), "entered");
    EXPECT_EQ(std::string(r.at("lab_order_item_id").as_string()), item);
    if (result_id.empty()) {
      result_id = r.at("id").as_string();
      created_at = r.at("created_at").as_string();
    }
    EXPECT_EQ(std::string(r.at("id").as_string()), result_id);
    EXPECT_EQ(std::string(r.at("created_at").as_string()), created_at);
    // Collects the value keys present in the answer and leaves out ids, status and times, so the
    // rest can be compared as one object. Were the unit of "low" still there after "critical
    // high", the two objects would differ.
    json::object values;
    for (const char* k : {"result_value_numeric", "result_value_text", "result_value_option", "unit", "abnormal_flag",
                          "reference_range", "notes"})
      if (r.contains(k)) values[k] = r.at(k);
    EXPECT_EQ(json::value(values), json::parse(c.want));
  }
  // Five of the cases were accepted, yet the item has a single row.
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM lab_results WHERE lab_order_item_id = $1", item), "1");

  // Verification stamps the result; a re-entry is "entered" again and keeps
  // the stamp; a second verification renews it.
  auto ver = srv->Post("/api/v1/laboratory/results/" + result_id + "/verify", "", Auth(kCentreA));
  ASSERT_EQ(ver.status, 200) << ver.body;
  EXPECT_EQ(Message(ver), "Lab result verified");
  auto vd = json::parse(ver.body).at("data");
  EXPECT_EQ(Str(vd, "status"), "verified");
  // Kept as text, to be compared with the stamp after the re-entry and after the second
  // verification.
  const std::string verified_at = Str(vd, "verified_at");
  EXPECT_NE(verified_at, "<absent>");
  auto re =
      srv->Post("/api/v1/laboratory/order-items/" + item + "/result", R"({"result_value_numeric":13})", Auth(kCentreA));
  ASSERT_EQ(re.status, 200) << re.body;
  EXPECT_EQ(Str(json::parse(re.body).at("data"), "status"), "entered");
  EXPECT_EQ(Str(json::parse(re.body).at("data"), "verified_at"), verified_at);
  auto ver2 = srv->Post("/api/v1/laboratory/results/" + result_id + "/verify", "", Auth(kCentreA));
  ASSERT_EQ(ver2.status, 200) << ver2.body;
  // Compares strings, not times. That gives the order in time because both stamps come from the
  // same route and are written in the same form with the year first.
  EXPECT_GT(Str(json::parse(ver2.body).at("data"), "verified_at"), verified_at);
  // Read from the database, since the point is what was stored: the user of the token that
  // verified.
  EXPECT_EQ(One("SELECT verified_by::text FROM lab_results WHERE id = $1", result_id), kUser);

  // The order shows the item's specimen and result; its status is untouched.
  auto got = srv->Get("/api/v1/laboratory/orders/" + order_id, Auth(kCentreA));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Message(got), "Lab order retrieved");
  auto g = json::parse(got.body).at("data");
  EXPECT_EQ(Str(g, "status"), "pending");
  // Entering and verifying a result does not move the item's own status on; it stays where the
  // specimen call put it, although the result under it is verified.
  EXPECT_EQ(Str(g.at("lab_order_items").at(1), "status"), "specimen_collected");
  EXPECT_EQ(Str(g.at("lab_order_items").at(1).at("lab_result"), "status"), "verified");
  // The value of the re-entry after the first verification, not the 14.5 that the last accepted
  // case stored.
  EXPECT_EQ(g.at("lab_order_items").at(1).at("lab_result").at("result_value_numeric"), 13);
  // An item without a specimen takes a result too and keeps its status.
  const std::string first(items[0].at("id").as_string());
  auto r0 = srv->Post("/api/v1/laboratory/order-items/" + first + "/result", R"({"result_value_numeric":40})",
                      Auth(kCentreA));
  EXPECT_EQ(r0.status, 200) << r0.body;
  EXPECT_EQ(One("SELECT status FROM lab_order_items WHERE id = $1", first), "pending");

  // Bad and unknown ids.
  struct Miss {
    std::string path;
    long status;
    const char* message;
  };
  // Two kinds of bad id: one that is no UUID gives 400 and a message naming the kind of id, a
  // well-formed one that matches nothing gives 404 and names the missing record.
  const Miss misses[] = {
      {"/api/v1/laboratory/order-items/nope/specimen", 400, "Invalid item ID"},
      {"/api/v1/laboratory/order-items/nope/result", 400, "Invalid item ID"},
      {"/api/v1/laboratory/results/nope/verify", 400, "Invalid result ID"},
      {"/api/v1/laboratory/order-items/" + std::string(kNoSuch) + "/specimen", 404, "Lab order item not found"},
      {"/api/v1/laboratory/order-items/" + std::string(kNoSuch) + "/result", 404, "Lab order item not found"},
      {"/api/v1/laboratory/results/" + std::string(kNoSuch) + "/verify", 404, "Lab result not found"},
  };
  for (const auto& m : misses) {
    SCOPED_TRACE(m.path);
    // The body is a valid empty object, so the refusal can only be about the id in the path.
    auto res = srv->Post(m.path, "{}", Auth(kCentreA));
    EXPECT_EQ(res.status, m.status) << res.body;
    EXPECT_EQ(Message(res), m.message);
  }
}

TEST_F(LaboratoryTest, CreateRefusalsStoreNothing) {
  const std::string visit = Visit(kCentreA, kUmum);
  const std::string other = Visit(kCentreB, kPoliB);
  // Narrowed to this visit, so orders that other tests place in centre A do not enter the
  // comparison after the loop.
  const std::string before = One("SELECT COUNT(*)::text FROM lab_orders WHERE visit_id = $1", visit);
  struct Case {
    const char* name;
    std::string body;
    long status;
    const char* message;
  };
  // In "unknown test" the valid hb comes first, so one missing test must refuse the whole order,
  // and the message names the missing id. A visit of another centre gets the same 404 and message
  // as one that does not exist, so the answer does not reveal that it is there.
  const Case cases[] = {
      {"no tests", R"({"visit_id":")" + visit + R"(","lab_test_ids":[]})", 422, "Validation failed"},
      {"malformed test", R"({"visit_id":")" + visit + R"(","lab_test_ids":["abc"]})", 422, "Validation failed"},
      {"unknown test", R"({"visit_id":")" + visit + R"(","lab_test_ids":[")" + hb + R"(",")" + kNoSuch + "\"]}", 422,
       "Lab test not found: 9d9d9d9d-1111-4222-8333-444455556666"},
      {"unknown visit", R"({"visit_id":")" + std::string(kNoSuch) + R"(","lab_test_ids":[")" + hb + "\"]}", 404,
       "Visit not found"},
      {"visit of another centre", R"({"visit_id":")" + other + R"(","lab_test_ids":[")" + hb + "\"]}", 404,
       "Visit not found"},
      {"malformed medical record",
       R"({"visit_id":")" + visit + R"(","medical_record_id":"x","lab_test_ids":[")" + hb + "\"]}", 422,
       "Validation failed"},
      {"not json", "[", 400, "Invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = srv->Post("/api/v1/laboratory/orders", c.body, Auth(kCentreA));
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM lab_orders WHERE visit_id = $1", visit), before);
  // Nothing was ever ordered for centre B's visit, so here the count can be a plain zero.
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM lab_orders WHERE visit_id = $1", other), "0");
}

TEST_F(LaboratoryTest, ListsAndFilters) {
  // A centre of its own, so that the counts are exact.
  constexpr const char* kCentreL = "6b4c5d6e-7f80-4192-8dae-2f3a4b5c6d7e";
  constexpr const char* kPoliL = "7c5d6e7f-8091-42a3-9ebf-3a4b5c6d7e8f";
  // The centre goes in by SQL because the server is already running, and before the poli that
  // refers to it.
  Exec("INSERT INTO puskesmas (id, code, name, type) VALUES ($1, 'LL', 'Puskesmas L', 'Non Rawat Inap')", {kCentreL});
  Exec("INSERT INTO polis (id, puskesmas_id, code, name) VALUES ($1, $2, 'UMUM', 'Poli Umum L')", {kPoliL, kCentreL});
  const std::string visit = Visit(kCentreL, kPoliL);
  const std::string lonely = Visit(kCentreL, kPoliL);
  // Position i in ids goes with position i in dates below, so ids[0] is the oldest order and
  // ids[3] the newest. The expected lists are written in these positions.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(std::string(Order(kCentreL, visit, {gds}).at("id").as_string()));
  // Dated orders: the 10th late in the day, the 11th, the 12th at its start, the 13th.
  const char* dates[] = {"2025-03-10 23:59:30+00", "2025-03-11 12:00:00+00", "2025-03-12 00:00:00+00",
                         "2025-03-13 08:00:00+00"};
  // The orders were all created just now, so their dates are overwritten to give the filters
  // something to tell apart. The +00 fixes the instants whatever the session's time zone.
  for (int i = 0; i < 4; ++i) Exec("UPDATE lab_orders SET order_date = $2 WHERE id = $1", {ids[i], dates[i]});
  Exec("UPDATE lab_orders SET status = 'completed' WHERE id = $1", {ids[1]});

  // Returns the whole answer, not just "data", because the paging figures are in "meta".
  auto list = [&](const std::string& query) {
    auto res = srv->Get("/api/v1/laboratory/orders" + query, Auth(kCentreL));
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body);
  };
  struct Case {
    const char* query;
    std::vector<int> want;  // positions in ids, in answer order
    // Counts every match, not the rows on the page.
    int total;
    int total_pages;
  };
  // Both date bounds take in their whole day: to_date=2025-03-10 still finds the order of
  // 23:59:30, and from 11 to 12 finds positions 2 and 1. A date that cannot be read, such as month
  // 13 or day first, is ignored while the other bound still applies. With 4 orders and per_page=3
  // there are 2 pages, the second holding one order; no match at all still counts as 1 page.
  const Case cases[] = {
      {"", {3, 2, 1, 0}, 4, 1},
      {"?from_date=2025-03-11&to_date=2025-03-12", {2, 1}, 2, 1},
      {"?to_date=2025-03-10", {0}, 1, 1},
      {"?from_date=2025-03-13", {3}, 1, 1},
      {"?from_date=2025-13-01", {3, 2, 1, 0}, 4, 1},
      {"?from_date=11-03-2025&to_date=2025-03-11", {1, 0}, 2, 1},
      {"?status=completed", {1}, 1, 1},
      {"?status=nothing", {}, 0, 1},
      {"?per_page=3", {3, 2, 1}, 4, 2},
      {"?per_page=3&page=2", {0}, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto body = list(c.query);
    EXPECT_EQ(body.at("message"), "Lab orders retrieved");
    auto data = body.at("data").as_array();
    // Stops the test on a wrong size, since the next loop indexes data by the expected positions.
    ASSERT_EQ(data.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(std::string(data[i].at("id").as_string()), ids[c.want[i]]);
    EXPECT_EQ(body.at("meta").at("total_pages"), c.total_pages);
    EXPECT_EQ(body.at("meta").at("total"), c.total);
    for (const auto& o : data) EXPECT_EQ(o.at("lab_order_items").as_array().size(), 1u);
  }
  // A page size above the limit is lowered to 100 instead of being refused.
  EXPECT_EQ(list("?per_page=500").at("meta").at("per_page"), 100);

  // By visit: newest first; a visit without orders, an absent one and one of
  // another centre give [].
  auto by = srv->Get("/api/v1/laboratory/orders/by-visit?visit_id=" + visit, Auth(kCentreL));
  ASSERT_EQ(by.status, 200) << by.body;
  auto arr = json::parse(by.body).at("data").as_array();
  ASSERT_EQ(arr.size(), 4u);
  EXPECT_EQ(std::string(arr[0].at("id").as_string()), ids[3]);
  for (const std::string& q : {lonely, std::string(kNoSuch)}) {
    auto r = srv->Get("/api/v1/laboratory/orders/by-visit?visit_id=" + q, Auth(kCentreL));
    // Compares the raw text, so "data" has to be an empty array, not null or left out, and the
    // newline at the end counts too.
    EXPECT_EQ(r.body, "{\"success\":true,\"message\":\"Lab orders retrieved\",\"data\":[]}\n");
  }
  EXPECT_EQ(srv->Get("/api/v1/laboratory/orders/by-visit?visit_id=" + visit, Auth(kCentreA)).body,
            "{\"success\":true,\"message\":\"Lab orders retrieved\",\"data\":[]}\n");
  EXPECT_EQ(list("").at("meta").at("total"), 4);  // centre A's orders are not L's
  auto missing = srv->Get("/api/v1/laboratory/orders/by-visit", Auth(kCentreL));
  // A missing visit_id and a malformed one both give 400; the messages tell them apart. An unknown
  // but well-formed id is no error, as the loop above shows.
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(Message(missing), "visit_id is required");
  auto bad = srv->Get("/api/v1/laboratory/orders/by-visit?visit_id=x", Auth(kCentreL));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Message(bad), "Invalid visit ID");
}

TEST_F(LaboratoryTest, UpdateStatusAndNotes) {
  const std::string visit = Visit(kCentreA, kUmum);
  const std::string id(Order(kCentreA, visit, {hb}, R"(,"notes":"Awal")").at("id").as_string());
  const std::string path = "/api/v1/laboratory/orders/" + id;
  struct Case {
    const char* name;
    const char* body;
    long status;
    const char* want_status;  // the stored status after the request
    const char* want_notes;
  };
  // The cases run in order on one order, each starting from what the last one stored. A key left
  // out and a null both keep the old notes, so "Awal" survives the first three; only an empty
  // string clears them. A cancelled order can go back to pending, and the refused "done" leaves
  // the row as it was.
  const Case cases[] = {
      {"empty object", "{}", 200, "pending", "Awal"},
      {"cancel", R"({"status":"cancelled"})", 200, "cancelled", "Awal"},
      {"reopen", R"({"status":"pending","notes":null})", 200, "pending", "Awal"},
      {"empty notes", R"({"notes":""})", 200, "pending", ""},
      {"unknown status", R"({"status":"done"})", 422, "pending", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = srv->Put(path, c.body, Auth(kCentreA));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) {
      EXPECT_EQ(Message(res), "Lab order updated");
      EXPECT_EQ(Str(json::parse(res.body).at("data"), "status"), c.want_status);
    }
    EXPECT_EQ(One("SELECT status FROM lab_orders WHERE id = $1", id), c.want_status);
    EXPECT_EQ(One("SELECT coalesce(notes, '<null>') FROM lab_orders WHERE id = $1", id), c.want_notes);
  }
  auto bad = srv->Put("/api/v1/laboratory/orders/x", "{}", Auth(kCentreA));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Message(bad), "Invalid lab order ID");
  auto none = srv->Put("/api/v1/laboratory/orders/" + std::string(kNoSuch), "{}", Auth(kCentreA));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Message(none), "Lab order not found");
}

// Creates an order, an item and a result in centre A, then sends requests for them with centre B's
// token. Since the records exist, each 404 comes from the centre and not from a wrong id.
TEST_F(LaboratoryTest, AnotherCentresRecordsAreMissing) {
  const std::string visit = Visit(kCentreA, kUmum);
  auto o = Order(kCentreA, visit, {hb});
  const std::string id(o.at("id").as_string());
  const std::string item(o.at("lab_order_items").at(0).at("id").as_string());
  auto entered =
      srv->Post("/api/v1/laboratory/order-items/" + item + "/result", R"({"result_value_numeric":14})", Auth(kCentreA));
  ASSERT_EQ(entered.status, 200);
  const std::string result(json::parse(entered.body).at("data").at("id").as_string());

  struct Case {
    const char* method;
    std::string path;
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"GET", "/api/v1/laboratory/orders/" + id, "", "Lab order not found"},
      {"PUT", "/api/v1/laboratory/orders/" + id, R"({"status":"cancelled","notes":"B"})", "Lab order not found"},
      {"POST", "/api/v1/laboratory/order-items/" + item + "/specimen", "{}", "Lab order item not found"},
      {"POST", "/api/v1/laboratory/order-items/" + item + "/result", R"({"result_value_numeric":99})",
       "Lab order item not found"},
      {"POST", "/api/v1/laboratory/results/" + result + "/verify", "", "Lab result not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = srv->Json(c.method, c.path, c.body, Auth(kCentreB));
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  // Joins both columns into one value, so a single comparison covers status and notes: had the PUT
  // gone through, this would read "cancelledB". The coalesce is needed because joining with NULL
  // gives NULL.
  EXPECT_EQ(One("SELECT status || coalesce(notes, '') FROM lab_orders WHERE id = $1", id), "pending");
  EXPECT_EQ(One("SELECT status || coalesce(specimen_collected_by::text, '') FROM lab_order_items WHERE id = $1", item),
            "pending");
  // Covers two refused requests at once: a foreign entry would show as "99entered", a foreign
  // verification as "14verified".
  EXPECT_EQ(One("SELECT result_value_numeric::text || status FROM lab_results WHERE id = $1", result), "14entered");
}

// Eight writers send the first result of one item at the same time. Whoever comes later must
// replace the row and not fail on it or add a second; which of the values 100 to 107 remains is
// left open.
TEST_F(LaboratoryTest, ConcurrentFirstResultsKeepOneRow) {
  const std::string visit = Visit(kCentreA, kUmum);
  const std::string item(Order(kCentreA, visit, {gds}).at("lab_order_items").at(0).at("id").as_string());
  constexpr int kWriters = 8;
  // Sized before the threads start, so each writes its own element and needs no lock. The values
  // are read after every thread is joined.
  std::vector<long> statuses(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      statuses[i] = srv->Post("/api/v1/laboratory/order-items/" + item + "/result",
                              R"({"result_value_numeric":)" + std::to_string(100 + i) + "}", Auth(kCentreA))
                        .status;
    });
  for (auto& t : threads) t.join();
  for (long s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM lab_results WHERE lab_order_item_id = $1", item), "1");
}

TEST_F(LaboratoryTest, SimultaneousOrdersTakeDistinctNumbers) {
  // The order number is unique in the centre by the database's key; the
  // numbers drawn at once never meet it, so every create succeeds.
  const std::string visit = Visit(kCentreA, kUmum);
  constexpr int kCreates = 16;
  // One slot per thread, as above. Order checks the 201 inside the thread, so a create that failed
  // is reported there.
  std::vector<json::value> orders(kCreates);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreates; ++i) threads.emplace_back([&, i] { orders[i] = Order(kCentreA, visit, {hb}); });
  for (auto& t : threads) t.join();
  std::set<std::string> numbers;
  // The set drops repeats, so two orders with the same number would leave 15 entries instead of
  // 16.
  for (const auto& o : orders) numbers.insert(Str(o, "order_number"));
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kCreates));
  // The same check on the stored rows. The literal 16 has to follow kCreates if that changes.
  EXPECT_EQ(One("SELECT COUNT(DISTINCT order_number)::text FROM lab_orders WHERE visit_id = $1", visit), "16");
}

// Makes the database fail in the middle of a verification, to check both the answer and what is
// left in the row.
TEST_F(LaboratoryTest, FailingVerificationIsAnInternalError) {
  const std::string visit = Visit(kCentreA, kUmum);
  const std::string item(Order(kCentreA, visit, {hb}).at("lab_order_items").at(0).at("id").as_string());
  // The note marks this row for the trigger below. The result is entered before the trigger
  // exists.
  auto entered =
      srv->Post("/api/v1/laboratory/order-items/" + item + "/result", R"({"notes":"refuse-update"})", Auth(kCentreA));
  ASSERT_EQ(entered.status, 200) << entered.body;
  const std::string result(json::parse(entered.body).at("data").at("id").as_string());
  // The database refuses the verification's write of this one row.
  Exec(
      "CREATE FUNCTION refuse_lab_result_update() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END; $$ "
      "LANGUAGE plpgsql");
  // The WHEN clause limits the refusal to rows whose stored note is the marker, so updates of
  // other results still pass. The function has to be created first, as the trigger names it.
  Exec(
      "CREATE TRIGGER refuse_lab_result_update BEFORE UPDATE ON lab_results FOR EACH ROW "
      "WHEN (OLD.notes = 'refuse-update') EXECUTE FUNCTION refuse_lab_result_update()");
  auto res = srv->Post("/api/v1/laboratory/results/" + result + "/verify", "", Auth(kCentreA));
  // The trigger is dropped before the function, because PostgreSQL refuses to drop a function that
  // a trigger still depends on. Both go before the checks so that later tests find the table as it
  // was.
  Exec("DROP TRIGGER refuse_lab_result_update ON lab_results");
  Exec("DROP FUNCTION refuse_lab_result_update()");
  EXPECT_EQ(res.status, 500);
  // The whole body is compared: the client gets the general error and nothing of the database's
  // own text "refused".
  EXPECT_EQ(res.body,
            "{\"success\":false,\"message\":\"Internal server error\",\"errors\":[{\"code\":\"INTERNAL_ERROR\","
            "\"message\":\"Internal server error\"}]}\n");
  // The failed verification left no trace; the result is still as entered.
  EXPECT_EQ(One("SELECT status FROM lab_results WHERE id = $1", result), "entered");
}

// A valid token without the write code gets 403, no token at all 401. The write requests would
// fail for other reasons too, with an empty order and an unknown result id, so the 403 also shows
// that the codes are checked before the body or the record.
TEST_F(LaboratoryTest, CodesGateTheRoutes) {
  auto read_only = std::vector<std::string>{
      Bearer(StaffToken(srv->Config(), std::vector<std::string>{"laboratory:read"}, kUser, kCentreA))};
  EXPECT_EQ(srv->Get("/api/v1/laboratory/orders", read_only).status, 200);
  EXPECT_EQ(srv->Post("/api/v1/laboratory/orders", "{}", read_only).status, 403);
  EXPECT_EQ(srv->Post("/api/v1/laboratory/results/" + std::string(kNoSuch) + "/verify", "", read_only).status, 403);
  EXPECT_EQ(srv->Get("/api/v1/laboratory/orders").status, 401);
}

}  // namespace
