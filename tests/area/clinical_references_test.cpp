// References to a centre's records in a request body, over real HTTP: a
// record of another centre answers exactly as an unknown one, and the
// refused request stores nothing.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "support/api.hpp"
#include "support/suites.hpp"

namespace {

// Sets up one visit with a medical record at centre A and another at centre B, then runs a table
// of requests sent with centre A's headers that name a doctor, tariff, clinic, patient, visit or
// record centre A cannot use. Cases are only collected while the table is built; a single loop
// sends them and compares status, body and a database snapshot of centre A's visit. The snapshot
// is taken after the setup and before the loop. The accepted requests come last, because they
// write to the same visit.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kCentreB = "3e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
constexpr const char* kPoliB = "4f2a3b4c-5d6e-4f70-8b8c-0d1e2f3a4b5c";
constexpr const char* kDoctorA = "2a2a2a2a-3b3b-4c4c-8d5d-6e6e6e6e6e6e";
constexpr const char* kDoctorB = "3b3b3b3b-4c4c-4d5d-8e6e-7f7f7f7f7f7f";
constexpr const char* kUnknown = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";

// The id of a record a request created.
std::string CreatedIdOf(const testsupport::HttpResponse& res) {
  // A gtest ASSERT returns void and so cannot stand in a function that gives a string. The caller
  // checks the id for empty with its own ASSERT before building on it.
  EXPECT_EQ(res.status, 201) << res.body;
  return testsupport::Str(testsupport::Data(testsupport::Body(res)), "id");
}

class ClinicalReferencesTest : public testsupport::ClinicalTest {
 protected:
  static void SetUpTestSuite() {
    StartServer({{kCentreB, "RFB", "Puskesmas RFB", "Rawat Inap"}});
    SeedClinic(kCentreB, kPoliB, "Poli Umum RFB");
    // The parameters list both doctor ids first and then both centres, so the first row takes $1
    // with $3 (doctor A, centre A) and the second $2 with $4.
    Exec(
        "INSERT INTO users (id, puskesmas_id, username, email, password_hash, full_name) VALUES "
        "($1, $3, 'dokter.ref.a', 'ref.a@example.org', 'x', 'Dokter A'), "
        "($2, $4, 'dokter.ref.b', 'ref.b@example.org', 'x', 'Dokter B')",
        {kDoctorA, kDoctorB, kCentreA, kCentreB});
  }
  // Both centres get the same user and permissions; only the centre differs, so a different answer
  // comes from whose record is named.
  static std::vector<std::string> Auth(const char* centre) {
    return testsupport::StaffHeaders(
        srv->Config(),
        std::vector<std::string>{"patients:write", "visits:read", "visits:write", "billing:read", "billing:write",
                                 "medical_records:read", "medical_records:write", "pharmacy:write"},
        kUser, centre);
  }
};

TEST_F(ClinicalReferencesTest, ForeignAndUnknownReferencesAreRefusedAndNothingIsStored) {
  const auto a = Auth(kCentreA), b = Auth(kCentreB);
  const std::string patient = RegisterPatient(a, "Rina Rujuk", "Jl. Acuan 1");
  const std::string visit = CreatedIdOf(srv->Post(
      "/api/v1/visits",
      R"({"patient_id":")" + patient + R"(","poli_id":")" + kUmum + R"(","doctor_id":")" + kDoctorA + "\"}", a));
  ASSERT_FALSE(visit.empty());
  // The record is saved with both a doctor and a plan because the snapshot joins them with ||,
  // which gives NULL if either is missing. The plan starts as "awal" and refused requests send
  // "ganti", so a leaked write is visible.
  auto saved = srv->Post("/api/v1/emr/medical-records",
                         R"({"visit_id":")" + visit + R"(","doctor_id":")" + kDoctorA + R"(","plan":"awal"})", a);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string record = testsupport::Str(testsupport::Data(testsupport::Body(saved)), "id");
  const std::string tariff_b = One(
      "INSERT INTO tariffs (puskesmas_id, code, name, price) VALUES ($1, 'REF-B', 'Tarif B', 10) RETURNING id::text",
      kCentreB);
  // A record of centre B that centre A's requests name.
  const std::string patient_b = RegisterPatient(b, "Rudi Seberang", "Jl. Acuan 2");
  const std::string visit_b = RegisterVisit(b, patient_b, kPoliB);
  auto saved_b = srv->Post("/api/v1/emr/medical-records", R"({"visit_id":")" + visit_b + "\"}", b);
  ASSERT_EQ(saved_b.status, 200) << saved_b.body;
  const std::string record_b = testsupport::Str(testsupport::Data(testsupport::Body(saved_b)), "id");

  // What a refused request must leave as it was.
  const std::string state_sql =
      "SELECT concat_ws('|', (SELECT count(*) FROM visits WHERE patient_id = v.patient_id), v.doctor_id, "
      "v.visit_status, v.notes, (SELECT count(*) FROM visit_charges c WHERE c.visit_id = v.id), "
      "(SELECT mr.doctor_id::text || mr.plan FROM medical_records mr WHERE mr.visit_id = v.id), "
      "(SELECT count(*) FROM medical_certificates mc WHERE mc.visit_id = v.id), "
      "(SELECT count(*) FROM prescriptions p WHERE p.visit_id = v.id)) FROM visits v WHERE v.id = $1";
  // Taken once and never refreshed, so a case that leaks a write also fails the cases after it;
  // the first failing trace names the culprit. concat_ws skips NULLs, so notes that go from NULL
  // to "ganti" add a piece to the text and the comparison still fails.
  const std::string before = One(state_sql, visit);

  struct Case {
    std::string name, method, path, body;
    long status;
    std::string answer;  // the whole body, or a piece of it for 422
  };
  const std::string visit_path = "/api/v1/visits/" + visit;
  // The tail of a body: it begins with the quote that closes the tariff id, so {"tariff_id":" + id
  // + this tail is a complete object. The accepted charge at the end uses it too, which leaves the
  // tariff as the only difference from the refused ones.
  const std::string charge =
      R"(","charge_type":"consultation","charge_name":"Konsultasi","quantity":1,"unit_price":5})";
  // The head of a body, ending in a comma: a further field and the closing brace must follow it.
  const std::string certificate =
      R"({"visit_id":")" + visit + R"(","certificate_type":"sehat","certificate_number":"R1",)";
  std::vector<Case> cases;
  // Seven requests for each of two doctors, 14 cases. Both doctors expect the same body, which is
  // how a foreign id is shown to be indistinguishable from an unknown one.
  for (const auto& [who, doctor] : {std::pair{"another centre's", kDoctorB}, std::pair{"an unknown", kUnknown}}) {
    // Copied into strings because a literal and a const char* cannot be joined with +.
    const std::string d = doctor;
    const std::string w = who;
    cases.push_back({"registration with " + w + " doctor", "POST", "/api/v1/visits",
                     R"({"patient_id":")" + patient + R"(","poli_id":")" + kUmum + R"(","doctor_id":")" + d + "\"}",
                     404, testsupport::NotFoundBody("Doctor")});
    // The valid notes travel with the refused doctor, so storing part of the request would change
    // the snapshot.
    cases.push_back({"visit update with " + w + " doctor", "PUT", visit_path,
                     R"({"doctor_id":")" + d + R"(","notes":"ganti"})", 404, testsupport::NotFoundBody("Doctor")});
    cases.push_back({"completion with " + w + " doctor", "POST", visit_path + "/complete",
                     R"({"outcome_status":"sembuh","doctor_id":")" + d + "\"}", 404,
                     testsupport::NotFoundBody("Doctor")});
    cases.push_back({"medical record save with " + w + " doctor", "POST", "/api/v1/emr/medical-records",
                     R"({"visit_id":")" + visit + R"(","doctor_id":")" + d + R"(","plan":"ganti"})", 404,
                     testsupport::NotFoundBody("Doctor")});
    cases.push_back({"medical record update with " + w + " doctor", "PUT", "/api/v1/emr/medical-records/" + record,
                     R"({"doctor_id":")" + d + R"(","plan":"ganti"})", 404, testsupport::NotFoundBody("Doctor")});
    cases.push_back({"certificate with " + w + " doctor", "POST", "/api/v1/emr/medical-certificates",
                     certificate + R"("doctor_id":")" + d + "\"}", 404, testsupport::NotFoundBody("Doctor")});
    // The doctor here is centre A's own, so the assistant is the only reference left to refuse.
    cases.push_back({"certificate with " + w + " assistant", "POST", "/api/v1/emr/medical-certificates",
                     certificate + R"("doctor_id":")" + kDoctorA + R"(","assistant_id":")" + d + "\"}", 404,
                     testsupport::NotFoundBody("Assistant")});
  }
  for (const auto& [who, tariff] :
       {std::pair<std::string, std::string>{"another centre's", tariff_b}, {"an unknown", kUnknown}}) {
    cases.push_back({"charge with " + who + " tariff", "POST", "/api/v1/billing/visits/" + visit + "/charges",
                     R"({"tariff_id":")" + tariff + charge, 404, testsupport::NotFoundBody("Tariff")});
  }
  // References the areas checked already, kept in the table.
  cases.push_back({"registration at another centre's clinic", "POST", "/api/v1/visits",
                   R"({"patient_id":")" + patient + R"(","poli_id":")" + kPoliB + "\"}", 404,
                   testsupport::NotFoundBody("Poli")});
  cases.push_back({"registration of another centre's patient", "POST", "/api/v1/visits",
                   R"({"patient_id":")" + patient_b + R"(","poli_id":")" + kUmum + "\"}", 404,
                   testsupport::NotFoundBody("Patient")});
  cases.push_back({"visit moved to another centre's clinic", "PUT", visit_path,
                   R"({"poli_id":")" + std::string(kPoliB) + R"(","notes":"ganti"})", 404,
                   testsupport::NotFoundBody("Poli")});
  // Here the visit is centre A's and only the record is foreign; the expected refusal is a 422
  // about the mismatch, not a 404.
  cases.push_back({"prescription with another centre's medical record", "POST", "/api/v1/emr/prescriptions",
                   R"({"visit_id":")" + visit + R"(","medical_record_id":")" + record_b +
                       R"(","items":[{"medicine_name":"Obat","dosage":"3x1","quantity":1}]})",
                   422, "The medical record is not the record of the visit"});
  cases.push_back({"vital signs of another centre's visit", "POST", "/api/v1/emr/vital-signs",
                   R"({"visit_id":")" + visit_b + "\"}", 404, testsupport::NotFoundBody("Visit")});
  cases.push_back({"diagnosis on another centre's medical record", "POST", "/api/v1/emr/diagnoses",
                   R"({"medical_record_id":")" + record_b + R"(","icd10_code":"A00","diagnosis_type":"primary"})", 404,
                   testsupport::NotFoundBody("Medical record")});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any method other than PUT is sent as POST, so a case with a third method needs a branch
    // here.
    testsupport::HttpResponse res = c.method == "PUT" ? srv->Put(c.path, c.body, a) : srv->Post(c.path, c.body, a);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 422) {
      EXPECT_NE(res.body.find(c.answer), std::string::npos) << res.body;
    } else {
      // The whole body is compared, so an extra detail that gave away a foreign record would fail.
      EXPECT_EQ(res.body, c.answer);
    }
    EXPECT_EQ(One(state_sql, visit), before);
  }
  // The snapshot covers only centre A's visit, while the vital signs and diagnosis cases aim at
  // centre B's records, so those are counted separately.
  EXPECT_EQ(One("SELECT count(*) FROM vital_signs WHERE visit_id = $1", visit_b), "0");
  EXPECT_EQ(One("SELECT count(*) FROM diagnoses WHERE medical_record_id = $1", record_b), "0");

  // The centre's own doctor and tariff are taken.
  auto moved = srv->Put(visit_path, R"({"doctor_id":")" + std::string(kDoctorA) + "\"}", a);
  EXPECT_EQ(moved.status, 200) << moved.body;
  const std::string tariff_a = One(
      "INSERT INTO tariffs (puskesmas_id, code, name, price) VALUES ($1, 'REF-A', 'Tarif A', 10) RETURNING id::text",
      kCentreA);
  auto charged = srv->Post("/api/v1/billing/visits/" + visit + "/charges", R"({"tariff_id":")" + tariff_a + charge, a);
  EXPECT_EQ(charged.status, 201) << charged.body;
}

}  // namespace
