// Radiology orders of a visit over real HTTP against the whole server and
// PostgreSQL.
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

// The tokens made by Auth carry this id and SetUpTestSuite stores a user under it. The two must
// stay equal, since the tests expect created_by and the creator's full name from the same row.
constexpr const char* kUser = "5e5e5e5e-1111-4111-8111-111111111111";  // a stored user: the creator
constexpr const char* kCentreB = "3e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
constexpr const char* kPoliB = "4f2a3b4c-5d6e-4f70-8b8c-0d1e2f3a4b5c";
// A well-formed id that no visit has, so it passes the check that refuses "abc" and reaches the
// lookup: 404 on create, an empty list on read.
constexpr const char* kNoSuch = "9d9d9d9d-1111-4222-8333-444455556666";

// The tests share one server and its database, so each test that creates orders registers visits
// of its own and counts rows by visit_id. Orders left by another test then cannot change its
// numbers.
class RadiologyTest : public testsupport::ClinicalTest {
 protected:
  // The server must run before anything is seeded, and centre B is among the centres it starts
  // with because its clinic is added right after.
  static void SetUpTestSuite() {
    StartServer({{kCentreB, "RB", "Puskesmas B", "Non Rawat Inap"}});
    SeedClinic(kCentreB, kPoliB, "Poli Umum B");
    // The full name and username stored here are the ones the first test reads back through the
    // order's creator.
    Exec(
        "INSERT INTO users (id, puskesmas_id, username, email, password_hash, full_name) VALUES "
        "($1, $2, 'radiografer', 'rad@example.org', 'x', 'Rina Radiografer')",
        {kUser, kCentreA});
  }
  // The default codes serve the registrations in Visit as well as the radiology routes. The gate
  // test passes its own list to replace them entirely.
  static std::vector<std::string> Auth(const char* centre, std::vector<std::string> codes = {
                                                               "patients:write", "visits:write", "medical_records:read",
                                                               "medical_records:write"}) {
    return {Bearer(StaffToken(srv->Config(), std::move(codes), kUser, centre))};
  }
  // Each call registers a new patient and then a visit for that patient, so the visit starts
  // without orders. The callers pair a clinic with its own centre: kUmum with kCentreA, kPoliB
  // with kCentreB.
  static std::string Visit(const char* centre, const char* poli) {
    return RegisterVisit(Auth(centre), RegisterPatient(Auth(centre), "Pasien Rontgen", "Jl. Mawar 3"), poli);
  }
  // The text is copied because the parsed document is gone when the statement ends. A body that is
  // not JSON or has no message throws, which GoogleTest reports as a failed test.
  static std::string Message(const testsupport::HttpResponse& r) {
    return std::string(json::parse(r.body).at("message").as_string());
  }
};

TEST_F(RadiologyTest, OrderWithExaminationsAndTheVisitList) {
  const std::string visit = Visit(kCentreA, kUmum);
  // The request leaves out modality and request_notes, and its second examination has only a name,
  // so the checks below cover the defaults too.
  auto res =
      srv->Post("/api/v1/radiology/orders",
                R"({"visit_id":")" + visit +
                    R"(","clinical_findings":"Batuk lama","priority":"urgent","items":[)"
                    R"({"examination_name":"Foto thorax PA","body_part":"Dada","notes":"Inspirasi"},)"
                    R"({"examination_name":"Foto lumbal"},{"examination_name":"USG abdomen","body_part":"Perut"}]})",
                Auth(kCentreA));
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(Message(res), "Radiology Order Created");
  auto o = json::parse(res.body).at("data").as_object();
  EXPECT_EQ(o.at("status"), "pending");
  EXPECT_EQ(o.at("priority"), "urgent");
  EXPECT_EQ(o.at("clinical_findings"), "Batuk lama");
  // A text left out of the request comes back as an empty string, not as a missing member.
  EXPECT_EQ(o.at("request_notes"), "");
  EXPECT_EQ(std::string(o.at("order_number").as_string()).substr(0, 3), "RAD");
  // Modality is missing from this answer although the row has one: the query further down finds
  // the default "radiology" in the column.
  EXPECT_FALSE(o.contains("modality"));
  EXPECT_EQ(o.at("created_by"), kUser);
  EXPECT_EQ(o.at("creator").at("full_name"), "Rina Radiografer");
  EXPECT_FALSE(o.at("creator").as_object().contains("password_hash"));
  EXPECT_EQ(o.at("visit").at("id"), json::value(visit));
  EXPECT_EQ(o.at("visit").at("patient").at("full_name"), "Pasien Rontgen");
  EXPECT_FALSE(o.at("visit").as_object().contains("poli"));
  auto items = o.at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  // Examinations are checked by index, so they must come back in the order they were sent.
  EXPECT_EQ(items[0].at("examination_name"), "Foto thorax PA");
  EXPECT_EQ(items[0].at("body_part"), "Dada");
  EXPECT_EQ(items[0].at("notes"), "Inspirasi");
  EXPECT_EQ(items[1].at("examination_name"), "Foto lumbal");
  EXPECT_EQ(items[1].at("body_part"), "");
  EXPECT_EQ(items[1].at("notes"), "");
  EXPECT_EQ(items[2].at("examination_name"), "USG abdomen");
  const std::string first(o.at("id").as_string());
  EXPECT_EQ(One("SELECT modality FROM radiology_orders WHERE id = $1", first), "radiology");

  // A second order on the same visit is allowed. It names a modality, which must be stored in
  // place of the default, and it gives the list below two rows to order.
  auto second = srv->Post(
      "/api/v1/radiology/orders",
      R"({"visit_id":")" + visit + R"(","priority":"routine","modality":"usg","items":[{"examination_name":"USG"}]})",
      Auth(kCentreA));
  ASSERT_EQ(second.status, 201) << second.body;
  const std::string later(json::parse(second.body).at("data").at("id").as_string());
  EXPECT_EQ(One("SELECT modality FROM radiology_orders WHERE id = $1", later), "usg");

  // The later order first; rows carry items and creator, not the visit.
  auto list = srv->Get("/api/v1/radiology/orders?visit_id=" + visit, Auth(kCentreA));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Message(list), "Radiology Orders Retrieved");
  auto rows = json::parse(list.body).at("data").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("id"), json::value(later));
  EXPECT_EQ(rows[1].at("id"), json::value(first));
  EXPECT_EQ(rows[1].at("items").as_array().size(), 3u);
  EXPECT_EQ(rows[1].at("creator").at("username"), "radiografer");
  EXPECT_FALSE(rows[0].as_object().contains("visit"));

  // Another centre's list of the visit, an unknown visit, a visit without orders: [].
  const std::string empty_visit = Visit(kCentreA, kUmum);
  const std::pair<const char*, std::string> empties[] = {
      {kCentreB, visit}, {kCentreA, kNoSuch}, {kCentreA, empty_visit}};
  for (const auto& [centre, v] : empties) {
    auto r = srv->Get("/api/v1/radiology/orders?visit_id=" + v, Auth(centre));
    // Comparing the whole body keeps the three cases identical, so a caller of centre B cannot
    // tell a visit of centre A from one that does not exist.
    EXPECT_EQ(r.body, "{\"success\":true,\"message\":\"Radiology Orders Retrieved\",\"data\":[]}\n");
  }
  auto missing = srv->Get("/api/v1/radiology/orders", Auth(kCentreA));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(Message(missing), "visit_id is required");
  auto bad = srv->Get("/api/v1/radiology/orders?visit_id=abc", Auth(kCentreA));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Message(bad), "Invalid visit ID");
}

TEST_F(RadiologyTest, CreateRefusalsStoreNothing) {
  const std::string visit = Visit(kCentreA, kUmum);
  const std::string other = Visit(kCentreB, kPoliB);
  // The fragment starts with a comma and closes both the array and the object, so each body put
  // before it must end just after a complete member.
  const std::string item = R"(,"items":[{"examination_name":"Foto thorax"}]})";
  struct Case {
    const char* name;
    std::string body;
    long status;
    const char* message;
  };
  // Each body breaks one rule. Lengths are tried just past the limit, 51 characters for modality
  // and 101 for body_part. A visit of another centre gets the same 404 as an unknown one.
  const Case cases[] = {
      {"no priority", R"({"visit_id":")" + visit + "\"" + item, 422, "Validation failed"},
      {"priority past its column", R"({"visit_id":")" + visit + R"(","priority":"aaaaaaaaaaaaaaaaaaaaa")" + item, 422,
       "Validation failed"},
      {"modality past its column",
       R"({"visit_id":")" + visit + R"(","priority":"cito","modality":")" + std::string(51, 'm') + "\"" + item, 422,
       "Validation failed"},
      {"body part past its column",
       R"({"visit_id":")" + visit + R"(","priority":"cito","items":[{"examination_name":"X","body_part":")" +
           std::string(101, 'b') + "\"}]}",
       422, "Validation failed"},
      {"no examinations", R"({"visit_id":")" + visit + R"(","priority":"cito","items":[]})", 422, "Validation failed"},
      {"examination without a name", R"({"visit_id":")" + visit + R"(","priority":"cito","items":[{"notes":"x"}]})",
       422, "Validation failed"},
      {"unknown visit", R"({"visit_id":")" + std::string(kNoSuch) + R"(","priority":"cito")" + item, 404,
       "Visit not found"},
      {"visit of another centre", R"({"visit_id":")" + other + R"(","priority":"cito")" + item, 404, "Visit not found"},
      {"not json", "{", 400, "Invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = srv->Post("/api/v1/radiology/orders", c.body, Auth(kCentreA));
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  // A priority of exactly its column's width is stored.
  auto full =
      srv->Post("/api/v1/radiology/orders",
                R"({"visit_id":")" + visit + R"(","priority":")" + std::string(20, 'p') + "\"" + item, Auth(kCentreA));
  EXPECT_EQ(full.status, 201) << full.body;
  // The one row is the order with the 20-character priority, so none of the refused bodies naming
  // this visit left anything behind.
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM radiology_orders WHERE visit_id = $1", visit), "1");
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM radiology_orders WHERE visit_id = $1", other), "0");
}

TEST_F(RadiologyTest, SimultaneousOrdersOfAVisitTakeDistinctNumbers) {
  // The order number is unique in the centre by the database's key; the
  // numbers drawn at once never meet it, so every create succeeds.
  const std::string visit = Visit(kCentreA, kUmum);
  const std::string body =
      R"({"visit_id":")" + visit + R"(","priority":"routine","items":[{"examination_name":"Foto thorax"}]})";
  constexpr int kCreates = 16;
  // Sized before the threads start, so each thread writes only its own element and needs no lock;
  // the elements are read after the joins.
  std::vector<testsupport::HttpResponse> results(kCreates);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreates; ++i)
    threads.emplace_back([&, i] { results[i] = srv->Post("/api/v1/radiology/orders", body, Auth(kCentreA)); });
  // All threads are joined before the first ASSERT, which returns from the test on failure:
  // destroying a thread that is still joinable would end the whole program.
  for (auto& t : threads) t.join();
  std::set<std::string> numbers;
  for (const auto& r : results) {
    ASSERT_EQ(r.status, 201) << r.body;
    numbers.insert(std::string(json::parse(r.body).at("data").at("order_number").as_string()));
  }
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kCreates));
  // The stored rows are counted as well as the answers. The literal 16 has to follow kCreates when
  // that changes.
  EXPECT_EQ(One("SELECT COUNT(DISTINCT order_number)::text FROM radiology_orders WHERE visit_id = $1", visit), "16");
}

TEST_F(RadiologyTest, MedicalRecordCodesGateTheRoutes) {
  // Laboratory codes do not open the list, even with both read and write. The unknown visit would
  // give 200 with an empty list, so only the code decides the status.
  const std::pair<std::vector<std::string>, long> cases[] = {
      {{"laboratory:read", "laboratory:write"}, 403},
      {{"medical_records:read"}, 200},
  };
  for (const auto& [codes, status] : cases) {
    auto res = srv->Get("/api/v1/radiology/orders?visit_id=" + std::string(kNoSuch), Auth(kCentreA, codes));
    EXPECT_EQ(res.status, status) << res.body;
  }
  // The read code does not allow creating. The empty object lacks the required members too, yet
  // the answer is 403 and not 422: the code is checked before the body.
  EXPECT_EQ(srv->Post("/api/v1/radiology/orders", "{}", Auth(kCentreA, {"medical_records:read"})).status, 403);
}

}  // namespace
