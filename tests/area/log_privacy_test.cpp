// The log lines of the main patient flows carry identifiers (patient id,
// record number) and never a patient's name, NIK, phone, address, e-mail or
// clinical text: registration and its update, search, a refused duplicate,
// the CSV import, the portal's self-registration, a visit with its medical
// record, diagnosis, prescription and signature, the insurer's member lookups
// by NIK and card number, and the delete. Every line the server wrote during
// them is scanned.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "support/api.hpp"
#include "support/log_lines.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

namespace json = boost::json;
using testsupport::Body;
using testsupport::Data;
using testsupport::Str;

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kBoundary = "PrivacyBoundary5sQ2xv";

// What no log line may hold, each unlike anything else the flows write.
constexpr const char* kName = "Zulaikha Privasiwati";
constexpr const char* kRenamed = "Zulaikha Rahasianingsih";
constexpr const char* kNik = "3271998877665544";
constexpr const char* kPhone = "081377788899";
constexpr const char* kNewPhone = "081366655544";
constexpr const char* kAddress = "Jalan Kenari Tersembunyi 77";
constexpr const char* kNewAddress = "Gang Melati Sunyi 12";
constexpr const char* kComplaint = "nyeri ulu hati sejak kemarin malam";
constexpr const char* kFinding = "nyeri tekan epigastrium";
constexpr const char* kDiagnosisNote = "curiga tukak lambung";
constexpr const char* kRxNote = "minum sebelum makan pagi";
constexpr const char* kImportedName = "Kusumawardhani Impornama";
constexpr const char* kImportedNik = "3271554433221100";
constexpr const char* kImportedPhone = "081311122233";
constexpr const char* kImportedAddress = "Jalan Impor Rahasia 5";
constexpr const char* kPortalName = "Wiraatmaja Portalnama";
constexpr const char* kPortalNik = "3271443322110099";
constexpr const char* kPortalPhone = "081344455566";
constexpr const char* kPortalEmail = "wiraatmaja.portal@mail.test";
constexpr const char* kCardNumber = "0001447788990";

std::string Lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

class LogPrivacyTest : public testsupport::ClinicalTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }

  static std::vector<std::string> Auth() {
    return testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, kUser, kCentreA);
  }
  static testsupport::HttpResponse Expect(long status, const testsupport::HttpResponse& res) {
    EXPECT_EQ(res.status, status) << res.body;
    return res;
  }
};

TEST_F(LogPrivacyTest, NoPersonalDataInAnyLogLine) {
  std::string sink;
  platform::log::CaptureForTesting(&sink);

  // Registration, its update, search, a refused duplicate.
  auto created = Expect(201, srv->Post("/api/v1/patients",
                                       std::string(R"({"full_name":")") + kName + R"(","nik":")" + kNik +
                                           R"(","birth_date":"1988-02-14","gender":"female","phone":")" + kPhone +
                                           R"(","address":")" + kAddress + R"(","email":"zulaikha@mail.test"})",
                                       Auth()));
  const auto patient = Data(Body(created));
  const std::string patient_id = Str(patient, "id");
  const std::string mrn = Str(patient, "medical_record_number");
  Expect(200, srv->Put("/api/v1/patients/" + patient_id,
                       std::string(R"({"full_name":")") + kRenamed + R"(","phone":")" + kNewPhone + R"(","address":")" +
                           kNewAddress + R"("})",
                       Auth()));
  Expect(200, srv->Get("/api/v1/patients?search=Zulaikha", Auth()));
  Expect(200, srv->Get("/api/v1/patients/search?q=Zulaikha", Auth()));
  Expect(409, srv->Post("/api/v1/patients", std::string(R"({"full_name":")") + kName + R"(","nik":")" + kNik + R"("})",
                        Auth()));

  // The CSV import.
  std::string csv = std::string("nama,nik,tanggal_lahir,jenis_kelamin,telepon,alamat,no_bpjs,asuransi\n") +
                    kImportedName + "," + kImportedNik + ",1975-07-01,male," + kImportedPhone + "," + kImportedAddress +
                    ",,\n";
  auto import_headers = Auth();
  import_headers.push_back(std::string("Content-Type: multipart/form-data; boundary=") + kBoundary);
  Expect(200, srv->Do({"POST", "/api/v1/patients/import",
                       std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pasien.csv\"\r\n"
                           "Content-Type: text/csv\r\n\r\n" +
                           csv + "\r\n--" + kBoundary + "--\r\n",
                       import_headers}));

  // The portal's self-registration.
  Expect(201, srv->Post("/api/v1/patient-portal/register",
                        std::string(R"({"nik":")") + kPortalNik + R"(","full_name":")" + kPortalName +
                            R"(","birth_date":"1992-11-03","phone":")" + kPortalPhone + R"(","email":")" +
                            kPortalEmail + R"(","username":"wiraportal","password":"rahasia-pasien-1"})"));

  // A visit with its medical record, diagnosis, prescription and signature.
  auto visit = Expect(201, srv->Post("/api/v1/visits",
                                     R"({"patient_id":")" + patient_id + R"(","poli_id":")" + kUmum + R"("})", Auth()));
  const std::string visit_id = Str(Data(Body(visit)), "id");
  auto record =
      Expect(200, srv->Post("/api/v1/emr/medical-records",
                            R"({"visit_id":")" + visit_id + R"(","subjective":")" + kComplaint + R"(","objective":")" +
                                kFinding + R"(","assessment":")" + kDiagnosisNote + R"(","plan":")" + kRxNote + R"("})",
                            Auth()));
  const std::string record_id = Str(Data(Body(record)), "id");
  Expect(201, srv->Post("/api/v1/emr/diagnoses",
                        R"({"medical_record_id":")" + record_id + R"(","icd10_code":"K25","description":")" +
                            kDiagnosisNote + R"(","notes":")" + kFinding + R"("})",
                        Auth()));
  Expect(201, srv->Post("/api/v1/emr/prescriptions",
                        R"({"visit_id":")" + visit_id + R"(","medical_record_id":")" + record_id + R"(","notes":")" +
                            kRxNote + R"(","items":[{"medicine_name":"Omeprazol","dosage":"1 kaps","quantity":10}]})",
                        Auth()));
  Expect(200, srv->Post("/api/v1/emr/medical-records/" + record_id + "/sign", "{}", Auth()));

  // The insurer's member lookups name the member in their path (the client
  // is not configured here: the routes refuse, and are logged all the same).
  srv->Get(std::string("/api/v1/bpjs/pcare/peserta/") + kNik + "?jenis_kartu=nik", Auth());
  srv->Get(std::string("/api/v1/bpjs/pcare/peserta/nik/") + kNik, Auth());
  srv->Get(std::string("/api/v1/bpjs/pcare/kunjungan/riwayat/") + kCardNumber, Auth());

  Expect(204, srv->Delete("/api/v1/patients/" + patient_id, Auth()));
  platform::log::CaptureForTesting(nullptr);

  const std::string lowered = Lower(sink);
  for (const char* secret : {kName,       kRenamed,      kNik,         kPhone,         kNewPhone,
                             kAddress,    kNewAddress,   kComplaint,   kFinding,       kDiagnosisNote,
                             kRxNote,     kImportedName, kImportedNik, kImportedPhone, kImportedAddress,
                             kPortalName, kPortalNik,    kPortalPhone, kPortalEmail,   kCardNumber}) {
    EXPECT_EQ(lowered.find(Lower(secret)), std::string::npos) << secret << " is in the log:\n" << sink;
  }
  // The first names alone too (a name cut or reordered).
  EXPECT_EQ(lowered.find("zulaikha"), std::string::npos);
  EXPECT_EQ(lowered.find("privasiwati"), std::string::npos);

  // The lines still say what happened, and to which record.
  bool created_line = false, lookup_line = false;
  for (const auto& line : testsupport::Lines(sink)) {
    if (Str(line, "message") == "Patient created successfully" && Str(line, "patient_id") == patient_id)
      created_line = Str(line, "mrn") == mrn;
    if (Str(line, "path") == "/api/v1/bpjs/pcare/peserta/{keyword}") lookup_line = true;
  }
  EXPECT_TRUE(created_line) << sink;
  EXPECT_TRUE(lookup_line) << sink;
}

}  // namespace
