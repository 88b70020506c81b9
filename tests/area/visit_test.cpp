// Visits, their numbers, the daily queue, visit update, status and completion
// over real HTTP against the whole server and PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/clock.hpp"
#include "platform/db/db.hpp"
#include "platform/time.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::StaffToken;

namespace {

namespace json = boost::json;
using testsupport::LocalAt;

// The caller's id in the tokens; the tests find it again in created_by and updated_by.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
// A second clinic of centre A, already in the database with the code GIGI. It serves for clinic
// changes and for queues apart from that of kUmum.
constexpr const char* kGigi = "00000000-0000-4000-8006-000000000002";
constexpr const char* kCentreB = "3e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
constexpr const char* kPoliB = "4f2a3b4c-5d6e-4f70-8b8c-0d1e2f3a4b5c";
constexpr const char* kInactive = "5a3b4c5d-6e7f-4081-9c9d-1e2f3a4b5c6d";  // an inactive clinic of centre A
constexpr const char* kCentreL = "6b4c5d6e-7f80-4192-8dae-2f3a4b5c6d7e";   // used by the list test alone
constexpr const char* kPoliL = "7c5d6e7f-8091-42a3-9ebf-3a4b5c6d7e8f";
// What the queue shows as the centre of its nested patient and visit.
constexpr const char* kZeroUuid = "00000000-0000-0000-0000-000000000000";
constexpr const char* kDoctor = "22222222-3333-4444-8555-666666666666";   // a staff member of centre A
constexpr const char* kDoctorB = "33333333-4444-4555-8666-777777777777";  // one of centre B

// The expected errors are compared as whole bodies, so the order of the keys and the closing
// newline count.
const std::string kVisitMissing =
    "{\"success\":false,\"message\":\"Visit not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":"
    "\"Visit not found\"}]}\n";
const std::string kPoliMissing =
    "{\"success\":false,\"message\":\"Poli not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":"
    "\"Poli not found\"}]}\n";
const std::string kInternal =
    "{\"success\":false,\"message\":\"Internal server error\",\"errors\":[{\"code\":\"INTERNAL_ERROR\",\"message\":"
    "\"Internal server error\"}]}\n";

// The tests share one database, and visit numbers count per centre and day. Each test therefore
// registers on days of its own, which lets it expect numbers from 0001. A new test has to take a
// free day, and a Sunday also uses up the Monday after it.
class VisitTest : public testsupport::ClinicalTest {
 protected:
  // The order follows the references: centres first, then their clinics, then the staff.
  static void SetUpTestSuite() {
    StartServer();
    Exec(
        "INSERT INTO puskesmas (id, code, name, type) VALUES ($1, 'VB', 'Puskesmas B', 'Non Rawat Inap'), "
        "($2, 'VL', 'Puskesmas L', 'Non Rawat Inap')",
        {kCentreB, kCentreL});
    // Both clinics have the code UMUM, as centre A's has, so a lookup by code alone would mix up
    // the centres. Centre L's has no room, and the list test relies on that key being left out.
    Exec(
        "INSERT INTO polis (id, puskesmas_id, code, name, room_number) VALUES ($1, $2, 'UMUM', 'Poli Umum B', "
        "'B-1'), ($3, $4, 'UMUM', 'Poli Umum L', NULL)",
        {kPoliB, kCentreB, kPoliL, kCentreL});
    Exec("INSERT INTO polis (id, puskesmas_id, code, name, is_active) VALUES ($1, $2, 'TUTUP', 'Poli Tutup', false)",
         {kInactive, kCentreA});
    // The doctors the visits name: staff of centre A and of centre B.
    Exec(
        "INSERT INTO users (id, puskesmas_id, username, email, password_hash, full_name) VALUES "
        "($1, $3, 'dokter.visit', 'dokter.visit@example.org', 'x', 'Dokter Kunjungan'), "
        "($2, $4, 'dokter.visit.b', 'dokter.visit.b@example.org', 'x', 'Dokter B')",
        {kDoctor, kDoctorB, kCentreA, kCentreB});
  }
  // The clock is a setting of the whole process, so it is reset before the server goes down and
  // does not reach another suite.
  static void TearDownTestSuite() {
    platform::SetClockForTesting({});
    ServerTest::TearDownTestSuite();
  }
  // Runs after each test, also after one that an ASSERT ended early, so a fixed day does not leak
  // into the next.
  void TearDown() override { platform::SetClockForTesting({}); }

  // The same user and rights for whichever centre is given, so what differs between two callers is
  // the centre alone. patients:delete is there for the tests that delete a patient.
  static std::vector<std::string> Auth(const char* centre) {
    return testsupport::StaffHeaders(
        srv->Config(),
        std::vector<std::string>{"patients:read", "patients:write", "patients:delete", "visits:read", "visits:write"},
        kUser, centre);
  }
  // The clock stands still at the given local time until it is set again. The time is captured by
  // value because the function outlives this call.
  static void ClockAt(int y, int mo, int d, int h = 9, int mi = 0) {
    platform::Time t = LocalAt(y, mo, d, h, mi);
    platform::SetClockForTesting([t] { return t; });
  }
  // Registers through the API with a fixed address, which the Sunday test expects to find in the
  // visit's nested patient.
  static std::string Patient(const char* centre, const std::string& name) {
    return RegisterPatient(Auth(centre), name, "Jl. Kenanga 2");
  }
  // extra is raw JSON spliced in before the closing brace, so it must be empty or start with a
  // comma: R"(,"notes":"awal")" gives {"patient_id":"…","poli_id":"…","notes":"awal"}. A status
  // other than 201 is reported, and the missing data key then throws and ends the test.
  static json::value Register(const char* centre, const std::string& patient, const char* poli,
                              const std::string& extra = "") {
    auto res = srv->Post("/api/v1/visits",
                         R"({"patient_id":")" + patient + R"(","poli_id":")" + poli + "\"" + extra + "}", Auth(centre));
    EXPECT_EQ(res.status, 201) << res.body;
    return json::parse(res.body).at("data");
  }
  // Tells a missing key from an empty text: the first gives "<absent>", the second "". A value
  // that is not a string throws.
  static std::string Str(const json::value& v, const char* key) {
    return v.as_object().contains(key) ? std::string(v.at(key).as_string()) : std::string("<absent>");
  }
  // query is the part after the question mark, already encoded. The rows come back in the order of
  // the answer, which the queue test checks.
  static json::array Queue(const char* centre, const std::string& query) {
    auto res = srv->Get("/api/v1/queue?" + query, Auth(centre));
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body).at("data").as_array();
  }
};

TEST_F(VisitTest, SundayRegistrationIsDatedMonday) {
  const std::string patient = Patient(kCentreA, "Indra Minggu");
  // 2 March 2025 is a Sunday, so the visit moves on to Monday 3 March, and its number and its
  // queue go by the moved date.
  ClockAt(2025, 3, 2, 10, 30);  // a Sunday
  auto v = Register(kCentreA, patient, kUmum, R"(,"chief_complaint":"Demam")");
  EXPECT_EQ(Str(v, "visit_date"), "2025-03-03T00:00:00Z");
  // The number is V, the visit's date and a four-digit count: V20250303-0001 is the first of 3
  // March in this centre.
  EXPECT_EQ(Str(v, "visit_number"), "V20250303-0001");
  EXPECT_EQ(v.at("queue_number"), 1);
  EXPECT_EQ(Str(v, "visit_type"), "outpatient");
  EXPECT_EQ(Str(v, "visit_status"), "registered");
  EXPECT_EQ(Str(v, "payment_status"), "unpaid");
  EXPECT_EQ(v.at("total_amount"), 0);
  EXPECT_EQ(v.at("paid_amount"), 0);
  EXPECT_EQ(Str(v, "chief_complaint"), "Demam");
  // The key is left out until the visit is completed, not sent as null.
  EXPECT_FALSE(v.as_object().contains("completed_at"));
  EXPECT_EQ(Str(v.at("patient"), "address"), "Jl. Kenanga 2");
  // The whole object is compared, so a further key in the nested clinic would fail here too.
  EXPECT_EQ(v.at("poli"), json::parse(R"({"id":")" + std::string(kUmum) +
                                      R"(","code":"UMUM","name":"Poli Umum","room_number":"R-101"})"));

  // Its queue row is in Monday's queue, not Sunday's.
  auto monday = Queue(kCentreA, std::string("poli_id=") + kUmum + "&queue_date=2025-03-03");
  ASSERT_EQ(monday.size(), 1u);
  EXPECT_EQ(Str(monday[0], "visit_id"), Str(v, "id"));
  EXPECT_EQ(monday[0].at("queue_number"), 1);
  // The same clinic on the day of the request has no row, so the queue goes by the visit's date
  // and not by the time of registration.
  EXPECT_TRUE(Queue(kCentreA, std::string("poli_id=") + kUmum + "&queue_date=2025-03-02").empty());
  EXPECT_EQ(One("SELECT queue_date::text FROM visit_queues WHERE visit_id = $1", Str(v, "id")), "2025-03-03");
  // Without a date the queue is that of the clock's own day: Sunday's is empty.
  EXPECT_TRUE(Queue(kCentreA, std::string("poli_id=") + kUmum).empty());
  // Only the clock moves: the same request without a date now finds the row, as today has become
  // the visit's day.
  ClockAt(2025, 3, 3, 8, 0);
  EXPECT_EQ(Queue(kCentreA, std::string("poli_id=") + kUmum).size(), 1u);

  // Saturday just before midnight keeps its day.
  ClockAt(2025, 3, 8, 23, 59);
  // One minute later it would be Sunday, and the visit would belong to Monday the 10th. At 23:59
  // on Saturday it still keeps the 8th.
  auto sat = Register(kCentreA, patient, kUmum);
  EXPECT_EQ(Str(sat, "visit_date"), "2025-03-08T00:00:00Z");
  EXPECT_EQ(Str(sat, "visit_number"), "V20250308-0001");
}

TEST_F(VisitTest, NumbersPerCentreClinicAndDay) {
  const std::string pa = Patient(kCentreA, "Joko Nomor"), pb = Patient(kCentreB, "Kartika Nomor");
  // Four visits on one day and one on the next show the two counters apart: the visit number runs
  // per centre and day, the queue number per clinic and day.
  ClockAt(2025, 3, 4);
  auto v1 = Register(kCentreA, pa, kUmum);
  auto v2 = Register(kCentreA, pa, kUmum);
  auto v3 = Register(kCentreA, pa, kGigi);
  auto vb = Register(kCentreB, pb, kPoliB);
  ClockAt(2025, 3, 5);
  auto next_day = Register(kCentreA, pa, kUmum);

  // Holds a reference to the answer, which is fine here because the values live until the end of
  // the test.
  struct Want {
    const json::value& v;
    const char* number;
    int queue;
  };
  // The third visit shows the difference: it is number 0003 of its centre's day but first in the
  // queue of the other clinic. Centre B starts at 0001 again, and so does the next day.
  const Want wants[] = {{v1, "V20250304-0001", 1},
                        {v2, "V20250304-0002", 2},
                        {v3, "V20250304-0003", 1},
                        {vb, "V20250304-0001", 1},
                        {next_day, "V20250305-0001", 1}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.number);
    EXPECT_EQ(Str(w.v, "visit_number"), w.number);
    EXPECT_EQ(w.v.at("queue_number"), w.queue);
  }
}

TEST_F(VisitTest, QueueOrderAndFilters) {
  const std::string p1 = Patient(kCentreA, "Lina Antre"), p2 = Patient(kCentreA, "Mira Antre"),
                    p3 = Patient(kCentreA, "Nina Antre");
  ClockAt(2025, 3, 6);
  // Three patients in a known order. The second will be deleted and the third will change clinic,
  // so both changes can be read off one queue.
  auto v1 = Register(kCentreA, p1, kUmum, R"(,"chief_complaint":"Batuk")");
  auto v2 = Register(kCentreA, p2, kUmum);
  auto v3 = Register(kCentreA, p3, kUmum);
  const std::string day = std::string("poli_id=") + kUmum + "&queue_date=2025-03-06";

  auto rows = Queue(kCentreA, day);
  ASSERT_EQ(rows.size(), 3u);
  // Rows come by queue number, starting at 1, so index i holds number i + 1.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i].at("queue_number"), static_cast<int>(i + 1));
  const auto& first = rows[0];
  EXPECT_EQ(Str(first, "visit_id"), Str(v1, "id"));
  EXPECT_EQ(Str(first, "queue_status"), "registered");
  // The row has not been called yet, and the time is left out rather than sent as null.
  EXPECT_FALSE(first.as_object().contains("called_at"));
  EXPECT_FALSE(first.as_object().contains("queue_date"));
  EXPECT_EQ(Str(first.at("patient"), "full_name"), "Lina Antre");
  // The nested patient carries the zero id instead of its real centre. The answer's shape is
  // pinned here, so do not take this field as the patient's centre.
  EXPECT_EQ(Str(first.at("patient"), "puskesmas_id"), kZeroUuid);
  EXPECT_EQ(Str(first.at("poli"), "code"), "UMUM");
  const auto& nested = first.at("visit");
  EXPECT_EQ(Str(nested, "visit_number"), Str(v1, "visit_number"));
  EXPECT_EQ(Str(nested, "chief_complaint"), "Batuk");
  EXPECT_EQ(Str(nested, "puskesmas_id"), kZeroUuid);
  // The nested visit's date is the zero time, although the visit is dated 6 March.
  EXPECT_EQ(Str(nested, "visit_date"), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(nested.as_object().contains("queue_number"));
  EXPECT_EQ(Str(nested.at("patient"), "full_name"), "Lina Antre");

  EXPECT_EQ(Queue(kCentreA, day + "&status=registered").size(), 3u);
  // The filter is applied to the rows, none of which is waiting yet.
  EXPECT_TRUE(Queue(kCentreA, day + "&status=waiting").empty());
  // A clinic of another centre, and one that does not exist: empty lists.
  EXPECT_TRUE(Queue(kCentreB, day).empty());
  EXPECT_TRUE(Queue(kCentreA, "poli_id=9f9f9f9f-9f9f-4f9f-9f9f-9f9f9f9f9f9f&queue_date=2025-03-06").empty());

  // The exact body is expected, since the status alone would not tell a missing clinic id from an
  // unreadable one: both are 400.
  struct Bad {
    std::string query;
    long status;
    std::string body;
  };
  // An absent and an empty poli_id count as the same mistake. A date in another layout is refused
  // with 422, unlike the visit list, which drops a date it cannot use.
  const Bad bad[] = {
      {"", 400, "{\"success\":false,\"message\":\"poli_id is required\"}\n"},
      {"poli_id=", 400, "{\"success\":false,\"message\":\"poli_id is required\"}\n"},
      {"poli_id=umum", 400, "{\"success\":false,\"message\":\"Invalid poli ID\"}\n"},
      {std::string("poli_id=") + kUmum + "&queue_date=06-03-2025", 422,
       "{\"success\":false,\"message\":\"Invalid queue date format\",\"errors\":[{\"code\":\"VALIDATION_ERROR\","
       "\"message\":\"Invalid queue date format\"}]}\n"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.query);
    auto res = srv->Get("/api/v1/queue?" + b.query, Auth(kCentreA));
    EXPECT_EQ(res.status, b.status);
    EXPECT_EQ(res.body, b.body);
  }

  // The nested visit shows its current state; a clinic change leaves the row
  // in the queue of the clinic of registration.
  ASSERT_EQ(srv->Put("/api/v1/visits/" + Str(v3, "id"),
                     std::string(R"({"poli_id":")") + kGigi + R"(","visit_status":"waiting"})", Auth(kCentreA))
                .status,
            200);
  // A soft-deleted patient's row is left out.
  ASSERT_EQ(srv->Delete("/api/v1/patients/" + p2, Auth(kCentreA)).status, 204);
  // Read again after both changes: of three rows, the second patient's is gone and the other two
  // keep their order.
  rows = Queue(kCentreA, day);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Str(rows[0], "visit_id"), Str(v1, "id"));
  EXPECT_EQ(Str(rows[1], "visit_id"), Str(v3, "id"));
  EXPECT_EQ(Str(rows[1].at("visit"), "visit_status"), "waiting");
  // The visit now belongs to kGigi, but its queue row keeps the clinic it was registered in. The
  // check after this one shows that no row was added to the other queue.
  EXPECT_EQ(Str(rows[1], "poli_id"), kUmum);
  EXPECT_TRUE(Queue(kCentreA, std::string("poli_id=") + kGigi + "&queue_date=2025-03-06").empty());
  (void)v2;
}

TEST_F(VisitTest, StatusChangesSetTheirTimes) {
  const std::string patient = Patient(kCentreA, "Oki Status");
  ClockAt(2025, 3, 10);
  auto v = Register(kCentreA, patient, kUmum);
  const std::string id = Str(v, "id"), path = "/api/v1/visits/" + id + "/status";
  // Taken from the database before any change, so that the first status change can be shown to
  // move it.
  const std::string updated0 = One("SELECT updated_at::text FROM visits WHERE id = $1", id);

  auto res = srv->Put(path, R"({"status":"in_progress"})", Auth(kCentreA));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"success\":true,\"message\":\"Visit status updated successfully\"}\n");
  // Kept as text and compared with the next stamp further down.
  const std::string served1 = One("SELECT served_at::text FROM visits WHERE id = $1", id);
  EXPECT_FALSE(served1.empty());
  EXPECT_EQ(One("SELECT updated_by::text FROM visits WHERE id = $1", id), kUser);
  EXPECT_NE(One("SELECT updated_at::text FROM visits WHERE id = $1", id), updated0);

  // The same status once more is not a conflict; it succeeds and stamps again.
  ASSERT_EQ(srv->Put(path, R"({"status":"in_progress"})", Auth(kCentreA)).status, 200);
  // The test clock stands still, so a stamp taken from it would come out equal and fail: served_at
  // has to come from a clock that moves. The texts begin with the year, so the later time also
  // sorts later.
  EXPECT_GT(One("SELECT served_at::text FROM visits WHERE id = $1", id), served1);
  // A bare boolean comes back as t, PostgreSQL's short form; where a query casts it to text the
  // tests expect true instead.
  EXPECT_EQ(One("SELECT completed_at IS NULL FROM visits WHERE id = $1", id), "t");

  ASSERT_EQ(srv->Put(path, R"({"status":"completed"})", Auth(kCentreA)).status, 200);
  const std::string completed = One("SELECT completed_at::text FROM visits WHERE id = $1", id);
  EXPECT_FALSE(completed.empty());
  // Setting the status to completed stamps completed_at only. The outcome and its time belong to
  // the completion route.
  EXPECT_EQ(One("SELECT outcome_status IS NULL AND outcome_at IS NULL FROM visits WHERE id = $1", id), "t");
  auto got = json::parse(srv->Get("/api/v1/visits/" + id, Auth(kCentreA)).body).at("data");
  EXPECT_EQ(Str(got, "visit_status"), "completed");
  EXPECT_TRUE(got.as_object().contains("completed_at"));

  // Any status may follow; an earlier stamp stays.
  ASSERT_EQ(srv->Put(path, R"({"status":"registered"})", Auth(kCentreA)).status, 200);
  // Going back to registered does not clear the stamp, so a filled completed_at does not prove
  // that a visit is completed now.
  EXPECT_EQ(One("SELECT completed_at::text FROM visits WHERE id = $1", id), completed);
  EXPECT_EQ(One("SELECT visit_status FROM visits WHERE id = $1", id), "registered");

  // An unknown status and a missing one are both invalid input, while an unreadable visit id is
  // caught with a message of its own.
  EXPECT_EQ(srv->Put(path, R"({"status":"done"})", Auth(kCentreA)).status, 422);
  EXPECT_EQ(srv->Put(path, R"({})", Auth(kCentreA)).status, 422);
  EXPECT_EQ(srv->Put("/api/v1/visits/nope/status", R"({"status":"waiting"})", Auth(kCentreA)).body,
            "{\"success\":false,\"message\":\"Invalid visit ID\"}\n");
  // The path is known but not for GET, hence 405 and not 404.
  EXPECT_EQ(srv->Get(path, Auth(kCentreA)).status, 405);
}

TEST_F(VisitTest, CompletionStoresTheOutcome) {
  // The code may already be in the reference list, and then the insert does nothing.
  Exec(
      "INSERT INTO icd10_codes (code, name, name_id) VALUES ('J06.9', 'Acute upper respiratory infection', "
      "'Infeksi saluran pernapasan atas akut') ON CONFLICT DO NOTHING");
  const std::string patient = Patient(kCentreA, "Putri Selesai");
  ClockAt(2025, 3, 11);
  const std::string doctor = kDoctor;
  // The doctor and the notes are set at registration so that the completion can be shown to leave
  // them alone.
  auto v = Register(kCentreA, patient, kUmum, R"(,"doctor_id":")" + doctor + R"(","notes":"catatan")");
  const std::string id = Str(v, "id"), path = "/api/v1/visits/" + id + "/complete";

  auto res = srv->Post(path,
                       R"({"outcome_status":"sembuh","outcome_notes":"pulang","final_diagnosis_id":"J06.9",)"
                       R"("final_diagnosis_notes":"ringan"})",
                       Auth(kCentreA));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"success\":true,\"message\":\"Visit completed successfully\"}\n");
  // concat_ws skips nulls, so nine parts also mean that none of the nine is null. The last two say
  // that outcome and completion carry the same time, and that completing straight from registered
  // does not set served_at.
  EXPECT_EQ(
      One("SELECT concat_ws('|', visit_status, outcome_status, outcome_notes, final_diagnosis_id, "
          "final_diagnosis_notes, doctor_id, notes, (outcome_at = completed_at)::text, (served_at IS NULL)::text) "
          "FROM visits WHERE id = $1",
          id),
      "completed|sembuh|pulang|J06.9|ringan|" + doctor + "|catatan|true|true");
  auto got = json::parse(srv->Get("/api/v1/visits/" + id, Auth(kCentreA)).body).at("data");
  EXPECT_EQ(Str(got, "visit_status"), "completed");
  EXPECT_TRUE(got.as_object().contains("completed_at"));

  // Again, without the optional keys: they are cleared; the doctor stays. A
  // code the reference list does not hold is stored as sent.
  ASSERT_EQ(srv->Post(path, R"({"outcome_status":"rujuk","final_diagnosis_id":"X99.99"})", Auth(kCentreA)).status, 200);
  // The cleared fields are spelled NULL by coalesce, as concat_ws would otherwise drop them and a
  // cleared field would simply vanish from the text.
  EXPECT_EQ(One("SELECT concat_ws('|', outcome_status, coalesce(outcome_notes, 'NULL'), final_diagnosis_id, "
                "coalesce(final_diagnosis_notes, 'NULL'), doctor_id) FROM visits WHERE id = $1",
                id),
            "rujuk|NULL|X99.99|NULL|" + doctor);
  // The visit can still be read although its diagnosis is not in the reference list.
  EXPECT_EQ(srv->Get("/api/v1/visits/" + id, Auth(kCentreA)).status, 200);

  // The outcome status is required, and a doctor id has to be a UUID when one is sent. Text that
  // is not JSON fails earlier, with a different message.
  EXPECT_EQ(srv->Post(path, R"({"outcome_notes":"x"})", Auth(kCentreA)).status, 422);
  EXPECT_EQ(srv->Post(path, R"({"outcome_status":"x","doctor_id":"abc"})", Auth(kCentreA)).status, 422);
  EXPECT_EQ(srv->Post(path, "nope", Auth(kCentreA)).body, "{\"success\":false,\"message\":\"Invalid request body\"}\n");
}

TEST_F(VisitTest, UpdateChangesTheEditableFields) {
  const std::string patient = Patient(kCentreA, "Rudi Ubah");
  ClockAt(2025, 3, 12);
  auto v = Register(kCentreA, patient, kUmum, R"(,"chief_complaint":"Pusing","notes":"awal")");
  const std::string id = Str(v, "id"), path = "/api/v1/visits/" + id;
  // Serves twice: refused updates must leave it equal, the accepted one must move it on.
  const std::string before = One("SELECT updated_at::text FROM visits WHERE id = $1", id);

  // Clinics of another centre or unknown ones are refused and nothing changes.
  for (const char* poli : {kPoliB, "9e9e9e9e-9e9e-4e9e-9e9e-9e9e9e9e9e9e"}) {
    SCOPED_TRACE(poli);
    // A valid visit_type goes along with the bad clinic, to show that nothing of a refused update
    // is kept.
    auto res = srv->Put(path, std::string(R"({"visit_type":"emergency","poli_id":")") + poli + "\"}", Auth(kCentreA));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, kPoliMissing);
  }
  // Clinic, type and time of change are still those of the registration, so the refusal came
  // without even a touch of updated_at.
  EXPECT_EQ(One("SELECT concat_ws('|', poli_id, visit_type, updated_at) FROM visits WHERE id = $1", id),
            std::string(kUmum) + "|outpatient|" + before);

  auto res =
      srv->Put(path,
               std::string(R"({"poli_id":")") + kGigi +
                   R"(","visit_type":"emergency","visit_status":"in_progress","chief_complaint":"","notes":null})",
               Auth(kCentreA));
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = json::parse(res.body);
  EXPECT_EQ(doc.at("message"), "Visit updated successfully");
  auto d = doc.at("data");
  // The answer already shows the new clinic, both as an id and as the nested object read from it.
  EXPECT_EQ(Str(d, "poli_id"), kGigi);
  EXPECT_EQ(Str(d.at("poli"), "code"), "GIGI");
  EXPECT_EQ(Str(d, "visit_type"), "emergency");
  EXPECT_EQ(Str(d, "visit_status"), "in_progress");
  // The number was drawn at registration, and moving to another clinic does not draw a new one.
  EXPECT_EQ(Str(d, "visit_number"), Str(v, "visit_number"));
  // An empty complaint is stored and shown as empty text.
  EXPECT_EQ(Str(d, "chief_complaint"), "");
  // The status moved without a stamp; absent and null keys stayed.
  EXPECT_EQ(One("SELECT concat_ws('|', (served_at IS NULL)::text, notes, (chief_complaint = '')::text, updated_by) "
                "FROM visits "
                "WHERE id = $1",
                id),
            std::string("true|awal|true|") + kUser);
  EXPECT_GT(One("SELECT updated_at::text FROM visits WHERE id = $1", id), before);

  struct Case {
    const char* body;
    long status;
  };
  // Values of the wrong form are 422; a body that cannot be parsed is 400.
  const Case refused[] = {{R"({"poli_id":"x"})", 422},
                          {R"({"visit_status":"gone"})", 422},
                          {R"({"visit_type":""})", 422},
                          {R"({"doctor_id":"ABC"})", 422},
                          {"[1", 400}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(srv->Put(path, c.body, Auth(kCentreA)).status, c.status);
  }
}

TEST_F(VisitTest, RegistrationChecksPatientAndClinic) {
  // One patient in each centre, so that a foreign patient and a foreign clinic can be tried
  // separately against the same caller.
  const std::string pa = Patient(kCentreA, "Sari Daftar"), pb = Patient(kCentreB, "Tono Daftar");
  ClockAt(2025, 3, 13);
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string expected;  // whole body, or a piece of it for 422
  };
  // Each case breaks one thing and keeps the rest valid, so the answer can only come from that one
  // check. The uuid case differs from a valid id by a capital A, which the rule refuses.
  const std::vector<Case> cases = {
      {"patient of another centre", R"({"patient_id":")" + pb + R"(","poli_id":")" + kUmum + R"("})", 404,
       "{\"success\":false,\"message\":\"Patient not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":"
       "\"Patient not found\"}]}\n"},
      {"clinic of another centre", R"({"patient_id":")" + pa + R"(","poli_id":")" + kPoliB + R"("})", 404,
       kPoliMissing},
      {"unknown clinic", R"({"patient_id":")" + pa + R"(","poli_id":"9d9d9d9d-9d9d-4d9d-9d9d-9d9d9d9d9d9d"})", 404,
       kPoliMissing},
      {"no patient", std::string(R"({"poli_id":")") + kUmum + R"("})", 422,
       R"("field":"patient_id","code":"required")"},
      {"upper-case uuid", R"({"patient_id":")" + pa + R"(","poli_id":"00000000-0000-4000-8006-00000000000A"})", 422,
       R"("field":"poli_id","code":"uuid")"},
      {"bad type", R"({"patient_id":")" + pa + R"(","poli_id":")" + kUmum + R"(","visit_type":"walk_in"})", 422,
       R"("field":"visit_type","code":"oneof")"},
      {"bad referral date", R"({"patient_id":")" + pa + R"(","poli_id":")" + kUmum + R"(","bpjs_referral_date":"x"})",
       422, R"("field":"bpjs_referral_date","code":"date")"},
      {"not json", "{\"patient_id\":", 400, "{\"success\":false,\"message\":\"Invalid request body\"}\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = srv->Post("/api/v1/visits", tc.body, Auth(kCentreA));
    EXPECT_EQ(res.status, tc.status) << res.body;
    // A 422 body holds more than the field's entry, so only the piece with field and code is
    // looked for. The other answers are compared whole.
    if (tc.status == 422) {
      EXPECT_NE(res.body.find(tc.expected), std::string::npos) << res.body;
    } else {
      EXPECT_EQ(res.body, tc.expected);
    }
  }
  // The refused requests stored nothing for this patient. It has to be counted before the accepted
  // registration below.
  EXPECT_EQ(One("SELECT count(*) FROM visits WHERE patient_id = $1", pa), "0");

  // An inactive clinic of the centre is accepted; the referral is stored.
  auto v = Register(kCentreA, pa, kInactive,
                    R"(,"visit_type":"home_visit","bpjs_referral_number":"R-1","bpjs_referral_date":"2025-03-01")");
  EXPECT_EQ(Str(v, "visit_type"), "home_visit");
  // created_by comes from the token; the body does not send it.
  EXPECT_EQ(One("SELECT concat_ws('|', bpjs_referral_number, bpjs_referral_date, created_by) FROM visits "
                "WHERE id = $1",
                Str(v, "id")),
            std::string("R-1|2025-03-01|") + kUser);
}

TEST_F(VisitTest, OtherCentresVisitsAnswerAsMissing) {
  const std::string pa = Patient(kCentreA, "Umar Seberang");
  ClockAt(2025, 3, 14);
  auto v = Register(kCentreA, pa, kUmum);
  const std::string id = Str(v, "id"), path = "/api/v1/visits/" + id;
  // Status, clinic and time of change in one text, to be compared after the foreign requests.
  const std::string state =
      One("SELECT concat_ws('|', visit_status, poli_id, updated_at) FROM visits WHERE id = $1", id);

  // Centre B gets the same body as for an id that does not exist, so the answer does not reveal
  // that the visit is there.
  EXPECT_EQ(srv->Get(path, Auth(kCentreB)).body, kVisitMissing);
  EXPECT_EQ(srv->Put(path, R"({"visit_status":"cancelled"})", Auth(kCentreB)).body, kVisitMissing);
  EXPECT_EQ(srv->Put(path + "/status", R"({"status":"cancelled"})", Auth(kCentreB)).body, kVisitMissing);
  EXPECT_EQ(srv->Post(path + "/complete", R"({"outcome_status":"x"})", Auth(kCentreB)).body, kVisitMissing);
  // The three refused writes changed nothing, not even updated_at.
  EXPECT_EQ(One("SELECT concat_ws('|', visit_status, poli_id, updated_at) FROM visits WHERE id = $1", id), state);
  // The list is filtered by centre as well: the visit of that day is left out without an error.
  auto list = json::parse(srv->Get("/api/v1/visits?visit_date=2025-03-14", Auth(kCentreB)).body);
  EXPECT_TRUE(list.at("data").as_array().empty());
  EXPECT_EQ(srv->Get("/api/v1/visits/9c9c9c9c-9c9c-4c9c-9c9c-9c9c9c9c9c9c", Auth(kCentreA)).body, kVisitMissing);

  // A visit whose patient is soft-deleted is missing for every route too.
  ASSERT_EQ(srv->Delete("/api/v1/patients/" + pa, Auth(kCentreA)).status, 204);
  EXPECT_EQ(srv->Get(path, Auth(kCentreA)).body, kVisitMissing);
  EXPECT_EQ(srv->Put(path + "/status", R"({"status":"waiting"})", Auth(kCentreA)).body, kVisitMissing);
  EXPECT_EQ(srv->Post(path + "/complete", R"({"outcome_status":"x"})", Auth(kCentreA)).body, kVisitMissing);
}

TEST_F(VisitTest, ListFiltersAndSorting) {
  // Must run before the first registration in centre L. An empty list still reports one page:
  // total 0 goes with total_pages 1.
  auto empty = srv->Get("/api/v1/visits", Auth(kCentreL));
  EXPECT_EQ(empty.body,
            "{\"success\":true,\"message\":\"Visits retrieved successfully\",\"data\":[],\"meta\":{\"page\":1,"
            "\"per_page\":20,\"total\":0,\"total_pages\":1}}\n");

  const std::string p1 = Patient(kCentreL, "Vera Daftar"), p2 = Patient(kCentreL, "Wawan Daftar");
  // Two visits on 1 April and one on the 2nd, with two of the three belonging to the same patient.
  // This gives the date, patient and status filters different results.
  ClockAt(2025, 4, 1);
  auto a = Register(kCentreL, p1, kPoliL);
  auto b = Register(kCentreL, p2, kPoliL);
  ClockAt(2025, 4, 2);
  auto c = Register(kCentreL, p1, kPoliL);
  ASSERT_EQ(srv->Put("/api/v1/visits/" + Str(b, "id") + "/status", R"({"status":"waiting"})", Auth(kCentreL)).status,
            200);

  // total is the count before paging, so it can exceed the number of ids.
  struct Case {
    std::string query;
    std::vector<std::string> ids;  // in order
    int total;
  };
  const std::string ia = Str(a, "id"), ib = Str(b, "id"), ic = Str(c, "id");
  // An unknown sort key falls back to an order the list supports, and the direction is read
  // without regard to case. A date or id that cannot be used drops its filter, so all three visits
  // return. Page 2 with two rows a page skips the first two and leaves the third.
  const std::vector<Case> cases = {
      {"", {ic, ib, ia}, 3},  // newest first
      {"?sort_by=visit_number&sort_order=asc", {ia, ib, ic}, 3},
      {"?sort_by=visit_date&per_page=1", {ic}, 3},
      {"?sort_by=bogus&sort_order=aSc", {ia, ib, ic}, 3},
      {"?visit_date=2025-04-01&sort_by=created_at&sort_order=asc", {ia, ib}, 2},
      {"?visit_date=2025-02-30&sort_order=asc", {ia, ib, ic}, 3},  // no such day: no condition
      {"?date_from=2025-04-02", {ic}, 1},
      {"?date_to=2025-04-01&sort_order=asc", {ia, ib}, 2},
      {"?status=waiting", {ib}, 1},
      {"?patient_id=" + p1 + "&sort_order=asc", {ia, ic}, 2},
      {"?patient_id=not-a-uuid&sort_order=asc", {ia, ib, ic}, 3},
      {std::string("?poli_id=") + kUmum, {}, 0},
      {"?page=2&per_page=2&sort_order=asc", {ic}, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto res = srv->Get("/api/v1/visits" + tc.query, Auth(kCentreL));
    ASSERT_EQ(res.status, 200) << res.body;
    auto doc = json::parse(res.body);
    std::vector<std::string> ids;
    for (const auto& row : doc.at("data").as_array()) ids.push_back(Str(row, "id"));
    // Compared as lists, so the order is checked along with the content.
    EXPECT_EQ(ids, tc.ids);
    EXPECT_EQ(doc.at("meta").at("total"), tc.total);
  }
  // Only the second patient's visit is waiting, so the first row is known.
  auto row = json::parse(srv->Get("/api/v1/visits?status=waiting", Auth(kCentreL)).body).at("data").at(0);
  EXPECT_EQ(Str(row.at("patient"), "full_name"), "Wawan Daftar");
  EXPECT_EQ(Str(row.at("patient"), "address"), "<absent>");  // the list does not read it
  // The clinic has no room, and the key is left out instead of being null.
  EXPECT_EQ(row.at("poli"),
            json::parse(R"({"id":")" + std::string(kPoliL) + R"(","code":"UMUM","name":"Poli Umum L"})"));

  // A soft-deleted patient's visits leave the page but stay in the count.
  ASSERT_EQ(srv->Delete("/api/v1/patients/" + p1, Auth(kCentreL)).status, 204);
  // The deleted patient had two of the three visits, so one row is left.
  auto doc = json::parse(srv->Get("/api/v1/visits", Auth(kCentreL)).body);
  EXPECT_EQ(doc.at("data").as_array().size(), 1u);
  // The count keeps 3 while the page shows 1; total is therefore not the number of rows a reader
  // can reach.
  EXPECT_EQ(doc.at("meta"), json::parse(R"({"page":1,"per_page":20,"total":3,"total_pages":1})"));
}

TEST_F(VisitTest, QueueRowFailureStoresNoVisit) {
  const std::string patient = Patient(kCentreA, "Xena Gagal");
  ClockAt(2025, 3, 17);
  // A trigger makes the insert into visit_queues fail, which breaks a registration at its queue
  // row without touching the server.
  Exec(
      "CREATE FUNCTION refuse_queue_row() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'queue closed'; END; $$ "
      "LANGUAGE plpgsql");
  Exec(
      "CREATE TRIGGER trg_refuse_queue_row BEFORE INSERT ON visit_queues FOR EACH ROW EXECUTE FUNCTION "
      "refuse_queue_row()");
  auto res = srv->Post("/api/v1/visits", R"({"patient_id":")" + patient + R"(","poli_id":")" + kUmum + R"("})",
                       Auth(kCentreA));
  // Both are dropped before the answer is checked, so a failed check cannot leave them behind for
  // later tests. The trigger goes first because it depends on the function.
  Exec("DROP TRIGGER trg_refuse_queue_row ON visit_queues");
  Exec("DROP FUNCTION refuse_queue_row()");
  EXPECT_EQ(res.status, 500);
  // The trigger's own text must not show in the answer; the caller sees only the general error.
  EXPECT_EQ(res.body, kInternal);
  // Visit and queue row are stored together or not at all.
  EXPECT_EQ(One("SELECT count(*) FROM visits WHERE patient_id = $1", patient), "0");

  // The next registration works and keeps numbers unique; the numbers the
  // refused one drew stay used.
  auto v = Register(kCentreA, patient, kUmum);
  EXPECT_EQ(One("SELECT count(*) FROM visit_queues WHERE visit_id = $1", Str(v, "id")), "1");
  // The refused registration had drawn 0001 and queue number 1. They are not given back, so a gap
  // is normal and numbers must not be read as a count of visits.
  EXPECT_EQ(Str(v, "visit_number"), "V20250317-0002");
  EXPECT_EQ(v.at("queue_number"), 2);
}

// The registration's answer is the visit as it is read afterwards, with its
// patient, clinic, doctor, referral and the times the database set.
TEST_F(VisitTest, RegistrationAnswersTheVisitAsItIsRead) {
  const std::string patient = Patient(kCentreA, "Zaenal Terbaca");
  // No other test registers on this day, so the visit is number 0001 and first in the queue.
  ClockAt(2025, 3, 19, 8, 15);
  // Sets the optional fields, so that one lost on its way to the answer or to the table would
  // show.
  auto v = Register(kCentreA, patient, kUmum,
                    std::string(R"(,"doctor_id":")") + kDoctor +
                        R"(","visit_type":"emergency","chief_complaint":"Sesak","notes":"Rujukan",)"
                        R"("bpjs_referral_number":"R-19","bpjs_referral_date":"2025-03-18",)"
                        R"("bpjs_referral_fkrtl_code":"F-1","bpjs_referral_fkrtl_name":"RSUD")");
  auto read = srv->Get("/api/v1/visits/" + Str(v, "id"), Auth(kCentreA));
  ASSERT_EQ(read.status, 200) << read.body;
  // The two documents are compared whole, which also covers the times: the registration has to
  // answer what was stored and not what was sent.
  EXPECT_EQ(v, json::parse(read.body).at("data"));
  EXPECT_EQ(Str(v, "visit_number"), "V20250319-0001");
  EXPECT_EQ(Str(v, "visit_type"), "emergency");
  EXPECT_EQ(Str(v, "chief_complaint"), "Sesak");
  // What the answer leaves out is stored as sent.
  EXPECT_EQ(
      One("SELECT concat_ws('|', doctor_id, notes, bpjs_referral_number, bpjs_referral_date, "
          "bpjs_referral_fkrtl_code, bpjs_referral_fkrtl_name, queue_number, created_by) FROM visits WHERE id = $1",
          Str(v, "id")),
      std::string(kDoctor) + "|Rujukan|R-19|2025-03-18|F-1|RSUD|1|" + kUser);
  // The queue row has its own copies of the date, the number and the doctor, and they have to
  // match the visit.
  EXPECT_EQ(One("SELECT concat_ws('|', poli_id, queue_date, queue_number, queue_status, doctor_id) FROM visit_queues "
                "WHERE visit_id = $1",
                Str(v, "id")),
            std::string(kUmum) + "|2025-03-19|1|registered|" + kDoctor);
  EXPECT_EQ(Str(v.at("patient"), "full_name"), "Zaenal Terbaca");
  EXPECT_EQ(Str(v.at("poli"), "code"), "UMUM");
  EXPECT_NE(Str(v, "created_at"), "<absent>");
}

TEST_F(VisitTest, SimultaneousRegistrationsGetDistinctNumbers) {
  const std::string patient = Patient(kCentreA, "Yudi Serentak");
  ClockAt(2025, 3, 18);
  // Fifty requests for one clinic and day, so that they compete for the same two counters.
  constexpr int kCount = 50;
  // Sized in advance: each thread writes its own element, and the vector does not grow while they
  // run.
  std::vector<testsupport::HttpResponse> results(kCount);
  std::vector<std::thread> threads;
  // Built once and only read by the threads, so they can share it by reference.
  const auto auth = Auth(kCentreA);
  const std::string body = R"({"patient_id":")" + patient + R"(","poli_id":")" + kGigi + R"("})";
  for (int i = 0; i < kCount; ++i)
    threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = srv->Post("/api/v1/visits", body, auth); });
  // The answers may be read only after the joins, since the threads write them.
  for (auto& t : threads) t.join();

  std::set<std::string> numbers;
  std::set<int64_t> queues;
  for (const auto& r : results) {
    ASSERT_EQ(r.status, 201) << r.body;
    auto d = json::parse(r.body).at("data");
    numbers.insert(Str(d, "visit_number"));
    queues.insert(d.at("queue_number").as_int64());
  }
  // A set drops duplicates, so fifty entries from fifty answers mean that no visit number was
  // given twice.
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(queues.size(), static_cast<size_t>(kCount));
  // Fifty different whole numbers from 1 to 50 leave no gap. It starts at 1 because no other test
  // uses this clinic on this day.
  EXPECT_EQ(*queues.begin(), 1);
  EXPECT_EQ(*queues.rbegin(), kCount);
  // Each registration also has its queue row, not just a number in its answer.
  EXPECT_EQ(Queue(kCentreA, std::string("poli_id=") + kGigi + "&queue_date=2025-03-18").size(),
            static_cast<size_t>(kCount));
}

}  // namespace
