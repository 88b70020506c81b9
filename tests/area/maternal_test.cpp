// The maternal cohort over real HTTP against the whole server and
// PostgreSQL: registering, correcting and reading a cycle with its ANC,
// delivery and PNC records, the reply style of its own (a two-key JSON object
// on success, plain text on failure), the refusals, the failing database,
// and the health-centre scope over every route.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::HttpResponse;

namespace {

namespace json = boost::json;

// The one staff id behind every token in these tests. Both centres' callers use it, so the centre
// in the token is what tells them apart.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kCentreA = "5a000000-0000-4000-8000-0000000000aa";
constexpr const char* kCentreB = "5b000000-0000-4000-8000-0000000000bb";
const std::string kBase = "/api/v1/kia/kohort-ibu";
// The answer bodies are compared whole, closing newline included, so kDone and kUnexpected carry
// theirs.
const std::string kDone = "{\"success\":true}\n";
const std::string kUnexpected = "An unexpected error occurred\n";
const std::string kPlain = "text/plain; charset=utf-8";

// The 31 column keys of a cycle, in order.
const std::vector<std::string> kCycleKeys = {
    "id",
    "patient_id",
    "visit_id",
    "medical_record_id",
    "tanggal",
    "tenaga_medis_id",
    "asisten",
    "posyandu",
    "nama_kader",
    "nama_dukun",
    "golongan_darah",
    "telepon",
    "riwayat_komplikasi_kebidanan",
    "penyakit_kronis_alergi",
    "gravida",
    "partus",
    "abortus",
    "hidup",
    "hpht",
    "hpl",
    "persalinan_sebelumnya",
    "buku_kia",
    "rencana_persalinan_tanggal",
    "rencana_persalinan_penolong",
    "rencana_persalinan_tempat",
    "rencana_persalinan_pendamping",
    "rencana_persalinan_transportasi",
    "rencana_persalinan_pendonor",
    "is_active",
    "created_at",
    "updated_at",
};

// One server and database serve the whole suite and rows are not cleared between tests. A test
// therefore makes its own mothers and looks rows up by their ids. The helpers are static so that
// the captureless lambdas of Quirks can call them without a fixture object.
class MaternalTest : public testsupport::ServerTest {
 protected:
  // Runs once, before the first test. Both centres are set up here because NewMother files its
  // rows under one of them.
  static void SetUpTestSuite() {
    StartServer({{kCentreA, "KIA-A", "Puskesmas Kohort A"}, {kCentreB, "KIA-B", "Puskesmas Kohort B"}});
  }

  // For queries that yield a single text value, hence the ::text casts in the callers' SQL. The
  // arguments bind to $1, $2 and so on.
  static std::string One(const std::string& sql, const std::vector<std::string>& args = {}) {
    return testsupport::DbRow(*srv, sql, args);
  }
  // Takes no arguments: it serves the ALTER TABLE statements below, and PostgreSQL cannot bind a
  // table or column name as a parameter.
  static void Exec(const std::string& sql) { testsupport::DbExec(*srv, sql); }

  // A patient of the centre, a visit of that patient and its medical record.
  struct Mother {
    std::string patient, visit, record;
  };
  // The inserts run in the order of their references: the visit needs the patient and the poli,
  // the record needs the visit.
  static Mother NewMother(const char* centre) {
    Mother m;
    // Eight hex digits of a fresh UUID keep the numbers and codes of several mothers in one centre
    // apart: with 3f2a9c10 the patient gets KIA-3f2a9c10 and the poli K3f2a9c10.
    const std::string n = platform::Uuid::New().String().substr(0, 8);
    m.patient =
        One("INSERT INTO patients (puskesmas_id, medical_record_number, full_name) VALUES ($1, $2, 'Ibu Hamil') "
            "RETURNING id::text",
            {centre, "KIA-" + n});
    std::string poli =
        One("INSERT INTO polis (puskesmas_id, code, name) VALUES ($1, $2, 'Poli KIA') RETURNING id::text",
            {centre, "K" + n});
    m.visit = NewVisit(centre, m.patient, poli);
    m.record = One("INSERT INTO medical_records (visit_id) VALUES ($1) RETURNING id::text", {m.visit});
    return m;
  }
  // The visit number has a random suffix of its own, so a patient can be given more than one
  // visit.
  static std::string NewVisit(const std::string& centre, const std::string& patient, const std::string& poli) {
    return One(
        "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date) "
        "VALUES ($1, $2::uuid, $3::uuid, $4, CURRENT_DATE) RETURNING id::text",
        {centre, patient, poli, "V-" + platform::Uuid::New().String().substr(0, 8)});
  }

  // The token holds both the read and the write permission whatever the request, so a refusal seen
  // in these tests comes from the request's content or from the centre.
  static std::vector<std::string> Auth(const char* centre) {
    return testsupport::StaffHeaders(
        srv->Config(), std::vector<std::string>{"medical_records:read", "medical_records:write"}, kUser, centre);
  }
  // Checks nothing itself. Tests of refusals call it directly, while Register, Kohort and Add wrap
  // it and expect a 200.
  static HttpResponse Send(const std::string& method, const std::string& path, const std::string& body,
                           const char* centre) {
    testsupport::HttpRequest req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.headers = Auth(centre);
    if (method != "GET") req.headers.push_back("Content-Type: application/json");
    return srv->Do(req);
  }

  // Registers a cycle; gives its answer's data.
  static json::object Register(const std::string& body, const char* centre = kCentreA) {
    auto res = Send("POST", kBase, body, centre);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("content-type"), "application/json");
    // EXPECT notes a wrong status and goes on. A plain-text refusal then makes json::parse throw,
    // which ends the test with the body already in the report.
    auto j = json::parse(res.body).as_object();
    // Exactly the two keys success and data; a further key in the reply would fail here.
    EXPECT_EQ(j.size(), 2u) << res.body;
    EXPECT_EQ(j.at("success"), true);
    return j.at("data").as_object();
  }
  // The smallest body that registers a cycle: the patient alone. Gives the id of the new cycle.
  static std::string RegisterFor(const Mother& m, const char* centre = kCentreA) {
    return std::string(Register(R"({"patient_id":")" + m.patient + "\"}", centre).at("id").as_string());
  }
  // The full cohort of a patient: the data of the answer (null when none).
  static json::value Kohort(const std::string& patient, const char* centre = kCentreA) {
    auto res = Send("GET", kBase + "/" + patient, "", centre);
    EXPECT_EQ(res.status, 200) << res.body;
    auto j = json::parse(res.body).as_object();
    EXPECT_EQ(j.size(), 2u) << res.body;
    // Handed back as a plain value because it may be null. A caller that goes on with as_object()
    // or at() on a null gets an exception, which fails the test.
    return j.at("data");
  }
  // Adds a record under the route named by kind: anc, delivery or pnc. The answer holds no data,
  // so what was stored has to be read back through Kohort or SQL.
  static void Add(const std::string& kind, const std::string& body, const char* centre = kCentreA) {
    auto res = Send("POST", kBase + "/" + kind, body, centre);
    EXPECT_EQ(res.status, 200) << kind << " " << res.body;
    EXPECT_EQ(res.body, kDone);
    EXPECT_EQ(res.Header("content-type"), "application/json");
  }
  // The whole row as JSON text, so comparing two of these notices a change in any column,
  // updated_at included.
  static std::string Cycle(const std::string& id) {
    return One("SELECT row_to_json(c)::text FROM kia_maternal_cycles c WHERE id = $1", {id});
  }
  static std::string Count(const std::string& table) { return One("SELECT COUNT(*)::text FROM " + table); }
};

// One cycle taken through its life: registered, read bare, given records, corrected, closed and
// opened again. The steps build on each other, so a change to an early body shifts what the later
// ones expect.
TEST_F(MaternalTest, RegisterAddRecordsReadAndCorrect) {
  const Mother m = NewMother(kCentreA);
  const std::string tenaga =
      One("INSERT INTO users (puskesmas_id, username, email, password_hash, full_name) "
          "VALUES ($1, 'bidan.kohort', 'bidan.kohort@example.org', 'x', 'Bidan Kohort') RETURNING id::text",
          {kCentreA});
  // The body is chosen for the checks below: a time with an offset, HTML characters in a name,
  // is_active false, and hpl and nama_kader left out.
  auto cycle = Register(R"({"patient_id":")" + m.patient + R"(","visit_id":")" + m.visit +
                        R"(","medical_record_id":")" + m.record + R"(","tenaga_medis_id":")" + tenaga +
                        R"(","tanggal":"2024-03-15T08:30:00+07:00","asisten":"Bidan <Rina> & Co","posyandu":"Melati",)"
                        R"("gravida":2,"partus":1,"abortus":0,"hidup":1,"hpht":"2024-01-02T00:00:00Z",)"
                        R"("buku_kia":true,"rencana_persalinan_tempat":"Puskesmas","is_active":false})");
  // A Boost.JSON object iterates in the order its keys were inserted, here that of the reply, so
  // comparing the vectors checks the order as well as the set of keys.
  std::vector<std::string> keys;
  for (const auto& kv : cycle) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, kCycleKeys);             // every column, in order; no nested keys
  EXPECT_EQ(cycle.at("is_active"), true);  // a new cycle is active whatever the body says
  // Times come back in UTC: 08:30 at +07:00 is 01:30Z.
  EXPECT_EQ(cycle.at("tanggal"), "2024-03-15T01:30:00Z");
  EXPECT_EQ(cycle.at("hpht"), "2024-01-02T00:00:00Z");
  EXPECT_EQ(cycle.at("asisten"), "Bidan <Rina> & Co");
  EXPECT_EQ(cycle.at("gravida"), 2);
  EXPECT_EQ(cycle.at("hpl"), nullptr);
  EXPECT_EQ(cycle.at("nama_kader"), nullptr);
  EXPECT_EQ(cycle.at("tenaga_medis_id"), json::value(tenaga));
  const std::string id(cycle.at("id").as_string());

  // Before any record: no nested keys.
  auto bare = Kohort(m.patient);
  ASSERT_TRUE(bare.is_object());
  // Compares every value, the timestamps too, so the answer to the registration must be what a
  // later read gives. Object equality in Boost.JSON ignores key order; that was checked above.
  EXPECT_EQ(bare.as_object(), cycle);

  // Records added out of date order come back earliest first.
  const std::string ref = R"("maternal_cycle_id":")" + id + R"(","visit_id":")" + m.visit + "\"";
  Add("anc", "{" + ref + R"(,"tanggal":"2024-05-01T09:00:00Z","trimester":2,"bb":61.5,"tekanan_darah":"110/70"})");
  Add("anc", "{" + ref + R"(,"tanggal":"2024-03-20T09:00:00Z","trimester":1,"pelayanan_catat_buku_kia":true})");
  Add("delivery", "{" + ref + R"(,"tanggal":"2024-10-01T00:00:00Z","berat_badan_bayi":3100,"pelayanan_imd":true})");
  Add("pnc", "{" + ref + R"(,"tanggal":"2024-10-09T00:00:00Z","hari_ke_kf":7,"suhu":36.8,"vit_a":true})");
  Add("pnc", "{" + ref + R"(,"tanggal":"2024-10-03T00:00:00Z","hari_ke_kf":2})");

  // Held by value, since the references anc, delivery and pnc below point into it and must not
  // outlive it.
  auto full = Kohort(m.patient).as_object();
  const auto& anc = full.at("anc_records").as_array();
  ASSERT_EQ(anc.size(), 2u);
  // The March visit was sent second but stands first. Fields left out of its body, such as bb,
  // read as null.
  EXPECT_EQ(anc[0].at("tanggal"), "2024-03-20T09:00:00Z");
  EXPECT_EQ(anc[0].at("pelayanan_catat_buku_kia"), true);
  EXPECT_EQ(anc[0].at("bb"), nullptr);
  EXPECT_EQ(anc[1].at("bb"), 61.5);
  EXPECT_EQ(anc[1].at("tekanan_darah"), "110/70");
  EXPECT_EQ(anc[1].as_object().size(), 34u);  // every column
  // A single object, where ANC and PNC are arrays.
  const auto& delivery = full.at("delivery_record").as_object();
  EXPECT_EQ(delivery.at("berat_badan_bayi"), 3100);
  EXPECT_EQ(delivery.at("bayi_lahir_at"), nullptr);
  EXPECT_EQ(delivery.size(), 33u);
  const auto& pnc = full.at("pnc_records").as_array();
  ASSERT_EQ(pnc.size(), 2u);
  // Day 2, dated 3 October, comes before day 7, dated 9 October, although it was added after it.
  EXPECT_EQ(pnc[0].at("hari_ke_kf"), 2);
  EXPECT_EQ(pnc[1].at("suhu"), 36.8);
  EXPECT_EQ(pnc[1].at("vit_a"), true);
  EXPECT_EQ(pnc[1].as_object().size(), 20u);
  // A braced list needs a single element type, so the delivery object is wrapped in a json::value
  // to stand beside the array elements.
  for (const auto& r : {anc[0], anc[1], json::value(delivery), pnc[0]}) {
    EXPECT_EQ(r.at("maternal_cycle_id"), json::value(id));
    EXPECT_EQ(r.at("visit_id"), json::value(m.visit));
  }

  // The raw answer: keys in alphabetical order, HTML characters escaped.
  auto raw = Send("GET", kBase + "/" + m.patient, "", kCentreA);
  // Parsing would hide both the key order and the escapes, so the text itself is checked. The
  // alphabetical order is that of the outer keys, data before success; the cycle inside keeps its
  // column order and starts with id.
  EXPECT_TRUE(raw.body.starts_with("{\"data\":{\"id\":\"" + id + "\"")) << raw.body;
  EXPECT_TRUE(raw.body.ends_with("},\"success\":true}\n")) << raw.body;
  EXPECT_NE(raw.body.find(R"("asisten":"Bidan \u003cRina\u003e \u0026 Co")"), std::string::npos) << raw.body;

  // A correction overwrites everything it may change, absent fields too; the
  // patient, visit, record, date and health worker stay.
  auto put = Send("PUT", kBase + "/" + id,
                  R"({"patient_id":")" + platform::Uuid::New().String() +
                      R"(","tanggal":"2020-01-01T00:00:00Z","posyandu":"Mawar","hidup":2,"is_active":true})",
                  kCentreA);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, kDone);
  auto corrected = Kohort(m.patient).as_object();
  // Sent values replace the old ones: hidup goes from 1 to 2, and posyandu from Melati to Mawar.
  EXPECT_EQ(corrected.at("posyandu"), "Mawar");
  EXPECT_EQ(corrected.at("hidup"), 2);
  // Fields absent from the correction are reset, not kept. Counts go to 0 (gravida was 2) and
  // flags to false (buku_kia was true), while texts and dates become null.
  EXPECT_EQ(corrected.at("gravida"), 0);
  EXPECT_EQ(corrected.at("asisten"), nullptr);
  EXPECT_EQ(corrected.at("hpht"), nullptr);
  EXPECT_EQ(corrected.at("buku_kia"), false);
  EXPECT_EQ(corrected.at("rencana_persalinan_tempat"), nullptr);
  // The body named another patient and a date in 2020; both are ignored without an error.
  for (const char* k : {"patient_id", "visit_id", "medical_record_id", "tanggal", "tenaga_medis_id", "created_at"})
    EXPECT_EQ(corrected.at(k), cycle.at(k)) << k;
  // Compared as text: RFC 3339 puts the year first, so of two UTC times written to the same
  // precision the later one sorts after the earlier.
  EXPECT_GT(std::string(corrected.at("updated_at").as_string()), std::string(cycle.at("updated_at").as_string()));

  // {} closes the cycle: the patient then has no cohort to read.
  auto closed = Send("PUT", kBase + "/" + id, "{}", kCentreA);
  EXPECT_EQ(closed.body, kDone);
  // An absent is_active counts as false, which is why {} closes the cycle. It also clears
  // posyandu, set to Mawar by the correction before, so "false/true" reads: not active, posyandu
  // null.
  EXPECT_EQ(
      One("SELECT is_active::text || '/' || (posyandu IS NULL)::text FROM kia_maternal_cycles WHERE id = $1", {id}),
      "false/true");
  auto none = Send("GET", kBase + "/" + m.patient, "", kCentreA);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"data\":null,\"success\":true}\n");
  EXPECT_EQ(none.Header("content-type"), "application/json");

  // A closed cycle still takes records and corrections by its id; true opens it again.
  Add("pnc", "{" + ref + "}");
  EXPECT_EQ(Send("PUT", kBase + "/" + id, R"({"is_active":true})", kCentreA).body, kDone);
  // Two PNC records from before and the one added while the cycle was closed. Closing hides the
  // records from the read but does not drop them.
  EXPECT_EQ(Kohort(m.patient).at("pnc_records").as_array().size(), 3u);
}

// The behaviours of the cohort that are easy to get wrong, one case each.
TEST_F(MaternalTest, Quirks) {
  // A plain function pointer, so the lambdas can capture nothing and each case has to make its own
  // mother and cycles.
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"without tanggal a cycle and its records take the time of the request",
       [] {
         const Mother m = NewMother(kCentreA);
         // The two clock readings bracket the requests, so the time the server fills in must fall
         // between them.
         const platform::Time before = platform::Time::NowUTC();
         auto c = Register(R"({"patient_id":")" + m.patient + "\"}");
         const std::string id(c.at("id").as_string());
         Add("anc", R"({"maternal_cycle_id":")" + id + R"(","visit_id":")" + m.visit + "\"}");
         const platform::Time after = platform::Time::NowUTC();
         auto t = platform::Time::ParseRFC3339(std::string(c.at("tanggal").as_string()));
         // Guards the dereferences below. A failed ASSERT returns from this lambda alone, and the
         // remaining cases still run.
         ASSERT_TRUE(t);
         // One second of slack at the lower end: a time cut to whole seconds, 08:00:05 for a
         // request begun at 08:00:05.7, still passes. The upper end has none, as cutting only
         // makes a time earlier.
         EXPECT_FALSE(*t < before.Add(std::chrono::seconds(-1)));
         EXPECT_FALSE(after < *t);
         // The answer to an added record carries no time, so its tanggal is read from the table
         // and held against the database's clock.
         EXPECT_EQ(One("SELECT (tanggal BETWEEN NOW() - INTERVAL '1 minute' AND NOW())::text FROM kia_anc_records "
                       "WHERE maternal_cycle_id = $1",
                       {id}),
                   "true");
         for (const char* k : {"visit_id", "medical_record_id", "tenaga_medis_id"}) EXPECT_EQ(c.at(k), nullptr) << k;
       }},
      {"a second cycle leaves the first active; the read shows the newest",
       [] {
         const Mother m = NewMother(kCentreA);
         const std::string first = RegisterFor(m);
         const std::string second = RegisterFor(m);
         EXPECT_EQ(
             One("SELECT COUNT(*)::text FROM kia_maternal_cycles WHERE patient_id = $1 AND is_active", {m.patient}),
             "2");
         // Both cycles are active, so the read has to choose, and it chooses the one registered
         // last.
         EXPECT_EQ(Kohort(m.patient).at("id"), json::value(second));
         // Closing the newest shows the older one again.
         Send("PUT", kBase + "/" + second, "{}", kCentreA);
         EXPECT_EQ(Kohort(m.patient).at("id"), json::value(first));
       }},
      {"of several delivery records the read shows the newest",
       [] {
         const Mother m = NewMother(kCentreA);
         const std::string id = RegisterFor(m);
         const std::string ref = R"({"maternal_cycle_id":")" + id + R"(","visit_id":")" + m.visit + "\"";
         Add("delivery", ref + R"(,"tanggal":"2024-10-05T00:00:00Z","tempat":"later"})");
         Add("delivery", ref + R"(,"tanggal":"2024-10-01T00:00:00Z","tempat":"newest"})");
         // Newest means added last, not dated last: the record of 1 October was sent after that of
         // 5 October and wins. The ANC and PNC lists, by contrast, go by tanggal.
         EXPECT_EQ(Kohort(m.patient).at("delivery_record").at("tempat"), "newest");
       }},
      {"a cycle without records has none of the three keys",
       [] {
         const Mother m = NewMother(kCentreA);
         RegisterFor(m);
         auto c = Kohort(m.patient).as_object();
         // The keys are absent altogether, not present with null or an empty array.
         for (const char* k : {"anc_records", "delivery_record", "pnc_records"}) EXPECT_FALSE(c.contains(k)) << k;
       }},
      {"unknown keys are ignored, key case is not significant",
       [] {
         const Mother m = NewMother(kCentreA);
         // PATIENT_ID and Posyandu reach the fields patient_id and posyandu, while warna matches
         // no field and causes no refusal.
         auto c = Register(R"({"PATIENT_ID":")" + m.patient + R"(","Posyandu":"Anggrek","warna":"merah"})");
         EXPECT_EQ(c.at("patient_id"), json::value(m.patient));
         EXPECT_EQ(c.at("posyandu"), "Anggrek");
       }},
      {"a patient without cycles, or unknown, reads as data null",
       [] {
         // A real patient without a cycle and a random id get the same answer, so the read does
         // not tell whether a patient exists.
         for (const std::string& p : {NewMother(kCentreA).patient, platform::Uuid::New().String()}) {
           auto res = Send("GET", kBase + "/" + p, "", kCentreA);
           EXPECT_EQ(res.status, 200);
           EXPECT_EQ(res.body, "{\"data\":null,\"success\":true}\n");
         }
       }},
      {"GET without a patient is not a route", [] { EXPECT_EQ(Send("GET", kBase, "", kCentreA).status, 405); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// Every refusal in the cohort's plain-text style, and that nothing is stored.
TEST_F(MaternalTest, RefusalsArePlainText) {
  const Mother m = NewMother(kCentreA);
  const std::string cycle = RegisterFor(m);
  // Well formed but held by no row, so it passes the UUID parsing and fails at the lookup or the
  // insert.
  const std::string unknown = platform::Uuid::New().String();
  const std::string ok_ref = R"("maternal_cycle_id":")" + cycle + R"(","visit_id":")" + m.visit + "\"";

  struct Case {
    std::string method, path, body;
    long status;
    std::string answer;
  };
  // Several rows pin the order of the checks. A bad id in the path is reported before a body that
  // is not JSON. An empty object parses and ends as an unknown patient. The status also depends on
  // what is unknown: a patient or a visit gives 404 with its own message, while a medical record
  // or a cycle gives the fixed 500, and so does leaving the cycle id out.
  const std::vector<Case> cases = {
      {"GET", kBase + "/not-a-uuid", "", 400, "Invalid patient ID\n"},
      {"PUT", kBase + "/not-a-uuid", "not json", 400, "Invalid ID\n"},
      {"PUT", kBase + "/" + unknown, "{}", 500, kUnexpected},
      {"PUT", kBase + "/" + cycle, "", 400, "json: empty body\n"},
      {"POST", kBase, "", 400, "json: empty body\n"},
      {"POST", kBase, "[1]", 400, "json: cannot unmarshal array into object\n"},
      {"POST", kBase, R"({"patient_id":")" + m.patient + R"(","tanggal":"2024-01-05"})", 400,
       "json: cannot parse \"2024-01-05\" as an RFC 3339 time (field tanggal)\n"},
      {"POST", kBase, R"({"patient_id":")" + m.patient + R"(","gravida":"dua"})", 400,
       "json: cannot unmarshal string into integer (field gravida)\n"},
      {"POST", kBase, R"({"patient_id":"abc"})", 400, "json: invalid UUID \"abc\" (field patient_id)\n"},
      {"POST", kBase, "{}", 404, "Patient not found\n"},
      {"POST", kBase, R"({"patient_id":")" + unknown + "\"}", 404, "Patient not found\n"},
      {"POST", kBase, R"({"patient_id":")" + m.patient + R"(","visit_id":")" + unknown + "\"}", 404,
       "Visit not found\n"},
      {"POST", kBase, R"({"patient_id":")" + m.patient + R"(","medical_record_id":")" + unknown + "\"}", 500,
       kUnexpected},
      {"POST", kBase + "/anc", R"({"visit_id":")" + m.visit + "\"}", 500, kUnexpected},
      {"POST", kBase + "/anc", "{" + ok_ref + R"(,"djj":1.5})", 400,
       "json: cannot unmarshal number 1.5 into integer (field djj)\n"},
      {"POST", kBase + "/delivery", R"({"maternal_cycle_id":")" + unknown + R"(","visit_id":")" + m.visit + "\"}", 500,
       kUnexpected},
      {"POST", kBase + "/delivery", "{" + ok_ref + R"(,"kala_2_at":"10:00"})", 400,
       "json: cannot parse \"10:00\" as an RFC 3339 time (field kala_2_at)\n"},
      {"POST", kBase + "/pnc", R"({"maternal_cycle_id":")" + cycle + R"(","visit_id":")" + unknown + "\"}", 404,
       "Visit not found\n"},
      {"POST", kBase + "/pnc", R"({"maternal_cycle_id":")" + cycle + "\"}", 404, "Visit not found\n"},
  };
  // Taken before the refusals and compared after them, so a refused PUT that still touched the
  // row, even updated_at alone, would show.
  const std::string before = Cycle(cycle);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto res = Send(c.method, c.path, c.body, kCentreA);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
    EXPECT_EQ(res.Header("content-type"), kPlain);
    // The header goes with the plain-text failures of every status in the table: 400, 404 and 500.
    EXPECT_EQ(res.Header("x-content-type-options"), "nosniff");
  }
  EXPECT_EQ(Cycle(cycle), before);
  // The one cycle is the one registered at the top of the test; the refused POSTs for this patient
  // added none.
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM kia_maternal_cycles WHERE patient_id = $1", {m.patient}), "1");
  for (const char* t : {"kia_anc_records", "kia_delivery_records", "kia_pnc_records"})
    EXPECT_EQ(One(std::string("SELECT COUNT(*)::text FROM ") + t + " WHERE maternal_cycle_id = $1", {cycle}), "0") << t;
}

// A database that fails: 500 with the fixed text, never the database's own,
// and a list of the cohort that cannot be read fails the whole read.
TEST_F(MaternalTest, FailingDatabaseIsPlain500) {
  const Mother m = NewMother(kCentreA);
  const std::string cycle = RegisterFor(m);
  const std::string ref = R"({"maternal_cycle_id":")" + cycle + R"(","visit_id":")" + m.visit + "\"}";
  // One record of each kind first, so the reads below are of a cohort that really holds records.
  Add("anc", ref);
  Add("delivery", ref);
  Add("pnc", ref);

  for (const char* table : {"kia_anc_records", "kia_delivery_records", "kia_pnc_records"}) {
    SCOPED_TRACE(table);
    // Renaming the table makes the server's queries on it fail inside PostgreSQL. The name is put
    // back at the end of each round, so broken_records is free for the next one. The checks in
    // between are EXPECT, which carry on after a failure; an ASSERT would leave the table renamed
    // for the tests that follow.
    Exec(std::string("ALTER TABLE ") + table + " RENAME TO broken_records");
    auto read = Send("GET", kBase + "/" + m.patient, "", kCentreA);
    // Two of the three record tables are intact here, yet the read gives no partial cohort.
    EXPECT_EQ(read.status, 500);
    EXPECT_EQ(read.body, kUnexpected);
    EXPECT_EQ(read.Header("content-type"), kPlain);
    // The route that writes to the renamed table, so that adding a record is seen to fail as well
    // as reading.
    const std::string kind = std::string(table) == "kia_anc_records"        ? "anc"
                             : std::string(table) == "kia_delivery_records" ? "delivery"
                                                                            : "pnc";
    auto write = Send("POST", kBase + "/" + kind, ref, kCentreA);
    EXPECT_EQ(write.status, 500);
    EXPECT_EQ(write.body, kUnexpected);
    Exec(std::string("ALTER TABLE broken_records RENAME TO ") + table);
  }
  // Now the cycle table itself, by way of a single column: reading, registering and correcting a
  // cycle all fail without it.
  Exec("ALTER TABLE kia_maternal_cycles RENAME COLUMN posyandu TO posyandu_lama");
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", kBase + "/" + m.patient, ""},
           {"POST", kBase, R"({"patient_id":")" + m.patient + "\"}"},
           {"PUT", kBase + "/" + cycle, "{}"},
       }) {
    SCOPED_TRACE(method + " " + path);
    auto res = Send(method, path, body, kCentreA);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, kUnexpected);
  }
  Exec("ALTER TABLE kia_maternal_cycles RENAME COLUMN posyandu_lama TO posyandu");
  // With the names restored the same server reads the cohort again, and the single ANC record
  // shows that the failed POST stored nothing.
  EXPECT_EQ(Kohort(m.patient).at("anc_records").as_array().size(), 1u);
}

// Centre B's caller over every route, with centre A's patient, visit,
// medical record and cycle: each answers as for an unknown one, and A's rows
// stay as they were.
TEST_F(MaternalTest, AnotherCentresRecordsAreAbsent) {
  const Mother a = NewMother(kCentreA);
  const Mother b = NewMother(kCentreB);
  const std::string cycle_a = RegisterFor(a);
  // B has a patient, visit and cycle of its own, so a request can mix one foreign id with B's own
  // ids.
  const std::string cycle_b = RegisterFor(b, kCentreB);
  const std::string ref_a = R"("maternal_cycle_id":")" + cycle_a + R"(","visit_id":")" + a.visit + "\"";
  Add("anc", "{" + ref_a + "}");
  Add("delivery", "{" + ref_a + "}");
  Add("pnc", "{" + ref_a + "}");
  const std::string unknown = platform::Uuid::New().String();

  // Holds the request with A's id and its twin with an unknown one. An empty unknown_body means
  // the id sits in the path, and the loop swaps it there.
  struct Case {
    std::string method, path, foreign_body, unknown_body;
  };
  // Builds the body of a record from a cycle id and a visit id, leaving all else out.
  auto rec = [](const std::string& cycle, const std::string& visit) {
    return R"({"maternal_cycle_id":")" + cycle + R"(","visit_id":")" + visit + "\"}";
  };
  // Where a body names two ids, one of them belongs to B, so A's id is the sole reason for the
  // outcome.
  const std::vector<Case> cases = {
      {"GET", kBase + "/" + a.patient, "", ""},
      {"PUT", kBase + "/" + cycle_a, R"({"posyandu":"B","is_active":false})", ""},
      {"POST", kBase, R"({"patient_id":")" + a.patient + "\"}", R"({"patient_id":")" + unknown + "\"}"},
      {"POST", kBase, R"({"patient_id":")" + b.patient + R"(","visit_id":")" + a.visit + "\"}",
       R"({"patient_id":")" + b.patient + R"(","visit_id":")" + unknown + "\"}"},
      {"POST", kBase, R"({"patient_id":")" + b.patient + R"(","medical_record_id":")" + a.record + "\"}",
       R"({"patient_id":")" + b.patient + R"(","medical_record_id":")" + unknown + "\"}"},
  };
  std::vector<Case> all = cases;
  // Two cases for each kind of record: A's cycle with B's visit, then B's cycle with A's visit.
  // With the five above that makes eleven.
  for (const char* kind : {"/anc", "/delivery", "/pnc"}) {
    all.push_back({"POST", kBase + kind, rec(cycle_a, b.visit), rec(unknown, b.visit)});
    all.push_back({"POST", kBase + kind, rec(cycle_b, a.visit), rec(cycle_b, unknown)});
  }

  // Covers the four tables whole, both centres together, so a stray row under B shows as well as a
  // change to A's. Ordering by id keeps the text stable between calls. json_agg over no rows is
  // NULL, and joining NULL with || gives NULL, so the comparison needs a row in each table; the
  // three Adds above provide them.
  auto snapshot = [&] {
    return One(
        "SELECT (SELECT json_agg(c ORDER BY id)::text FROM kia_maternal_cycles c) ||"
        " (SELECT json_agg(r ORDER BY id)::text FROM kia_anc_records r) ||"
        " (SELECT json_agg(r ORDER BY id)::text FROM kia_delivery_records r) ||"
        " (SELECT json_agg(r ORDER BY id)::text FROM kia_pnc_records r)");
  };
  const std::string before = snapshot();
  for (const auto& c : all) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.foreign_body);
    auto foreign = Send(c.method, c.path, c.foreign_body, kCentreB);
    // The same request about a record that does not exist at all.
    std::string unknown_path = c.path;
    // Keeps the path up to and including its last slash and puts a fresh UUID in place of A's id.
    // The POST paths hold no id and stay as they are.
    if (c.unknown_body.empty() && c.method != "POST")
      unknown_path = c.path.substr(0, c.path.rfind('/') + 1) + platform::Uuid::New().String();
    // The PUT sends the same body both times, so the two requests differ in the id alone.
    auto absent = Send(c.method, unknown_path, c.unknown_body.empty() ? c.foreign_body : c.unknown_body, kCentreB);
    // Equal status and body mean that B cannot tell a record of A's from one that does not exist.
    EXPECT_EQ(foreign.status, absent.status);
    EXPECT_EQ(foreign.body, absent.body);
    // The GET is left out because its answer for an unknown patient is itself a 200, with data
    // null.
    if (c.method != "GET") {
      EXPECT_NE(foreign.status, 200L) << foreign.body;
    }
  }
  // Neither the foreign requests nor their unknown twins left a trace.
  EXPECT_EQ(snapshot(), before);

  // The one read answers as for a patient without a cohort; A still sees hers.
  EXPECT_EQ(Send("GET", kBase + "/" + a.patient, "", kCentreB).body, "{\"data\":null,\"success\":true}\n");
  // A's cycle is still active and readable, although B's PUT asked to close it with is_active
  // false.
  EXPECT_EQ(Kohort(a.patient).at("id"), json::value(cycle_a));
  EXPECT_EQ(Kohort(b.patient, kCentreB).at("id"), json::value(cycle_b));
}

}  // namespace
