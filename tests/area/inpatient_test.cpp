// The inpatient assessment, the bed register, progress notes and the visit
// list's triage level, ward and bed, over real HTTP against the whole server
// and PostgreSQL; with ten visits claiming one free bed at once.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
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
constexpr const char* kNurse = "11111111-1111-4111-8111-333333333333";
constexpr const char* kCentreB = "3e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
constexpr const char* kPoliB = "4f2a3b4c-5d6e-4f70-8b8c-0d1e2f3a4b5c";
constexpr const char* kCentreC = "5b6c7d8e-9f00-4112-8233-445566778899";  // no beds
constexpr const char* kZeroUuid = "00000000-0000-0000-0000-000000000000";

const std::string kNotAvailable =
    "{\"success\":false,\"message\":\"Bed is not available\",\"errors\":[{\"code\":\"CONFLICT\",\"message\":"
    "\"Bed is not available\"}]}\n";
const std::string kAssessmentMissing =
    "{\"success\":false,\"message\":\"Inpatient Assessment not found\",\"errors\":[{\"code\":\"NOT_FOUND\","
    "\"message\":\"Inpatient Assessment not found\"}]}\n";

class InpatientTest : public testsupport::ClinicalTest {
 protected:
  static void SetUpTestSuite() {
    StartServer({{kCentreB, "RB", "Puskesmas B", "Rawat Inap"}, {kCentreC, "RC", "Puskesmas C", "Non Rawat Inap"}});
    SeedClinic(kCentreB, kPoliB, "Poli Umum B");
    Exec(
        "INSERT INTO users (id, puskesmas_id, username, email, password_hash, full_name) VALUES "
        "($1, $3, 'dokter.ranap', 'ranap@example.org', 'x', 'Dokter Ranap'), "
        "($2, $3, 'perawat.ranap', 'perawat@example.org', 'x', 'Perawat Ranap')",
        {kUser, kNurse, kCentreA});
    // Centre B's register: wards of their own for each test.
    Exec(
        "INSERT INTO beds (puskesmas_id, ward_name, bed_number) VALUES "
        "($1, 'Mawar', '1'), ($1, 'Mawar', '2'), ($1, 'Mawar', '3'), ($1, 'Mawar', '10'), "
        "($1, 'Anggrek', '1'), ($1, 'Tulip', '1')",
        {kCentreB});
  }
  static std::vector<std::string> Auth(const char* centre, const char* user = kUser) {
    return {Bearer(StaffToken(srv->Config(),
                              std::vector<std::string>{"patients:write", "visits:write", "visits:read",
                                                       "medical_records:read", "medical_records:write"},
                              user, centre))};
  }
  static std::string Patient(const char* centre, const std::string& name) {
    return RegisterPatient(Auth(centre), name, "Jl. Mawar 1");
  }
  static std::string Visit(const char* centre, const char* poli, const std::string& patient = "") {
    return RegisterVisit(Auth(centre), patient.empty() ? Patient(centre, "Pasien Ranap") : patient, poli);
  }
  static std::string Str(const json::value& v, const char* key) {
    if (!v.is_object() || !v.as_object().contains(key)) return "<absent>";
    if (v.at(key).is_null()) return "<null>";
    return std::string(v.at(key).as_string());
  }
  static testsupport::HttpResponse Post(const std::string& visit, const std::string& ward, const std::string& bed,
                                        const std::string& extra = "", const char* centre = kCentreB) {
    return srv->Post(
        "/api/v1/inpatient/assessment",
        R"({"visit_id":")" + visit + R"(","ward_name":")" + ward + R"(","bed_number":")" + bed + "\"" + extra + "}",
        Auth(centre));
  }
  static json::value Save(const std::string& visit, const std::string& ward, const std::string& bed,
                          const std::string& extra = "", const char* centre = kCentreB) {
    auto res = Post(visit, ward, bed, extra, centre);
    EXPECT_EQ(res.status, 200) << res.body;
    auto j = json::parse(res.body);
    EXPECT_EQ(j.at("message"), "Inpatient Assessment Saved");
    return j.at("data");
  }
  static json::value Get(const std::string& path, const char* centre = kCentreB) {
    auto res = srv->Get(path, Auth(centre));
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body).at("data");
  }
  // The register of centre B: "ward/bed" → "status current_visit_id".
  static std::map<std::string, std::string> Register() {
    std::map<std::string, std::string> out;
    const auto beds = Get("/api/v1/inpatient/beds");
    for (const auto& b : beds.as_array())
      out[Str(b, "ward_name") + "/" + Str(b, "bed_number")] = Str(b, "status") + " " + Str(b, "current_visit_id");
    return out;
  }
};

TEST_F(InpatientTest, AdmissionTransferAndHeldBeds) {
  const std::string v1 = Visit(kCentreB, kPoliB), v2 = Visit(kCentreB, kPoliB);

  auto first = Save(v1, "Mawar", "1",
                    R"(,"contact_person_name":"Siti","contact_person_phone":"0812","initial_diagnosis":"DHF")");
  EXPECT_EQ(Str(first, "patient_condition"), "stable");
  EXPECT_NE(Str(first, "admission_at"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Str(first, "discharge_at"), "<null>");
  EXPECT_FALSE(first.as_object().contains("progress_notes"));
  EXPECT_FALSE(first.as_object().contains("updated_by"));
  EXPECT_EQ(Str(first, "created_by"), kUser);
  EXPECT_EQ(Str(first.at("visit").at("patient"), "full_name"), "Pasien Ranap");
  EXPECT_FALSE(first.at("visit").as_object().contains("poli"));
  EXPECT_EQ(Register()["Mawar/1"], "occupied " + v1);
  const auto free_beds = Get("/api/v1/inpatient/available-beds");
  for (const auto& b : free_beds.as_array())
    EXPECT_FALSE(Str(b, "ward_name") == "Mawar" && Str(b, "bed_number") == "1");

  // The same bed again: still the visit's, admission kept, texts replaced.
  auto again = Save(v1, "Mawar", "1", R"(,"contact_person_name":"Budi")");
  EXPECT_EQ(Str(again, "id"), Str(first, "id"));
  EXPECT_EQ(Str(again, "admission_at"), Str(first, "admission_at"));
  EXPECT_EQ(Str(again, "contact_person_name"), "Budi");
  EXPECT_EQ(Str(again, "contact_person_phone"), "");
  EXPECT_EQ(Str(again, "initial_diagnosis"), "");
  EXPECT_EQ(Register()["Mawar/1"], "occupied " + v1);

  // A transfer frees the old bed and takes the new one.
  Save(v1, "Mawar", "2");
  auto reg = Register();
  EXPECT_EQ(reg["Mawar/1"], "available <null>");
  EXPECT_EQ(reg["Mawar/2"], "occupied " + v1);

  // A bed held by another visit: 409, and nothing is stored for that visit.
  auto held = Post(v2, "Mawar", "2");
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.body, kNotAvailable);
  EXPECT_EQ(One("SELECT COUNT(*) FROM inpatient_assessments WHERE visit_id = $1", v2), "0");

  // Moving into a held bed fails whole: the visit keeps its bed.
  Save(v2, "Mawar", "3");
  held = Post(v2, "Mawar", "2", R"(,"contact_person_name":"Lost")");
  EXPECT_EQ(held.status, 409) << held.body;
  reg = Register();
  EXPECT_EQ(reg["Mawar/2"], "occupied " + v1);
  EXPECT_EQ(reg["Mawar/3"], "occupied " + v2);
  auto kept = Get("/api/v1/inpatient/assessment?visit_id=" + v2);
  EXPECT_EQ(Str(kept, "bed_number"), "3");

  // A ward and bed the register does not have: saved, no bed changes, and
  // the bed the visit held is released.
  auto nowhere = Save(v2, "Lorong", "9");
  EXPECT_EQ(Str(nowhere, "ward_name"), "Lorong");
  reg = Register();
  EXPECT_EQ(reg["Mawar/3"], "available <null>");
  EXPECT_EQ(reg.count("Lorong/9"), 0u);
  EXPECT_EQ(reg["Mawar/2"], "occupied " + v1);
}

TEST_F(InpatientTest, ProgressNotesNewestFirstWithRecorder) {
  const std::string visit = Visit(kCentreA, kUmum);
  auto a = Save(visit, "Ruang Anak", "1", "", kCentreA);
  const std::string id = Str(a, "id");
  const char* authors[] = {kUser, kNurse, kUser};
  for (int i = 0; i < 3; ++i) {
    auto res = srv->Post("/api/v1/inpatient/progress-notes",
                         R"({"inpatient_assessment_id":")" + id + R"(","profession":"p)" + std::to_string(i) +
                             R"(","subjective":"hari )" + std::to_string(i) + "\"}",
                         Auth(kCentreA, authors[i]));
    ASSERT_EQ(res.status, 201) << res.body;
    auto j = json::parse(res.body);
    EXPECT_EQ(j.at("message"), "Progress Note Created");
    const auto& note = j.at("data");
    EXPECT_EQ(note.at("is_verified"), false);
    EXPECT_EQ(Str(note, "recorded_by"), authors[i]);
    EXPECT_FALSE(note.as_object().contains("recorder"));
    EXPECT_FALSE(note.as_object().contains("verified_by"));
    EXPECT_EQ(Str(note, "verified_at"), "<null>");
    EXPECT_EQ(Str(note, "plan"), "");
  }
  auto got = srv->Get("/api/v1/inpatient/assessment?visit_id=" + visit, Auth(kCentreA));
  ASSERT_EQ(got.status, 200) << got.body;
  auto j = json::parse(got.body);
  EXPECT_EQ(j.at("message"), "Inpatient Assessment Retrieved");
  const auto& notes = j.at("data").at("progress_notes").as_array();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(Str(notes[0], "profession"), "p2");
  EXPECT_EQ(Str(notes[1], "profession"), "p1");
  EXPECT_EQ(Str(notes[2], "profession"), "p0");
  EXPECT_EQ(Str(notes[1].at("recorder"), "full_name"), "Perawat Ranap");
  EXPECT_EQ(Str(notes[0].at("recorder"), "full_name"), "Dokter Ranap");
  EXPECT_EQ(Str(j.at("data").at("creator"), "full_name"), "Dokter Ranap");

  // Notes for no assessment, or for another centre's, are refused and not stored.
  const std::string other = Visit(kCentreB, kPoliB);
  const std::string their_id = Str(Save(other, "Tulip", "1"), "id");
  for (const std::string& target : {std::string("9f9f9f9f-9f9f-4f9f-9f9f-9f9f9f9f9f9f"), their_id}) {
    auto res = srv->Post("/api/v1/inpatient/progress-notes",
                         R"({"inpatient_assessment_id":")" + target + R"(","profession":"dokter"})", Auth(kCentreA));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, kAssessmentMissing);
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM inpatient_progress_notes WHERE inpatient_assessment_id = $1", their_id), "0");
  // And the other centre's assessment reads as missing.
  auto res = srv->Get("/api/v1/inpatient/assessment?visit_id=" + other, Auth(kCentreA));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, kAssessmentMissing);
}

TEST_F(InpatientTest, BedListsAndRefusals) {
  std::vector<std::string> keys;
  const auto beds = Get("/api/v1/inpatient/beds");
  for (const auto& b : beds.as_array()) {
    keys.push_back(Str(b, "ward_name") + "/" + Str(b, "bed_number"));
    EXPECT_EQ(Str(b, "puskesmas_id"), kCentreB);
    EXPECT_FALSE(b.as_object().contains("puskesmas"));
  }
  // By ward, then bed number as text.
  const std::vector<std::string> want = {"Anggrek/1", "Mawar/1", "Mawar/10", "Mawar/2", "Mawar/3", "Tulip/1"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(Get("/api/v1/inpatient/beds", kCentreC), json::array());
  EXPECT_EQ(Get("/api/v1/inpatient/available-beds", kCentreC), json::array());

  const std::string mine = Visit(kCentreA, kUmum), theirs = Visit(kCentreB, kPoliB);
  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::string> auth;
    long status;
    std::string want;  // the whole body, or a part of it
  };
  const std::string workspace = "{\"success\":false,\"message\":\"Workspace context required\"}\n";
  const Case cases[] = {
      {"beds without centre", "GET", "/api/v1/inpatient/beds", "", Auth(""), 400, workspace},
      {"available beds without centre", "GET", "/api/v1/inpatient/available-beds", "", Auth(""), 400, workspace},
      {"assessment without centre", "GET", "/api/v1/inpatient/assessment?visit_id=" + mine, "", Auth(""), 401,
       "Unauthorized"},
      {"no visit_id", "GET", "/api/v1/inpatient/assessment", "", Auth(kCentreA), 400,
       "{\"success\":false,\"message\":\"visit_id is required\"}\n"},
      {"bad visit_id", "GET", "/api/v1/inpatient/assessment?visit_id=x", "", Auth(kCentreA), 400,
       "{\"success\":false,\"message\":\"Invalid visit ID\"}\n"},
      {"no assessment", "GET", "/api/v1/inpatient/assessment?visit_id=" + mine, "", Auth(kCentreA), 404,
       kAssessmentMissing},
      {"save for another centre's visit", "POST", "/api/v1/inpatient/assessment",
       R"({"visit_id":")" + theirs + R"(","ward_name":"Mawar","bed_number":"10"})", Auth(kCentreA), 404,
       "\"Visit not found\""},
      {"bed missing", "POST", "/api/v1/inpatient/assessment", R"({"visit_id":")" + mine + R"(","ward_name":"A"})",
       Auth(kCentreA), 422, "\"bed_number\""},
      {"bed longer than its column", "POST", "/api/v1/inpatient/assessment",
       R"({"visit_id":")" + mine + R"(","ward_name":"A","bed_number":")" + std::string(21, '1') + "\"}", Auth(kCentreA),
       422, "\"bed_number\""},
      {"phone longer than its column", "POST", "/api/v1/inpatient/assessment",
       R"({"visit_id":")" + mine + R"(","ward_name":"A","bed_number":"1","contact_person_phone":")" +
           std::string(51, '0') + "\"}",
       Auth(kCentreA), 422, "\"contact_person_phone\""},
      {"note without profession", "POST", "/api/v1/inpatient/progress-notes",
       R"({"inpatient_assessment_id":")" + mine + "\"}", Auth(kCentreA), 422, "\"profession\""},
      {"note id no UUID", "POST", "/api/v1/inpatient/progress-notes",
       R"({"inpatient_assessment_id":"x","profession":"dokter"})", Auth(kCentreA), 422, "Validation failed"},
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
  EXPECT_EQ(Register()["Mawar/10"], "available <null>");
}

TEST_F(InpatientTest, VisitListShowsTriageWardAndBed) {
  const std::string patient = Patient(kCentreA, "Pasien Daftar");
  const std::string both = Visit(kCentreA, kUmum, patient), none = Visit(kCentreA, kUmum, patient);
  auto igd =
      srv->Post("/api/v1/igd/assessment",
                R"({"visit_id":")" + both + R"(","triage_level":"red","arrival_method":"ambulance"})", Auth(kCentreA));
  ASSERT_EQ(igd.status, 200) << igd.body;
  Save(both, "Ruang Bersalin", "2", R"(,"contact_person_name":"Ani")", kCentreA);

  auto list = Get("/api/v1/visits?patient_id=" + patient, kCentreA).as_array();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& v : list) {
    if (Str(v, "id") == none) {
      EXPECT_FALSE(v.as_object().contains("igd_assessment"));
      EXPECT_FALSE(v.as_object().contains("inpatient_assessment"));
      continue;
    }
    const auto& triage = v.at("igd_assessment");
    EXPECT_EQ(Str(triage, "triage_level"), "red");
    EXPECT_EQ(Str(triage, "arrival_method"), "");  // only the triage level is listed
    EXPECT_EQ(Str(triage, "id"), kZeroUuid);
    const auto& stay = v.at("inpatient_assessment");
    EXPECT_EQ(Str(stay, "ward_name"), "Ruang Bersalin");
    EXPECT_EQ(Str(stay, "bed_number"), "2");
    EXPECT_EQ(Str(stay, "contact_person_name"), "");
    EXPECT_FALSE(stay.as_object().contains("visit"));
  }
}

TEST_F(InpatientTest, TenVisitsClaimOneFreeBed) {
  std::vector<std::string> visits;
  for (int i = 0; i < 10; ++i) visits.push_back(Visit(kCentreB, kPoliB));
  std::vector<long> statuses(visits.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < visits.size(); ++i)
    threads.emplace_back([&, i] { statuses[i] = Post(visits[i], "Anggrek", "1").status; });
  for (auto& t : threads) t.join();

  std::string winner;
  int won = 0, refused = 0;
  for (size_t i = 0; i < visits.size(); ++i) {
    if (statuses[i] == 200) {
      ++won;
      winner = visits[i];
    } else {
      EXPECT_EQ(statuses[i], 409);
      ++refused;
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 9);
  EXPECT_EQ(Register()["Anggrek/1"], "occupied " + winner);
  // Only the holder's assessment names the bed.
  EXPECT_EQ(One("SELECT COUNT(*) FROM inpatient_assessments WHERE ward_name = $1 AND bed_number = '1'", "Anggrek"),
            "1");
  EXPECT_EQ(One("SELECT visit_id::text FROM inpatient_assessments WHERE ward_name = $1", "Anggrek"), winner);
}

}  // namespace
