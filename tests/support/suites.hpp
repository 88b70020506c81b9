#pragma once
// Fixtures of the API tests that share one server per suite: the plain one
// with the suite's health centres, the one of the clinical areas (visits
// registered over the API) and the one of the programme registers (a
// participant at a visit per test).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/json/types.hpp"
#include "support/test_server.hpp"

namespace testsupport {

// A health centre a suite adds (SeedCentre).
struct CentreRow {
  const char* id;
  const char* code;
  const char* name;
  const char* type = "Rawat Inap";
};

// One server for every test of a suite against a fresh database: the
// fixture's SetUpTestSuite calls StartServer with the centres its tests need;
// the server stops after the suite.
class ServerTest : public ::testing::Test {
 protected:
  static void StartServer(std::initializer_list<CentreRow> centres = {});
  // The same with a configuration that adjust edits first (TestServer).
  static void StartServer(const std::function<void(config::Config&)>& adjust,
                          std::initializer_list<CentreRow> centres = {});
  static void TearDownTestSuite();

  static inline TestServer* srv = nullptr;
};

// The clinical areas' suites (medical records, pharmacy, laboratory,
// radiology, emergency, inpatient): centre A is the centre the migrations
// seed with its clinics; a suite adds centres of its own with SeedClinic.
// Patients and visits are registered over the API, as the front desk does.
class ClinicalTest : public ServerTest {
 protected:
  static constexpr const char* kCentreA = "00000000-0000-4000-8000-000000000001";  // seeded with its clinics
  static constexpr const char* kUmum = "00000000-0000-4000-8006-000000000001";     // its general clinic

  // A clinic of the centre, coded "UMUM".
  static void SeedClinic(const char* centre, const char* poli, const std::string& name);
  // A patient registered over the API by that caller; its id.
  static std::string RegisterPatient(const std::vector<std::string>& auth, const std::string& name,
                                     const std::string& address);
  // A visit of the patient at the clinic registered over the API; its id.
  static std::string RegisterVisit(const std::vector<std::string>& auth, const std::string& patient,
                                   const std::string& poli);
  // DbExec and DbRow on the suite's server.
  static void Exec(const std::string& sql, const std::vector<std::string>& args = {});
  static std::string One(const std::string& sql);
  static std::string One(const std::string& sql, const std::string& arg);
  // One as a number (a count); -1 without a row.
  static int64_t Count(const std::string& sql, const std::string& arg);
};

// A programme register's suite (TB, HIV, IMS): centres A and B, a staff
// caller with the medical-record permissions, and per test a patient with a
// visit and a participation in a programme activity.
class RegisterTest : public ServerTest {
 protected:
  static constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
  static constexpr const char* kUnknown = "6d1e0c52-3c1e-4b7a-9d57-0e5b7c8f1a23";

  struct Chain {
    std::string patient, visit, participant;
  };

  // Starts the server with the two centres coded "<tag>-A" and "<tag>-B";
  // the tag also names the seeded patients ("<tag>-<n>", "Pasien <tag>").
  static void StartRegister(const std::string& tag, const char* centre_a, const char* centre_b);
  static std::vector<std::string> Auth(const char* centre);
  // A participant at a visit (or at none, with_visit false).
  static Chain Make(const char* centre, bool with_visit = true);
  // The chain's ids as the members of a body: "visit_id":"…","participant_id":"…".
  static std::string Ids(const Chain& c);

  // A body sent to a register and the answer it must get.
  struct Post {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  // Sends each body to path as the centre's caller.
  static void ExpectPosts(const char* centre, const std::string& path, const std::vector<Post>& cases);
  // A visit's record read (path + "/visit/" + visit) and the answer it must get.
  struct Read {
    const char* name;
    std::string visit;
    int status;
    std::string answer;
  };
  static void ExpectReads(const char* centre, const std::string& path, const std::vector<Read>& reads);
  // Centre B's caller names the visit of a's saved record with B's own
  // participant and other content (member, as a body's "key":value): 404,
  // and the table's row of that visit stays as it was.
  static void ExpectNoOverwriteFromB(const char* centre_b, const std::string& path, const std::string& table,
                                     const Chain& a, const std::string& member);
  // Eight first saves of one visit at once (body(i) is the i-th): every one
  // answers 200 and the table ends with one row of the visit.
  static void ExpectConcurrentSavesLeaveOneRow(const char* centre, const std::string& path, const std::string& table,
                                               const std::string& visit, const std::function<std::string(int)>& body);

 private:
  static inline std::string tag_;
};

}  // namespace testsupport
