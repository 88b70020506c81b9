#pragma once
// Helpers of the API tests: reading an answer's JSON, a staff caller's
// headers, the health centres a test needs. The JSON accessors take
// Boost.JSON values: include <boost/json.hpp> where they are used.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "frame/config/config.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "support/test_server.hpp"

namespace testsupport {

// The answer's body as a JSON object; fails the test and gives {} when it is none.
boost::json::object Body(const HttpResponse& res);
// o[key] as text; "" when absent or not a string.
std::string Str(const boost::json::object& o, std::string_view key);
// o[key] as a comparison shows it: the text of a string, "<absent>",
// "<null>", or the JSON of any other value.
std::string Shown(const boost::json::object& o, std::string_view key);
// o[key] as an integer (a double truncated); -1 when absent or not a number.
int64_t Int(const boost::json::object& o, std::string_view key);
// body["data"] as an object; {} when absent or not an object.
boost::json::object Data(const boost::json::object& body);
// The answer's data as an object; fails the test and gives {} when the body
// is no JSON object or its data none.
boost::json::object Data(const HttpResponse& res);
// The text as a JSON string literal.
std::string Quote(const std::string& s);
// The answer of a refusal with only a message: {"success":false,"message":"<message>"}.
std::string FailureBody(const std::string& message);
// The answer of a missing record: "<what> not found" with the NOT_FOUND error.
std::string NotFoundBody(const std::string& what);

// An instant at a wall-clock time of the server's local zone.
platform::Time LocalAt(int y, int mo, int d, int h, int mi);

// The headers of a staff caller: a token with these permission codes for
// this user of this centre.
std::vector<std::string> StaffHeaders(const config::Config& cfg, platform::List<std::string> permissions,
                                      const std::string& user_id, const std::string& centre_id);

// Adds a health centre; fails the test when it cannot.
void SeedCentre(const TestServer& srv, const std::string& id, const std::string& code, const std::string& name,
                const std::string& type = "Rawat Inap");

// Runs a statement with text parameters; fails the test when it fails.
void DbExec(const TestServer& srv, const std::string& sql, const std::vector<std::string>& args = {});
// The first column of the first row as text ("" for NULL, "<none>" without a row).
std::string DbText(const TestServer& srv, const std::string& sql, const std::vector<std::string>& args = {});
// DbText where the statement must give a row: a missing row fails the test too.
std::string DbRow(const TestServer& srv, const std::string& sql, const std::vector<std::string>& args = {});

// A patient of the centre with that medical record number; its id.
std::string SeedPatient(const TestServer& srv, const std::string& centre, const std::string& mrn,
                        const std::string& name);
// A visit of the patient today at a clinic of its own; its id. With a
// number, the visit has that number and its clinic the code "P<number>".
std::string SeedVisit(const TestServer& srv, const std::string& centre, const std::string& patient);
std::string SeedVisit(const TestServer& srv, const std::string& centre, const std::string& patient,
                      const std::string& number);
// A special-programme activity of the centre ("TB", today) and a participant
// of it for the patient at the visit (none when visit is empty); the
// participant's id.
std::string SeedParticipant(const TestServer& srv, const std::string& centre, const std::string& patient,
                            const std::string& visit);
// Adds a patient row of the centre (SeedPatient with a random number) and
// gives its id.
std::string SeedPatientRow(const TestServer& srv, const std::string& centre, const std::string& name);
// Adds a visit row of the patient at the clinic on the date ("YYYY-MM-DD")
// with the status and gives its id (DbText: a failure fails the test).
std::string SeedVisitRow(const TestServer& srv, const std::string& centre, const std::string& patient,
                         const std::string& poli, const std::string& date, const std::string& status = "registered");
// A patient and a visit of the centre (SeedPatient, SeedVisit) and the
// visit's medical record; tag makes the patient's number unique.
struct SeededVisit {
  std::string patient, visit, medical_record;
};
SeededVisit SeedVisitWithRecord(const TestServer& srv, const std::string& centre, const std::string& tag);

// Runs the two requests at once (both threads start together) and gives
// their answers.
template <class A, class B>
std::pair<HttpResponse, HttpResponse> Together(A first, B second) {
  std::latch start(2);
  HttpResponse ra, rb;
  std::thread ta([&] {
    start.arrive_and_wait();
    ra = first();
  });
  std::thread tb([&] {
    start.arrive_and_wait();
    rb = second();
  });
  ta.join();
  tb.join();
  return {ra, rb};
}

}  // namespace testsupport
