// The records written under a visit while its patient is deleted, over real
// HTTP: each kind of record races DELETE /patients/{id}. A race ends either
// with the record answered and stored before the deletion took hold, or
// refused as an absent visit (or record) with nothing stored; never 5xx,
// never an answer that contradicts what was stored. And a charge or a
// payment on the visit of a patient deleted before answers as the visit's
// bill does: 404.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "area/visit/face.hpp"
#include "frame/db/postgres.hpp"
#include "platform/context.hpp"
#include "platform/db/db.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

using testsupport::Body;
using testsupport::Data;
using testsupport::DbExec;
using testsupport::DbRow;
using testsupport::HttpResponse;
using testsupport::Quote;
using testsupport::Str;
using testsupport::Together;

// The suite's only centre: StartServer gets it, the seeding helpers use it and Auth() sends it, so
// a refusal in these tests is not about a foreign centre.
constexpr const char* kCentre = "0e0e0e0e-0000-4000-8000-00000000e001";
constexpr const char* kCaller = "0e0e0e0e-0000-4000-8000-0000000000a1";
constexpr const char* kRoleNurse = "00000000-0000-4000-9000-000000000004";  // a system role
// Each kind is raced this often with a fresh patient because one race shows only one order of the
// two requests. The 18 kinds make 432 races.
constexpr int kRounds = 24;

// What a round writes under: a living patient's visit with its medical
// record (for the kinds that name one) and the records a kind builds on.
struct Round {
  // The ids as text. record stays empty unless NewRound gets true, and extra stays empty unless
  // the kind has a setup, so a write may use only what its kind asks for.
  std::string patient, visit, record, extra;
};

// One kind of record written under a visit.
struct Kind {
  const char* name;
  bool with_record;                                // the visit has its medical record before the race
  std::function<std::string(const Round&)> setup;  // what the write builds on (extra); may be empty
  std::function<HttpResponse(const Round&)> write;
  // The success status differs by kind: 200 for the medical record, the two assessments and the
  // dental chart, 201 for the rest.
  int written;  // the status of a stored record
  // It is 404 for each kind but the referral, which answers 422.
  int refused;  // the status of a refusal
  // The rows the write stores, as "<count>|<all created before the deletion>".
  std::function<std::string(const Round&)> stored;
};

class VisitPatientDeleteTest : public testsupport::ServerTest {
 protected:
  // The server has to start first, as the steps after it go through srv. The ids kept here are
  // read later by the lambdas of Kinds(), when they run.
  static void SetUpTestSuite() {
    StartServer({{kCentre, "VPD", "Puskesmas Hapus Pasien"}});
    poli =
        DbRow(*srv, "INSERT INTO polis (puskesmas_id, code, name) VALUES ($1::uuid, 'VPD', 'Umum') RETURNING id::text",
              {kCentre});
    // The test HB is read, not inserted, so it has to be among the rows the started database
    // already holds.
    hb = DbRow(*srv, "SELECT id::text FROM lab_tests WHERE code = 'HB'");
    // The medical certificate names this user as its doctor_id. The user is made through the API,
    // so the answer's id is the one to keep.
    auto user = srv->Post("/api/v1/users",
                          R"({"username":"vpddokter","email":"vpddokter@pkm.go.id","password":"Secret#123",)"
                          R"("full_name":"Dokter Hapus","role_ids":[)" +
                              Quote(kRoleNurse) + "]}",
                          Auth());
    ASSERT_EQ(user.status, 201) << user.body;
    doctor = Str(Data(Body(user)), "id");
  }

  // One header set serves the many routes of Kinds(); "*" stands as its single permission entry.
  static std::vector<std::string> Auth() {
    return testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, kCaller, kCentre);
  }

  // Seeds by SQL what the race starts from. The medical record is optional because the kind that
  // writes one counts medical_records by visit: a row put in beforehand would turn a refused
  // round's "0|true" into "1|true".
  static Round NewRound(bool with_record) {
    Round r;
    r.patient = testsupport::SeedPatientRow(*srv, kCentre, "Pasien Hapus");
    r.visit = testsupport::SeedVisitRow(*srv, kCentre, r.patient, poli, Today());
    if (with_record)
      r.record = DbRow(*srv, "INSERT INTO medical_records (visit_id) VALUES ($1::uuid) RETURNING id::text", {r.visit});
    return r;
  }

  // The day comes from the database's own local_today(), so the visit's date follows its calendar
  // and not that of the test process.
  static std::string Today() { return DbRow(*srv, "SELECT local_today()::text"); }

  // "<count>|<every row created before the patient's deletion>" of the rows
  // that sql (from a table, with "t" its alias, and the round's $1) selects.
  static std::string Rows(const std::string& from, const std::string& column, const Round& r, const std::string& key) {
    // No row gives "0|true", since bool_and over nothing is null and COALESCE turns it into true.
    // One row older than the deletion gives "1|true", a younger one "1|false". Call it only once
    // the patient is deleted: with deleted_at still null the comparison is null too and the answer
    // reads true. The table, column and key names are pasted into the SQL, so they must be
    // constants from this file; the ids are bound.
    return DbRow(*srv,
                 "SELECT count(*)::text || '|' || COALESCE(bool_and(t." + column +
                     " < (SELECT deleted_at FROM patients WHERE id = $2::uuid)), true)::text FROM " + from +
                     " t WHERE t." + key + " = $1::uuid",
                 {key == "visit_id"            ? r.visit
                  : key == "medical_record_id" ? r.record
                                               : r.extra,
                  r.patient});
  }

  static HttpResponse Post(const std::string& path, const std::string& body) {
    return srv->Post("/api/v1" + path, body, Auth());
  }

  // Builds the table of races. The lambdas that need v copy it, because they run after this
  // function has returned; poli, hb and doctor are static and are read at the time of the call.
  static std::vector<Kind> Kinds() {
    // This opens a JSON text that stops inside the id's quotes. Each user has to close them, so v
    // + id + R"("})" gives {"visit_id":"<id>"}.
    const std::string v = R"({"visit_id":")";
    return {
        {"medical record",
         false,
         {},
         [=](const Round& r) { return Post("/emr/medical-records", v + r.visit + R"(","subjective":"Demam"})"); },
         200,
         404,
         [](const Round& r) { return Rows("medical_records", "created_at", r, "visit_id"); }},
        {"vital signs",
         false,
         {},
         [=](const Round& r) { return Post("/emr/vital-signs", v + r.visit + R"(","height":170,"weight":65})"); },
         201,
         404,
         [](const Round& r) { return Rows("vital_signs", "recorded_at", r, "visit_id"); }},
        {"diagnosis",
         true,
         {},
         [](const Round& r) {
           // The body names the medical record and not the visit, so the refusal has to be found
           // by way of the record. The rows are counted by medical_record_id for the same reason.
           return Post("/emr/diagnoses", R"({"medical_record_id":")" + r.record + R"(","icd10_code":"A09"})");
         },
         201,
         404,
         [](const Round& r) { return Rows("diagnoses", "created_at", r, "medical_record_id"); }},
        {"procedure",
         true,
         {},
         [](const Round& r) {
           return Post("/emr/procedures", R"({"medical_record_id":")" + r.record + R"(","icd9cm_code":"89.03"})");
         },
         201,
         404,
         [](const Round& r) { return Rows("procedures", "created_at", r, "medical_record_id"); }},
        {"prescription",
         false,
         {},
         [=](const Round& r) {
           return Post("/emr/prescriptions",
                       v + r.visit + R"(","items":[{"medicine_name":"ORS","dosage":"1 sachet","quantity":4}]})");
         },
         201,
         404,
         [](const Round& r) { return Rows("prescriptions", "created_at", r, "visit_id"); }},
        {"medical certificate",
         false,
         {},
         [=](const Round& r) {
           // The doctor is the user made in SetUpTestSuite. Each round can send the same
           // certificate number, since each one has its own visit and a stored certificate is
           // expected with 201 every time.
           return Post("/emr/medical-certificates",
                       v + r.visit + R"(","doctor_id":")" + doctor +
                           R"(","certificate_type":"sakit","certificate_number":"SKS/1"})");
         },
         201,
         404,
         [](const Round& r) { return Rows("medical_certificates", "created_at", r, "visit_id"); }},
        {"emergency assessment",
         false,
         {},
         [=](const Round& r) {
           return Post("/igd/assessment", v + r.visit + R"(","triage_level":"red","arrival_method":"ambulance"})");
         },
         200,
         404,
         [](const Round& r) { return Rows("igd_assessments", "created_at", r, "visit_id"); }},
        {"inpatient assessment",
         false,
         {},
         [=](const Round& r) {
           return Post("/inpatient/assessment", v + r.visit + R"(","ward_name":"Lorong","bed_number":"0"})");
         },
         200,
         404,
         [](const Round& r) { return Rows("inpatient_assessments", "created_at", r, "visit_id"); }},
        {"inpatient progress note", false,
         [=](const Round& r) {
           // The assessment is saved before the race and its id becomes extra, so only the note
           // competes with the deletion. The check is an EXPECT because ASSERT returns without a
           // value, which a lambda returning a string cannot do.
           auto saved = Post("/inpatient/assessment", v + r.visit + R"(","ward_name":"Lorong","bed_number":"0"})");
           EXPECT_EQ(saved.status, 200) << saved.body;
           return Str(Data(Body(saved)), "id");
         },
         [](const Round& r) {
           return Post("/inpatient/progress-notes",
                       R"({"inpatient_assessment_id":")" + r.extra + R"(","profession":"perawat"})");
         },
         201, 404,
         [](const Round& r) { return Rows("inpatient_progress_notes", "created_at", r, "inpatient_assessment_id"); }},
        {"charge",
         false,
         {},
         [](const Round& r) {
           return Post("/billing/visits/" + r.visit + "/charges",
                       R"({"charge_type":"other","charge_name":"Item","quantity":1,"unit_price":5})");
         },
         201,
         404,
         [](const Round& r) { return Rows("visit_charges", "created_at", r, "visit_id"); }},
        {"payment",
         false,
         {},
         [](const Round& r) {
           // The round's visit has no charge, yet a payment of 5 is still expected to be stored
           // with 201.
           return Post("/billing/visits/" + r.visit + "/payments", R"({"amount":5,"payment_method":"cash"})");
         },
         201,
         404,
         [](const Round& r) { return Rows("payments", "created_at", r, "visit_id"); }},
        {"laboratory order",
         false,
         {},
         [=](const Round& r) {
           return Post("/laboratory/orders", v + r.visit + R"(","lab_test_ids":[")" + hb + "\"]}");
         },
         201,
         404,
         [](const Round& r) { return Rows("lab_orders", "created_at", r, "visit_id"); }},
        {"radiology order",
         false,
         {},
         [=](const Round& r) {
           return Post("/radiology/orders",
                       v + r.visit + R"(","priority":"normal","items":[{"examination_name":"Thorax"}]})");
         },
         201,
         404,
         [](const Round& r) { return Rows("radiology_orders", "created_at", r, "visit_id"); }},
        {"dental chart",
         false,
         {},
         [](const Round& r) { return srv->Get("/api/v1/odontograms/visit/" + r.visit, Auth()); },
         200,
         404,
         [](const Round& r) { return Rows("odontograms", "created_at", r, "visit_id"); }},
        {"tooth condition", false,
         [](const Round& r) {
           // Reading the chart also creates it, which is why the kind before this one races a GET
           // and counts odontograms. Here the read comes first, so that the chart and its teeth
           // exist and tooth 11 can be looked up; only the condition is then raced.
           auto chart = srv->Get("/api/v1/odontograms/visit/" + r.visit, Auth());
           EXPECT_EQ(chart.status, 200) << chart.body;
           return DbRow(*srv,
                        "SELECT t.id::text FROM teeth t JOIN odontograms o ON o.id = t.odontogram_id"
                        " WHERE o.visit_id = $1::uuid AND t.tooth_number = '11'",
                        {r.visit});
         },
         [](const Round& r) {
           return Post("/odontograms/teeth/" + r.extra + "/conditions", R"({"surface":"O","condition_code":"CAR"})");
         },
         201, 404, [](const Round& r) { return Rows("tooth_conditions", "created_at", r, "tooth_id"); }},
        {"register record",
         true,
         {},
         [](const Round& r) {
           // This kind names both the record and the visit, so the round needs its medical record
           // although the rows are counted by visit.
           return Post("/mtbs", R"({"medical_record_id":")" + r.record + R"(","visit_id":")" + r.visit + "\"}");
         },
         201,
         404,
         [](const Round& r) { return Rows("mtbs_assessments", "created_at", r, "visit_id"); }},
        {"programme register record", false,
         [](const Round& r) { return testsupport::SeedParticipant(*srv, kCentre, r.patient, r.visit); },
         [=](const Round& r) { return Post("/tb", v + r.visit + R"(","participant_id":")" + r.extra + "\"}"); }, 201,
         404, [](const Round& r) { return Rows("tb_details", "created_at", r, "participant_id"); }},
        {"referral",
         false,
         {},
         [=](const Round& r) {
           // A referral to an absent visit is refused as invalid input, with 422 and not 404.
           return Post("/referrals", v + r.visit + R"(","direction":"out","referral_date":"2024-01-02"})");
         },
         201,
         422,
         [](const Round& r) { return Rows("referrals", "created_at", r, "visit_id"); }},
    };
  }

  // Filled once for the suite and only read afterwards, so the rounds and tests can share them.
  static inline std::string poli, hb, doctor;
};

TEST_F(VisitPatientDeleteTest, EachKindOfRecordRacingTheDeletionIsStoredBeforeItOrRefused) {
  for (const auto& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    int written = 0, refused = 0;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      // A round uses its patient up, because the deletion succeeds whichever side wins.
      Round r = NewRound(kind.with_record);
      // A kind without a setup holds an empty std::function, and calling that would throw.
      if (kind.setup) r.extra = kind.setup(r);
      // Both requests start from the same living patient. The lambdas refer to r and kind, which
      // outlive the call because both answers are back when it returns.
      auto [write, del] =
          Together([&] { return kind.write(r); }, [&] { return srv->Delete("/api/v1/patients/" + r.patient, Auth()); });
      // The deletion has to succeed in either order. It is asserted before stored() is asked,
      // since Rows() compares with deleted_at and means nothing while that is null.
      ASSERT_EQ(del.status, 204) << del.body;
      ASSERT_LT(write.status, 500) << write.body;
      // The status alone picks the branch, and the database then has to agree with it. A stored
      // answer with "0|true" would be a lost record, and one with "1|false" a record written after
      // the deletion.
      if (write.status == kind.written) {
        ++written;
        // Stored, and before the deletion took hold of the patient.
        EXPECT_EQ(kind.stored(r), "1|true") << write.body;
      } else {
        ++refused;
        // A status that is neither of the kind's two lands here and fails, even one below 500.
        // "0|true" then shows that the refusal left no row behind.
        EXPECT_EQ(write.status, kind.refused) << write.body;
        EXPECT_EQ(kind.stored(r), "0|true") << write.body;
      }
    }
    EXPECT_EQ(written + refused, kRounds);
    // How the races went (stored/refused), in the test's report.
    std::string key = kind.name;
    // The properties become attribute names in the XML report, which cannot hold spaces: "vital
    // signs" is reported as vital_signs.
    for (char& c : key)
      if (c == ' ') c = '_';
    // With 24 rounds the value may read "15/9". A side that stays at 0 means the races covered
    // only one order for that kind.
    RecordProperty(key, std::to_string(written) + "/" + std::to_string(refused));
  }
}

TEST_F(VisitPatientDeleteTest, ChargeAndPaymentOnADeletedPatientsVisitAnswerAsItsBill) {
  Round r = NewRound(false);
  // The deletion is over before the next request, so the answers below do not depend on timing.
  ASSERT_EQ(srv->Delete("/api/v1/patients/" + r.patient, Auth()).status, 204);
  // The bill sets the expected answer; the charge and the payment must then give the same status
  // and the same body.
  auto bill = srv->Get("/api/v1/billing/visits/" + r.visit, Auth());
  EXPECT_EQ(bill.status, 404) << bill.body;
  EXPECT_EQ(bill.body, testsupport::NotFoundBody("Visit"));
  auto charge = Post("/billing/visits/" + r.visit + "/charges",
                     R"({"charge_type":"other","charge_name":"Item","quantity":1,"unit_price":5})");
  EXPECT_EQ(charge.status, 404) << charge.body;
  EXPECT_EQ(charge.body, testsupport::NotFoundBody("Visit"));
  auto payment = Post("/billing/visits/" + r.visit + "/payments", R"({"amount":5,"payment_method":"cash"})");
  EXPECT_EQ(payment.status, 404) << payment.body;
  EXPECT_EQ(payment.body, testsupport::NotFoundBody("Visit"));
  // A 404 could still follow a write, so the rows are counted as well.
  EXPECT_EQ(DbRow(*srv, "SELECT count(*)::text FROM visit_charges WHERE visit_id = $1::uuid", {r.visit}), "0");
  EXPECT_EQ(DbRow(*srv, "SELECT count(*)::text FROM payments WHERE visit_id = $1::uuid", {r.visit}), "0");
  // The visit's totals are checked apart from the rows, since they are stored on the visit. A null
  // total counts as zero.
  EXPECT_EQ(DbRow(*srv,
                  "SELECT (COALESCE(total_amount, 0) = 0 AND COALESCE(paid_amount, 0) = 0)::text FROM visits"
                  " WHERE id = $1::uuid",
                  {r.visit}),
            "true");
}

// A write's hold of the patient is shared: while one transaction holds it,
// writes under the patient's other visit go on, and the deletion waits for
// the holder to end.
TEST_F(VisitPatientDeleteTest, TheHoldIsSharedByWritersAndWaitedForByTheDeletion) {
  Round r = NewRound(false);
  // The second visit belongs to the same patient, so its writers need the same patient row as the
  // holder without touching the held visit.
  const std::string other = testsupport::SeedVisitRow(*srv, kCentre, r.patient, poli, Today());
  auto ctx = platform::Context::Background();
  const platform::Scope scope{*ctx, *platform::Uuid::Parse(kCentre)};
  // The transaction is opened on the server's own pool and stays open over the requests below; the
  // hold lasts until the commit.
  auto tx = srv->DB()->Pool->Begin(*ctx);
  ASSERT_TRUE(tx) << tx.error().Text();
  // The result has two layers: the outer one tells whether the call failed, the inner one whether
  // a visit was found. Both are checked before the patient's id is read.
  auto held = area::visit::HoldVisit(*tx, scope, *platform::Uuid::Parse(r.visit));
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->patient_id.String(), r.patient);

  // Another writer under the patient does not wait for the holder.
  auto vitals = Post("/emr/vital-signs", R"({"visit_id":")" + other + R"(","height":170,"weight":65})");
  // The commit comes only further down, so an exclusive hold would leave this request waiting
  // instead of answering 201.
  EXPECT_EQ(vitals.status, 201) << vitals.body;
  auto charge = Post("/billing/visits/" + other + "/charges",
                     R"({"charge_type":"other","charge_name":"Item","quantity":1,"unit_price":5})");
  EXPECT_EQ(charge.status, 201) << charge.body;

  // The deletion waits on the patient's row until the holder commits.
  HttpResponse del;
  // The deletion needs its own thread because it cannot finish before this one commits. From here
  // to the join the checks are EXPECTs: an ASSERT would return with the thread still joinable, and
  // destroying it then ends the process.
  std::thread deleting([&] { del = srv->Delete("/api/v1/patients/" + r.patient, Auth()); });
  // Counts the sessions of this database that wait for a lock in a statement starting with WITH
  // held AS. The deletion's SQL must keep that start, or the count stays 0. This query starts with
  // SELECT and so does not count itself.
  const std::string waiting =
      "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'"
      " AND query LIKE 'WITH held AS%'";
  // The poll repeats about every 10 ms and stops after 30 seconds, so a deletion that does not
  // wait fails the check below and does not hang the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (DbRow(*srv, waiting) == "0" && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(DbRow(*srv, waiting), "1");
  // While it waits the deletion has not marked the patient, as seen from another connection.
  EXPECT_EQ(DbRow(*srv, "SELECT (deleted_at IS NULL)::text FROM patients WHERE id = $1::uuid", {r.patient}), "true");
  // The commit has to come before the join: joining first would wait for a deletion that is itself
  // waiting for this transaction.
  auto committed = tx->Commit(*ctx);
  EXPECT_TRUE(committed) << committed.error().Text();
  deleting.join();
  // The thread writes del, so it may be read only after the join.
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_EQ(DbRow(*srv, "SELECT (deleted_at IS NOT NULL)::text FROM patients WHERE id = $1::uuid", {r.patient}),
            "true");
}

}  // namespace
