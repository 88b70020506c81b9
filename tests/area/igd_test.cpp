// The emergency (IGD) assessment over real HTTP against the whole server and
// PostgreSQL: save and replace, the read with its visit and authors, the
// refusals, other centres' visits, concurrent first saves.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "support/suites.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::StaffToken;

namespace {

namespace json = boost::json;

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kEditor = "11111111-1111-4111-8111-222222222222";
constexpr const char* kCentreB = "3e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
constexpr const char* kPoliB = "4f2a3b4c-5d6e-4f70-8b8c-0d1e2f3a4b5c";

const std::string kMissing =
    "{\"success\":false,\"message\":\"IGD Assessment not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":"
    "\"IGD Assessment not found\"}]}\n";
const std::string kVisitMissing =
    "{\"success\":false,\"message\":\"Visit not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":"
    "\"Visit not found\"}]}\n";

class IGDTest : public testsupport::ClinicalTest {
 protected:
  static void SetUpTestSuite() {
    StartServer({{kCentreB, "IB", "Puskesmas B", "Non Rawat Inap"}});
    SeedClinic(kCentreB, kPoliB, "Poli Umum B");
    Exec(
        "INSERT INTO users (id, puskesmas_id, username, email, password_hash, full_name) VALUES "
        "($1, $3, 'dokter.igd', 'igd@example.org', 'x', 'Dokter Jaga'), "
        "($2, $3, 'perawat.igd', 'perawat@example.org', 'x', 'Perawat Jaga')",
        {kUser, kEditor, kCentreA});
  }
  static std::vector<std::string> Auth(const char* centre, const char* user = kUser) {
    return {Bearer(StaffToken(srv->Config(),
                              std::vector<std::string>{"patients:write", "visits:write", "visits:read",
                                                       "medical_records:read", "medical_records:write"},
                              user, centre))};
  }
  static std::string Visit(const char* centre, const char* poli) {
    return RegisterVisit(Auth(centre), RegisterPatient(Auth(centre), "Pasien Gawat", "Jl. Melati 3"), poli);
  }
  static std::string Str(const json::value& v, const char* key) {
    return v.as_object().contains(key) ? std::string(v.at(key).as_string()) : std::string("<absent>");
  }
  static json::value Save(const std::string& body, const char* centre = kCentreA, const char* user = kUser) {
    auto res = srv->Post("/api/v1/igd/assessment", body, Auth(centre, user));
    EXPECT_EQ(res.status, 200) << res.body;
    auto j = json::parse(res.body);
    EXPECT_EQ(j.at("message"), "IGD Assessment Saved");
    return j.at("data");
  }
};

TEST_F(IGDTest, SaveReplaceAndRead) {
  const std::string visit = Visit(kCentreA, kUmum);
  auto first = Save(R"({"visit_id":")" + visit +
                    R"(","triage_level":"red","arrival_method":"ambulance","referral_source":"Klinik X",)"
                    R"("is_trauma":true,"mechanism_of_injury":"Jatuh dari motor","gcs_eye":4,"gcs_verbal":5,)"
                    R"("gcs_motor":6,"gcs_total":99,"airway_status":"clear"})");
  EXPECT_EQ(first.at("gcs_total"), 15);  // the body's total is ignored
  EXPECT_EQ(first.at("is_trauma"), true);
  EXPECT_EQ(Str(first, "triage_level"), "red");
  EXPECT_EQ(Str(first, "breathing_status"), "");  // always written
  EXPECT_EQ(Str(first, "created_by"), kUser);
  EXPECT_EQ(Str(first.at("creator"), "full_name"), "Dokter Jaga");
  EXPECT_FALSE(first.as_object().contains("updated_by"));
  EXPECT_FALSE(first.as_object().contains("updater"));
  EXPECT_EQ(Str(first.at("visit"), "id"), visit);
  EXPECT_EQ(Str(first.at("visit").at("patient"), "full_name"), "Pasien Gawat");
  EXPECT_FALSE(first.at("visit").as_object().contains("poli"));

  // A second save replaces the whole content: omitted values become empty.
  auto second =
      Save(R"({"visit_id":")" + visit + R"(","triage_level":"yellow","arrival_method":"walk-in"})", kCentreA, kEditor);
  EXPECT_EQ(Str(second, "id"), Str(first, "id"));
  EXPECT_EQ(Str(second, "triage_level"), "yellow");
  EXPECT_EQ(Str(second, "mechanism_of_injury"), "");
  EXPECT_EQ(second.at("is_trauma"), false);
  for (const char* k : {"gcs_eye", "gcs_verbal", "gcs_motor", "gcs_total"}) EXPECT_EQ(second.at(k), 0) << k;
  EXPECT_EQ(Str(second, "created_by"), kUser);
  EXPECT_EQ(Str(second, "updated_by"), kEditor);
  EXPECT_EQ(Str(second.at("updater"), "full_name"), "Perawat Jaga");
  EXPECT_EQ(Str(second, "created_at"), Str(first, "created_at"));
  EXPECT_GT(Str(second, "updated_at"), Str(first, "updated_at"));
  EXPECT_EQ(One("SELECT COUNT(*) FROM igd_assessments WHERE visit_id = $1", visit), "1");

  auto got = srv->Get("/api/v1/igd/assessment?visit_id=" + visit, Auth(kCentreA));
  ASSERT_EQ(got.status, 200) << got.body;
  auto j = json::parse(got.body);
  EXPECT_EQ(j.at("message"), "IGD Assessment Retrieved");
  EXPECT_EQ(j.at("data"), second);
}

TEST_F(IGDTest, RefusalsAndOtherCentres) {
  const std::string mine = Visit(kCentreA, kUmum);
  const std::string theirs = Visit(kCentreB, kPoliB);
  Save(R"({"visit_id":")" + theirs + R"(","triage_level":"green","arrival_method":"walk-in"})", kCentreB);
  const std::string ok_tail = R"(","triage_level":"red","arrival_method":"ambulance"})";

  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::string> auth;
    long status;
    std::string want;  // the whole body, or a part of it
  };
  const Case cases[] = {
      {"read without assessment", "GET", "/api/v1/igd/assessment?visit_id=" + mine, "", Auth(kCentreA), 404, kMissing},
      {"read of another centre", "GET", "/api/v1/igd/assessment?visit_id=" + theirs, "", Auth(kCentreA), 404, kMissing},
      {"save for another centre's visit", "POST", "/api/v1/igd/assessment", R"({"visit_id":")" + theirs + ok_tail,
       Auth(kCentreA), 404, kVisitMissing},
      {"no visit_id", "GET", "/api/v1/igd/assessment", "", Auth(kCentreA), 400,
       "{\"success\":false,\"message\":\"visit_id is required\"}\n"},
      {"bad visit_id", "GET", "/api/v1/igd/assessment?visit_id=abc", "", Auth(kCentreA), 400,
       "{\"success\":false,\"message\":\"Invalid visit ID\"}\n"},
      {"body visit_id no UUID", "POST", "/api/v1/igd/assessment", R"({"visit_id":"abc)" + ok_tail, Auth(kCentreA), 422,
       "\"Validation failed\""},
      {"triage missing", "POST", "/api/v1/igd/assessment", R"({"visit_id":")" + mine + R"(","arrival_method":"x"})",
       Auth(kCentreA), 422, "\"triage_level\""},
      {"triage longer than its column", "POST", "/api/v1/igd/assessment",
       R"({"visit_id":")" + mine + R"(","triage_level":")" + std::string(21, 'r') + R"(","arrival_method":"x"})",
       Auth(kCentreA), 422, "\"triage_level\""},
      {"arrival longer than its column", "POST", "/api/v1/igd/assessment",
       R"({"visit_id":")" + mine + R"(","triage_level":"red","arrival_method":")" + std::string(51, 'a') + "\"}",
       Auth(kCentreA), 422, "\"arrival_method\""},
      {"body not JSON", "POST", "/api/v1/igd/assessment", "{", Auth(kCentreA), 400, "Invalid request body"},
      {"token without centre", "GET", "/api/v1/igd/assessment?visit_id=" + mine, "", Auth(""), 401, "Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.method == "GET" ? srv->Get(c.path, c.auth) : srv->Post(c.path, c.body, c.auth);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.want.back() == '\n') {
      EXPECT_EQ(res.body, c.want);
    } else {
      EXPECT_NE(res.body.find(c.want), std::string::npos) << res.body;
    }
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM igd_assessments WHERE visit_id = $1", mine), "0");
  EXPECT_EQ(One("SELECT triage_level FROM igd_assessments WHERE visit_id = $1", theirs), "green");
}

TEST_F(IGDTest, ConcurrentFirstSavesKeepOneRow) {
  const std::string visit = Visit(kCentreA, kUmum);
  std::vector<long> statuses(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = srv->Post("/api/v1/igd/assessment",
                              R"({"visit_id":")" + visit + R"(","triage_level":"t)" + std::to_string(i) +
                                  R"(","arrival_method":"walk-in"})",
                              Auth(kCentreA))
                        .status;
    });
  }
  for (auto& t : threads) t.join();
  for (long s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(One("SELECT COUNT(*) FROM igd_assessments WHERE visit_id = $1", visit), "1");
}

}  // namespace
