// The visit-bound programme registers (immunization, family planning, MTBS,
// MTBM, nutrition, adolescent health) over real HTTP against the whole server
// and PostgreSQL: the frame they share, each register's own rules, and the
// health-centre scope of every route.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/uuid.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

namespace json = boost::json;
using testsupport::Body;
using testsupport::Data;
using testsupport::HttpResponse;
using testsupport::Str;

// This is the default caller of Auth, so it is the author that most records carry. The tests
// switch to kUserB for an update, which makes created_by and updated_by differ.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kUserB = "22222222-2222-4222-8222-222222222222";
// Both centres are set up once for the suite. Auth and NewVisit default to this one, and kCentreB
// plays the other centre whose data must stay out of reach.
constexpr const char* kCentreA = "0a0a0a0a-0000-4000-8000-00000000a001";
constexpr const char* kCentreB = "0b0b0b0b-0000-4000-8000-00000000b002";

// One register as the tests walk it.
struct Reg {
  const char* prefix;         // "/api/v1/kia"
  const char* table;          // its table
  const char* noun;           // of the answer messages: "<noun> created"
  const char* record;         // of the 404s: "<record> not found"
  const char* resource_type;  // of the register audit entry
  const char* create_action;
  const char* update_action;
  const char* delete_action;     // "": the delete writes no entry
  const char* visit_key;         // the create metadata's key of the visit
  // Create fills this field and the tests read it back. It must hold text, because one test sends
  // the number 5 in it and expects the body to be refused.
  const char* field;             // a text field of the form
  bool by_id;                    // GET /{id}
  bool deletes;                  // DELETE /{id}
  bool absent_visit_is_success;  // GET /visit/{visitId} without a record: 200 "<noun> not found"
  bool answers_authors;          // the answer carries created_by and updated_by
};

// The order of the rows matters: the tests for one register pick it by index, with 0 for kia, 1
// for kb, 2 for mtbs, 3 for mtbm, 4 for nutrition and 5 for pkpr. Add new registers at the end, or
// those indexes point at the wrong one.
const std::vector<Reg>& Registers() {
  static const std::vector<Reg> regs = {
      {"/api/v1/kia", "kia_immunizations", "KIA Immunization", "KIA immunization", "kia_immunization",
       "create_kia_immunization", "update_kia_immunization", "delete_kia_immunization", "visit", "notes", true, true,
       false, true},
      {"/api/v1/kb", "kb_assessments", "KB Assessment", "KB Assessment", "kb_assessment", "create_kb_assessment",
       "update_kb_assessment", "", "visit_id", "metode_dipilih", false, false, true, true},
      {"/api/v1/mtbs", "mtbs_assessments", "MTBS assessment", "MTBS assessment", "mtbs_assessment", "create_mtbs",
       "update_mtbs", "delete_mtbs", "visit", "klasifikasi", true, true, false, true},
      {"/api/v1/mtbm", "mtbm_assessments", "MTBM assessment", "MTBM assessment", "mtbm_assessment", "create_mtbm",
       "update_mtbm", "delete_mtbm", "visit", "keterangan", true, true, false, true},
      {"/api/v1/nutrition", "nutrition_assessments", "Nutrition Assessment", "Nutrition Assessment",
       "nutrition_assessment", "create_nutrition_assessment", "update_nutrition_assessment",
       "delete_nutrition_assessment", "visit", "bb_u", true, true, false, false},
      {"/api/v1/pkpr", "pkpr_assessments", "PKPR Assessment", "PKPR Assessment", "pkpr_assessment",
       "create_pkpr_assessment", "update_pkpr_assessment", "", "visit_id", "konselor", false, true, true, true},
  };
  return regs;
}

// An audit entry without a centre or a user shows an empty string here, because AuditOf turns SQL
// NULL into "" for those two columns.
struct AuditRow {
  std::string action, resource_type, resource_id, puskesmas_id, user_id;
  json::value metadata;
};

class RegistersTest : public testsupport::ServerTest {
 protected:
  // GoogleTest runs this once before the suite's first test, so the tests share one server and one
  // database. Rows and audit entries of earlier tests may still be there, which is why the checks
  // below count by id, by visit, or against a number taken beforehand.
  static void SetUpTestSuite() {
    StartServer({{kCentreA, "RGA", "Puskesmas Register A"}, {kCentreB, "RGB", "Puskesmas Register B"}});
  }

  // The headers carry read, write and delete permission alike, so a refusal in a test that uses
  // them comes from the centre, the data or the request and not from a missing permission.
  static std::vector<std::string> Auth(const char* centre = kCentreA, const char* user = kUser) {
    return testsupport::StaffHeaders(
        srv->Config(),
        std::vector<std::string>{"medical_records:read", "medical_records:write", "medical_records:delete"}, user,
        centre);
  }
  static testsupport::SeededVisit NewVisit(const char* centre = kCentreA) {
    // The counter is shared by all tests of the process and by both centres, so each seeded visit
    // gets a label of its own: RG1, RG2 and so on.
    static int n = 0;
    return testsupport::SeedVisitWithRecord(*srv, centre, "RG" + std::to_string(++n));
  }
  // The pair comes without braces so that callers can append further fields. One test leaves the
  // closing brace off on purpose to get a body that is no JSON.
  static std::string Ids(const testsupport::SeededVisit& v) {
    return R"("medical_record_id":")" + v.medical_record + R"(","visit_id":")" + v.visit + "\"";
  }
  // Creates a record with the form field set to value; gives its answer's data.
  static json::object Create(const Reg& r, const testsupport::SeededVisit& v, const std::string& value,
                             const std::string& extra = "", const char* centre = kCentreA) {
    // The value goes into the JSON unescaped, so it must hold no quotes or backslashes. The extra
    // text must start with its own comma, as in ,"pmt":true, because it follows the form field
    // directly.
    auto res = srv->Post(r.prefix, "{" + Ids(v) + ",\"" + r.field + "\":\"" + value + "\"" + extra + "}", Auth(centre));
    // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(res.status, 201) << r.prefix << " " << res.body;
    return Data(Body(res));
  }

  static std::string One(const std::string& sql, const std::string& arg) {
    return testsupport::DbRow(*srv, sql, {arg});
  }
  // std::stoll throws when the text does not start with a number, so the query has to select a
  // single count.
  static int64_t Count(const std::string& sql, const std::string& arg) { return std::stoll(One(sql, arg)); }
  // The row as the database holds it, as JSON text.
  static std::string Snapshot(const char* table, const std::string& id) {
    // A table name cannot be a bound parameter, so it is joined into the SQL and must come from
    // the test's own constants. row_to_json covers all columns of the row, so comparing two
    // snapshots also reveals a changed timestamp or author.
    return One(std::string("SELECT row_to_json(t)::text FROM ") + table + " t WHERE id = $1::uuid", id);
  }
  // The register audit entries of a record, oldest first.
  static std::vector<AuditRow> AuditOf(const Reg& r, const std::string& id) {
    // The filter takes both the resource type and the id, so entries written under another type
    // for the same record stay out. The id breaks ties between entries with an equal created_at,
    // which keeps the order the same from run to run.
    auto rows =
        srv->DB()->Pool->Query(*platform::Context::Background(),
                               "SELECT action, resource_type, resource_id::text, COALESCE(puskesmas_id::text, ''),"
                               " COALESCE(user_id::text, ''), metadata::text FROM audit_logs"
                               " WHERE resource_type = $1 AND resource_id = $2::uuid ORDER BY created_at, id",
                               std::string(r.resource_type), id);
    // A failed query is reported here and then gives an empty list, so the caller's check on the
    // number of entries fails as well instead of reading a missing result.
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().Text());
    std::vector<AuditRow> out;
    if (!rows) return out;
    for (size_t i = 0; i < rows->size(); ++i) {
      const auto& row = (*rows)[i];
      out.push_back({std::string(row.Text(0)), std::string(row.Text(1)), std::string(row.Text(2)),
                     std::string(row.Text(3)), std::string(row.Text(4)), json::parse(row.Text(5))});
    }
    return out;
  }
  // Only the status and the message are compared here. The exact bytes of a not-found answer are
  // pinned in NotFoundAnswersAreThePlainEnvelope.
  static void ExpectAnswer(const HttpResponse& res, int status, const std::string& message) {
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_EQ(Str(Body(res), "message"), message) << res.body;
  }
  // A success without data.
  static void ExpectBare(const HttpResponse& res, const std::string& message) {
    // This serves two kinds of answer: a finished delete, and a read by visit on the registers
    // that report a missing record as a success.
    ExpectAnswer(res, 200, message);
    auto b = Body(res);
    EXPECT_TRUE(b.at("success").as_bool());
    EXPECT_FALSE(b.contains("data")) << res.body;
  }
};

TEST_F(RegistersTest, CreateReadUpdateDeleteWithTheirAuditEntries) {
  for (const Reg& r : Registers()) {
    SCOPED_TRACE(r.prefix);
    auto v = NewVisit();
    // This record is followed through its whole life, while the second one on the same visit
    // exists only to be newer. Both reads can then be told apart: by visit gives the second, by id
    // still gives the first.
    json::object first = Create(r, v, "first");
    const std::string id = Str(first, "id");
    EXPECT_EQ(Str(first, r.field), "first");
    EXPECT_EQ(Str(first, "visit_id"), v.visit);
    EXPECT_EQ(Str(first, "medical_record_id"), v.medical_record);
    EXPECT_EQ(first.contains("created_by"), r.answers_authors);
    if (r.answers_authors) {
      EXPECT_EQ(Str(first, "created_by"), kUser);
      EXPECT_EQ(Str(first, "updated_by"), kUser);
    }
    // The read by visit gives the newest of the visit's records.
    json::object second = Create(r, v, "second");
    auto by_visit = srv->Get(std::string(r.prefix) + "/visit/" + v.visit, Auth());
    ExpectAnswer(by_visit, 200, std::string(r.noun) + " retrieved");
    EXPECT_EQ(Str(Data(Body(by_visit)), "id"), Str(second, "id"));
    if (r.by_id) {
      auto got = srv->Get(std::string(r.prefix) + "/" + id, Auth());
      ExpectAnswer(got, 200, std::string(r.noun) + " retrieved");
      EXPECT_EQ(Str(Data(Body(got)), r.field), "first");
    }

    // The update is sent as kUserB while the record was created as kUser. An update that overwrote
    // created_by, or left updated_by alone, would show up in the checks below.
    auto put = srv->Put(std::string(r.prefix) + "/" + id, std::string("{\"") + r.field + "\":\"changed\"}",
                        Auth(kCentreA, kUserB));
    ExpectAnswer(put, 200, std::string(r.noun) + " updated");
    json::object updated = Data(Body(put));
    EXPECT_EQ(Str(updated, r.field), "changed");
    EXPECT_EQ(Str(updated, "id"), id);
    EXPECT_EQ(Str(updated, "visit_id"), v.visit);
    // Both values are compared as the answers print them, so an update must neither move the
    // creation time nor format it differently.
    EXPECT_EQ(Str(updated, "created_at"), Str(first, "created_at"));
    if (r.answers_authors) {
      EXPECT_EQ(Str(updated, "created_by"), kUser);
      EXPECT_EQ(Str(updated, "updated_by"), kUserB);
    }
    // The answer is the stored row: its updated_at is the one a read sees.
    EXPECT_EQ(One(std::string("SELECT ") + r.field + " FROM " + r.table + " WHERE id = $1::uuid", id), "changed");
    // The update's answer must carry the stored updated_at and not a time taken separately, so a
    // later read has to give exactly the same text.
    if (r.by_id) {
      auto got = srv->Get(std::string(r.prefix) + "/" + id, Auth());
      EXPECT_EQ(Str(Data(Body(got)), "updated_at"), Str(updated, "updated_at"));
    }

    if (r.deletes) {
      auto del = srv->Delete(std::string(r.prefix) + "/" + id, Auth());
      ExpectBare(del, std::string(r.noun) + " deleted");
      // The delete removes the row itself. A row that was only marked as deleted would still be
      // counted here.
      EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + r.table + " WHERE id = $1::uuid", id), 0);
      // Deleting twice is not a silent success: the second call finds no row and answers like an
      // id that never existed.
      ExpectAnswer(srv->Delete(std::string(r.prefix) + "/" + id, Auth()), 404, std::string(r.record) + " not found");
      if (r.by_id)
        ExpectAnswer(srv->Get(std::string(r.prefix) + "/" + id, Auth()), 404, std::string(r.record) + " not found");
    }

    // The register's own entries, beside the recorder's.
    std::vector<AuditRow> audit = AuditOf(r, id);
    // The create entry names the visit under a key that differs by register: kia writes
    // {"action":"create","visit":...} and kb writes {"action":"create","visit_id":...}. The update
    // and delete entries name the record's id instead.
    std::vector<std::pair<std::string, json::value>> want = {
        {r.create_action, json::object{{"action", "create"}, {r.visit_key, v.visit}}},
        {r.update_action, json::object{{"action", "update"}, {"id", id}}}};
    // The second test looks at the first character, which is the terminating zero for "". So kb
    // (no delete route) and pkpr (a delete without an entry) expect two entries, and the other
    // four registers expect three. The refused second delete must add none.
    if (r.deletes && *r.delete_action)
      want.push_back({r.delete_action, json::object{{"action", "delete"}, {"id", id}}});
    // The loop below indexes audit by the positions of want, so a wrong count has to stop the test
    // here.
    ASSERT_EQ(audit.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].first);
      EXPECT_EQ(audit[i].action, want[i].first);
      EXPECT_EQ(audit[i].resource_type, r.resource_type);
      EXPECT_EQ(audit[i].resource_id, id);
      // Boost.JSON compares objects by their keys and values and not by the order of the keys, so
      // the order in which the database prints the metadata does not matter.
      EXPECT_EQ(audit[i].metadata, want[i].second);
      EXPECT_EQ(audit[i].puskesmas_id, kCentreA);
      // Entry 0 is the create and entry 2 the delete, both sent as kUser. Entry 1 is the update,
      // sent as kUserB.
      EXPECT_EQ(audit[i].user_id, i == 0 ? kUser : (i == 1 ? kUserB : kUser));
    }
  }
}

TEST_F(RegistersTest, CreateStoresNothingWithoutAMedicalRecordOfItsVisit) {
  // These two visits are seeded once and shared by all registers. That works because every request
  // that names them is refused, so they stay without records throughout the loop.
  auto other = NewVisit();
  auto of_b = NewVisit(kCentreB);
  for (const Reg& r : Registers()) {
    SCOPED_TRACE(r.prefix);
    auto v = NewVisit();
    struct Case {
      const char* name;
      std::string body;
      int status;
      std::string message;
    };
    // Each case spoils one thing and keeps the rest valid. A record the centre cannot find gives
    // 404, while one it does find but that belongs to another visit gives 422. The pair from
    // centre B matches within itself, so only the centre scope can refuse it.
    const std::vector<Case> cases = {
        {"unknown medical record",
         R"({"medical_record_id":")" + platform::Uuid::New().String() + R"(","visit_id":")" + v.visit + "\"}", 404,
         "Medical record not found"},
        {"no medical record", R"({"visit_id":")" + v.visit + "\"}", 404, "Medical record not found"},
        {"medical record of another visit",
         R"({"medical_record_id":")" + other.medical_record + R"(","visit_id":")" + v.visit + "\"}", 422,
         "visit ID does not match medical record"},
        {"medical record and visit of another centre", "{" + Ids(of_b) + "}", 404, "Medical record not found"},
        {"identifier that is no UUID", R"({"medical_record_id":"mr-1","visit_id":")" + v.visit + "\"}", 400,
         "Invalid request body"},
        {"body that is no JSON", "{" + Ids(v), 400, "Invalid request body"},
        {"form field of the wrong type", "{" + Ids(v) + ",\"" + r.field + "\":5}", 400, "Invalid request body"},
    };
    // Other tests of the suite create records too, so the number is not zero in general. Only its
    // staying the same across the refused requests means anything.
    const int64_t entries_before =
        Count("SELECT COUNT(*) FROM audit_logs WHERE action = $1", std::string(r.create_action));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ExpectAnswer(srv->Post(r.prefix, c.body, Auth()), c.status, c.message);
    }
    // In the mismatched case a faulty create could store its row under the visit that was sent or
    // under the one the medical record belongs to, so both are checked along with centre B's
    // visit.
    for (const std::string& visit : {v.visit, other.visit, of_b.visit})
      EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + r.table + " WHERE visit_id = $1::uuid", visit), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = $1", std::string(r.create_action)), entries_before);
  }
}

TEST_F(RegistersTest, MalformedIdentifiersAndAbsentRecords) {
  const std::string missing = platform::Uuid::New().String();
  for (const Reg& r : Registers()) {
    SCOPED_TRACE(r.prefix);
    const std::string p = r.prefix;
    auto empty_visit = NewVisit();
    ExpectAnswer(srv->Get(p + "/visit/not-a-uuid", Auth()), 400, "Invalid Visit ID");
    // This and the two lines after it fix the order of the checks on an update. With a bad id and
    // a bad body the id is reported, with a good id and a bad body the body is, and only when both
    // can be read is the record looked up and found missing.
    ExpectAnswer(srv->Put(p + "/not-a-uuid", "{not json", Auth()), 400, "Invalid ID");
    ExpectAnswer(srv->Put(p + "/" + missing, "{not json", Auth()), 400, "Invalid request body");
    ExpectAnswer(srv->Put(p + "/" + missing, "{}", Auth()), 404, std::string(r.record) + " not found");
    if (r.by_id) {
      ExpectAnswer(srv->Get(p + "/not-a-uuid", Auth()), 400, "Invalid ID");
      ExpectAnswer(srv->Get(p + "/" + missing, Auth()), 404, std::string(r.record) + " not found");
    }
    if (r.deletes) {
      ExpectAnswer(srv->Delete(p + "/not-a-uuid", Auth()), 400, "Invalid ID");
      ExpectAnswer(srv->Delete(p + "/" + missing, Auth()), 404, std::string(r.record) + " not found");
    }
    // The body is read before the caller, the path id before both.
    const auto nobody = testsupport::StaffHeaders(
        srv->Config(), std::vector<std::string>{"medical_records:write", "medical_records:delete"}, "not-a-uuid",
        kCentreA);
    // This caller has the write and delete permissions but a user id that is no UUID. The broken
    // body gives 400, and the same caller with a readable body gets 401 on the next line.
    ExpectAnswer(srv->Post(p, "{not json", nobody), 400, "Invalid request body");
    ExpectAnswer(srv->Post(p, "{" + Ids(empty_visit) + "}", nobody), 401, "Unauthorized");
    // The id is unknown as well, yet the answer is 401 and not 404, so the caller is settled
    // before the record is looked up.
    ExpectAnswer(srv->Put(p + "/" + missing, "{}", nobody), 401, "Unauthorized");
    ExpectAnswer(srv->Put(p + "/not-a-uuid", "{}", nobody), 400, "Invalid ID");
    if (r.deletes) ExpectAnswer(srv->Delete(p + "/" + missing, nobody), 401, "Unauthorized");
    // The create refused with 401 must have stored nothing. The read by visit that follows also
    // depends on this visit still having no record.
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + r.table + " WHERE visit_id = $1::uuid", empty_visit.visit),
              0);

    auto none = srv->Get(p + "/visit/" + empty_visit.visit, Auth());
    if (r.absent_visit_is_success) {
      ExpectBare(none, std::string(r.noun) + " not found");
    } else {
      ExpectAnswer(none, 404, std::string(r.record) + " not found for visit");
    }
  }
}

// A register's 404 is the plain not-found envelope: the message, no error
// list. A visit the centre does not have (none at all, or another centre's)
// reads as a visit without a record.
TEST_F(RegistersTest, NotFoundAnswersAreThePlainEnvelope) {
  // The whole body is compared as text, so an extra key, another key order or a missing final
  // newline fails the test.
  auto plain = [](const std::string& message) { return R"({"success":false,"message":")" + message + "\"}\n"; };
  const std::string missing = platform::Uuid::New().String();
  auto other = NewVisit(kCentreB);
  for (const Reg& r : Registers()) {
    SCOPED_TRACE(r.prefix);
    const std::string p = r.prefix;
    const std::string absent = plain(std::string(r.record) + " not found");
    // All registers have the update route. The read and the delete by id join only where the
    // register offers them, and must then give the same bytes.
    std::vector<HttpResponse> answers = {srv->Put(p + "/" + missing, "{}", Auth())};
    if (r.by_id) answers.push_back(srv->Get(p + "/" + missing, Auth()));
    if (r.deletes) answers.push_back(srv->Delete(p + "/" + missing, Auth()));
    for (const auto& res : answers) {
      EXPECT_EQ(res.status, 404);
      EXPECT_EQ(res.body, absent);
    }
    // Both ids are unknown here, and the answer speaks of the medical record, not of the visit.
    auto unknown_record =
        srv->Post(p, R"({"medical_record_id":")" + missing + R"(","visit_id":")" + missing + "\"}", Auth());
    EXPECT_EQ(unknown_record.status, 404);
    EXPECT_EQ(unknown_record.body, plain("Medical record not found"));
    // The registers kb and pkpr answer 200 for a visit without a record, so they have no such 404
    // to compare.
    if (r.absent_visit_is_success) continue;
    const std::string none = plain(std::string(r.record) + " not found for visit");
    // The three visits are one of this centre without a record, one that does not exist and one of
    // centre B. Identical bytes for all of them mean the answer does not reveal whether another
    // centre has the visit.
    for (const std::string& visit : {NewVisit().visit, missing, other.visit}) {
      auto res = srv->Get(p + "/visit/" + visit, Auth());
      EXPECT_EQ(res.status, 404);
      EXPECT_EQ(res.body, none);
    }
  }
  // This answer is written out in full, without the helper or the register table, so a mistake in
  // either of those cannot hide a changed body.
  EXPECT_EQ(srv->Get("/api/v1/nutrition/visit/" + NewVisit().visit, Auth()).body,
            "{\"success\":false,\"message\":\"Nutrition Assessment not found for visit\"}\n");
  auto observation = srv->Post("/api/v1/kb/observations", R"({"kb_assessment_id":")" + missing + "\"}", Auth());
  EXPECT_EQ(observation.status, 404);
  EXPECT_EQ(observation.body, plain("KB Assessment not found"));
  // Observations have no row in the register table, so their not-found answers are checked by hand
  // here.
  auto gone = srv->Delete("/api/v1/kb/observations/" + missing, Auth());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, plain("KB Observation not found"));
}

// Each register's update rule and form quirks, as cases applied in turn to
// one record: the body sent, the answer's status, and the fields it shows.
// o[key] is the JSON value of want ("<absent>": o has no such key).
void ExpectField(const json::object& o, const char* key, const std::string& want) {
  // The marker is not JSON, so it must be caught before the parse below. It also differs from
  // "null", which demands that the key is present and holds null.
  if (want == "<absent>") {
    EXPECT_FALSE(o.contains(key)) << key;
  } else if (!o.contains(key)) {
    ADD_FAILURE() << key << " is absent";
  } else {
    // Both sides are compared as parsed values. Key order inside objects does not matter, the
    // order of array elements does, and 3 does not equal 3.0. A wanted string needs its own
    // quotes, as in R"("ulang")".
    EXPECT_EQ(o.at(key), json::parse(want)) << key << ": " << json::serialize(o.at(key));
  }
}

struct Step {
  const char* body;
  int status;
  std::vector<std::pair<const char*, const char*>> fields;  // key, JSON text ("<absent>": not in the answer)
};

// The steps build on each other: each update works on the row as the step before left it, so their
// order is part of the test. A wrong status ends the run, since later steps would start from an
// unexpected row, but it returns only from this function and the calling test goes on.
void RunSteps(testsupport::TestServer& srv, const std::string& prefix, const std::string& id,
              const std::vector<std::string>& auth, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    auto res = srv.Put(prefix + "/" + id, s.body, auth);
    ASSERT_EQ(res.status, s.status) << res.body;
    // A refused update has no record in its answer, so such steps list no fields.
    if (s.status != 200) continue;
    json::object d = Data(Body(res));
    for (const auto& [key, want] : s.fields) ExpectField(d, key, want);
  }
}

TEST_F(RegistersTest, ImmunizationListKeepsNullEmptyAndOrder) {
  const Reg& r = Registers()[0];
  struct Case {
    const char* extra;
    const char* stored;
  };
  // A missing list and an explicit null both come back as null, while an empty list stays []. The
  // last case is not in alphabetical order, so a list that gets sorted on the way would be
  // noticed.
  for (const Case& c :
       std::vector<Case>{{"", "null"},
                         {R"(,"immunization_types":null)", "null"},
                         {R"(,"immunization_types":[])", "[]"},
                         {R"(,"immunization_types":["Polio 1","BCG","HB0"])", R"(["Polio 1","BCG","HB0"])"}}) {
    SCOPED_TRACE(c.extra);
    json::object d = Create(r, NewVisit(), "n", c.extra);
    ExpectField(d, "immunization_types", c.stored);
    // The create could merely echo what was sent. Reading the record again shows what was stored.
    auto got = srv->Get(std::string(r.prefix) + "/" + Str(d, "id"), Auth());
    ExpectField(Data(Body(got)), "immunization_types", c.stored);
  }
  json::object d = Create(r, NewVisit(), "catatan", R"(,"immunization_types":["BCG"])");
  // This register replaces the whole form: the empty update turns both the list and the notes into
  // null, although the step before had just set them. A plain string in place of the list is
  // refused, not wrapped into one.
  RunSteps(*srv, r.prefix, Str(d, "id"), Auth(),
           {{R"({"immunization_types":["DPT 1","Campak"],"notes":"ulang"})",
             200,
             {{"immunization_types", R"(["DPT 1","Campak"])"}, {"notes", R"("ulang")"}}},
            {"{}", 200, {{"immunization_types", "null"}, {"notes", "null"}}},
            {R"({"immunization_types":"BCG"})", 400, {}}});
}

TEST_F(RegistersTest, MtbsKeepsClassificationAndOverwritesFindings) {
  const Reg& r = Registers()[2];
  json::object d = Create(r, NewVisit(), "Pneumonia",
                          R"(,"tindakan":"Amoksisilin","kunjungan_ulang_hari":3,"batuk":true,"demam":true,)"
                          R"("keluhan_detail":{"batuk_hari":3,"sesak":true}})");
  // The keys are given in the reverse of the order sent, which is fine because objects are
  // compared without regard to order.
  ExpectField(d, "keluhan_detail", R"({"sesak":true,"batuk_hari":3})");
  ExpectField(d, "medical_record", "<absent>");
  // Two rules meet in one update. Findings left out fall back to false or null, while the
  // classification, the treatment and the return days survive both a missing key and an explicit
  // null, so 3 stays 3. The detail field takes JSON of differing shapes: an object, an array, a
  // string or null. The refused last step must leave the row alone, because the query below reads
  // the null stored by the step before it.
  RunSteps(*srv, r.prefix, Str(d, "id"), Auth(),
           {{"{}",
             200,
             {{"batuk", "false"},
              {"demam", "false"},
              {"keluhan_detail", "null"},
              {"klasifikasi", R"("Pneumonia")"},
              {"tindakan", R"("Amoksisilin")"},
              {"kunjungan_ulang_hari", "3"}}},
            {R"({"klasifikasi":null,"tindakan":null,"kunjungan_ulang_hari":null})",
             200,
             {{"klasifikasi", R"("Pneumonia")"}, {"tindakan", R"("Amoksisilin")"}, {"kunjungan_ulang_hari", "3"}}},
            {R"({"klasifikasi":"Batuk bukan pneumonia","diare":true,"keluhan_detail":[1,"dua"]})",
             200,
             {{"klasifikasi", R"("Batuk bukan pneumonia")"}, {"diare", "true"}, {"keluhan_detail", R"([1,"dua"])"}}},
            {R"({"keluhan_detail":"tiga hari"})", 200, {{"keluhan_detail", R"("tiga hari")"}}},
            {R"({"keluhan_detail":null})", 200, {{"keluhan_detail", "null"}}},
            {R"({"kunjungan_ulang_hari":2.5})", 400, {}}});
  // JSON null is stored as the JSON literal, a left-out value as SQL NULL.
  EXPECT_EQ(
      One("SELECT COALESCE(keluhan_detail::text, 'SQL NULL') FROM mtbs_assessments WHERE id = $1::uuid", Str(d, "id")),
      "null");
}

TEST_F(RegistersTest, MtbmKeepsNullableFieldsAndOverwritesFindings) {
  const Reg& r = Registers()[3];
  auto v = NewVisit();
  // The field takes whole numbers only, so 61.5 is refused and not rounded. The same visit is then
  // used for the valid create.
  ExpectAnswer(srv->Post(r.prefix, "{" + Ids(v) + R"(,"jumlah_nafas_dalam_1menit":61.5})", Auth()), 400,
               "Invalid request body");
  json::object d =
      Create(r, v, "awal",
             R"(,"nama_nakes":"Bidan Sari","suhu_tubuh":37.5,"jumlah_nafas_dalam_1menit":62,)"
             R"("is_nafas_cepat":true,"pusar_kemerahan_atau_bernanah":true,"status_vitamin_k1_setelah_lahir":true})");
  ExpectField(d, "jumlah_nafas_dalam_1menit", "62");
  ExpectField(d, "pusar_kemerahan_atau_bernanah", "true");
  // The empty update clears the flags but keeps the texts and numbers. The temperature shows the
  // rule step by step: 37.5 survives a missing key, then an explicit null, and only a new number
  // replaces it with 38.25. Null therefore cannot clear such a field.
  RunSteps(*srv, r.prefix, Str(d, "id"), Auth(),
           {{"{}",
             200,
             {{"is_nafas_cepat", "false"},
              {"pusar_kemerahan_atau_bernanah", "false"},
              {"status_vitamin_k1_setelah_lahir", "false"},
              {"nama_nakes", R"("Bidan Sari")"},
              {"suhu_tubuh", "37.5"},
              {"jumlah_nafas_dalam_1menit", "62"},
              {"keterangan", R"("awal")"}}},
            {R"({"suhu_tubuh":null,"keterangan":null})", 200, {{"suhu_tubuh", "37.5"}, {"keterangan", R"("awal")"}}},
            {R"({"suhu_tubuh":38.25,"vit_k1_diberikan_hari_ini":true,"kunjungan_kembali_hari":2})",
             200,
             {{"suhu_tubuh", "38.25"}, {"vit_k1_diberikan_hari_ini", "true"}, {"kunjungan_kembali_hari", "2"}}},
            {R"({"jumlah_nafas_kedua":58.5})", 400, {}}});
}

TEST_F(RegistersTest, NutritionUpdateReplacesTheWholeForm) {
  const Reg& r = Registers()[4];
  json::object d = Create(r, NewVisit(), "Normal", R"(,"berat_badan":9.5,"pmt":true,"imt":15.25})");
  // Fields left out of the create get a default by kind: the age in months becomes 0, a flag
  // becomes false and an optional text becomes null.
  ExpectField(d, "umur_bulan", "0");
  ExpectField(d, "asi_eksklusif", "false");
  ExpectField(d, "tb_u", "null");
  ExpectField(d, "imt", "15.25");
  // The answer leaves the authors out altogether instead of giving null, which is what
  // answers_authors being false stands for in the register table.
  ExpectField(d, "created_by", "<absent>");
  ExpectField(d, "updated_by", "<absent>");
  // Unlike mtbs and mtbm, a field left out here is lost: the weight 9.5, the index 15.25 and the
  // text "Normal" become null and the flag pmt goes from true to false. A client must send the
  // full form with each update.
  RunSteps(*srv, r.prefix, Str(d, "id"), Auth(),
           {{R"({"umur_bulan":12,"obat_cacing":true})",
             200,
             {{"umur_bulan", "12"},
              {"obat_cacing", "true"},
              {"pmt", "false"},
              {"bb_u", "null"},
              {"berat_badan", "null"},
              {"imt", "null"},
              {"updated_by", "<absent>"}}},
            {R"({"umur_bulan":1.5})", 400, {}}});
}

TEST_F(RegistersTest, PkprUpdateReplacesTheWholeFormAndDeleteWritesNoEntry) {
  const Reg& r = Registers()[5];
  json::object d = Create(r, NewVisit(), "Konselor Ani", R"(,"merokok":true,"berat_badan":48.5})");
  // These two texts come back as an empty string when left out, whereas konselor comes back as
  // null, as the first update step below shows.
  ExpectField(d, "masalah_utama", R"("")");
  ExpectField(d, "latar_belakang_masalah", R"("")");
  ExpectField(d, "kdrt", "false");
  ExpectField(d, "created_by", std::string("\"") + kUser + "\"");
  // The first step drops what the create had set, so merokok goes from true to false and 48.5
  // becomes null. The second shows that a text set by one update is emptied again by the next that
  // omits it.
  RunSteps(*srv, r.prefix, Str(d, "id"), Auth(),
           {{R"({"masalah_utama":"Merokok","hiv":true})",
             200,
             {{"masalah_utama", R"("Merokok")"},
              {"hiv", "true"},
              {"merokok", "false"},
              {"konselor", "null"},
              {"berat_badan", "null"},
              {"latar_belakang_masalah", R"("")"}}},
            {"{}", 200, {{"masalah_utama", R"("")"}, {"hiv", "false"}}}});
  ExpectBare(srv->Delete(std::string(r.prefix) + "/" + Str(d, "id"), Auth()), "PKPR Assessment deleted");
  // The pattern takes in other action names that begin this way, so an entry under a slightly
  // different name would be caught too.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action LIKE 'delete_pkpr%' AND resource_id = $1::uuid",
                  Str(d, "id")),
            0);
}

TEST_F(RegistersTest, FamilyPlanningAssessmentWithItsObservations) {
  const Reg& r = Registers()[1];
  auto v = NewVisit();
  // A date alone is not accepted. The field needs a full timestamp with time and zone, as the
  // valid create below sends it.
  ExpectAnswer(srv->Post(r.prefix, "{" + Ids(v) + R"(,"tanggal_haid_terakhir":"2025-01-10"})", Auth()), 400,
               "Invalid request body");
  json::object d = Create(r, v, "IUD",
                          R"(,"jumlah_anak_hidup_laki":2,"gpa_gravida":3,"menyusui":true,)"
                          R"("tanggal_haid_terakhir":"2025-01-10T00:00:00Z"})");
  const std::string id = Str(d, "id");
  // The key is missing from the answers to create and update. Only the read by visit brings the
  // observations along.
  ExpectField(d, "observations", "<absent>");
  ExpectField(d, "tanggal_haid_terakhir", R"("2025-01-10T00:00:00Z")");
  ExpectField(d, "tanggal_dicabut", "null");

  // Observations come newest first; one without a date has the zero instant.
  const char* dates[] = {"2025-01-10T08:00:00Z", "2025-03-10T08:00:00Z", "2025-02-10T08:00:00Z"};
  std::string deleted;
  // The dates are sent as January, March, February. That is neither rising nor falling, so the
  // order of the later read cannot come from the order of insertion or its reverse.
  for (const char* date : dates) {
    auto res = srv->Post("/api/v1/kb/observations",
                         R"({"kb_assessment_id":")" + id + R"(","tanggal_datang":")" + date +
                             R"(","berat_badan":55.5,"efek_samping":true})",
                         Auth());
    ExpectAnswer(res, 201, "KB Observation created");
    json::object o = Data(Body(res));
    ExpectField(o, "created_by", "<absent>");
    ExpectField(o, "tanggal_datang", std::string("\"") + date + "\"");
    // Only the first pass sets this, so the observation deleted later is the one of January.
    if (deleted.empty()) deleted = Str(o, "id");
  }
  // Without a date the observation is still accepted and gets the zero instant, which places it
  // after all dated ones in a newest-first list.
  auto undated = srv->Post("/api/v1/kb/observations", R"({"kb_assessment_id":")" + id + R"("})", Auth());
  ExpectAnswer(undated, 201, "KB Observation created");
  EXPECT_EQ(Str(Data(Body(undated)), "tanggal_datang"), "0001-01-01T00:00:00Z");
  ExpectAnswer(srv->Post("/api/v1/kb/observations",
                         R"({"kb_assessment_id":")" + platform::Uuid::New().String() + R"("})", Auth()),
               404, "KB Assessment not found");
  ExpectAnswer(srv->Post("/api/v1/kb/observations",
                         R"({"kb_assessment_id":")" + id + R"(","tanggal_datang":"2025-01-10"})", Auth()),
               400, "Invalid request body");

  // Four observations were stored. Removing January leaves March, February and the undated one,
  // which are the three that the read below expects.
  ExpectBare(srv->Delete("/api/v1/kb/observations/" + deleted, Auth()), "KB Observation deleted");
  ExpectAnswer(srv->Delete("/api/v1/kb/observations/" + deleted, Auth()), 404, "KB Observation not found");
  ExpectAnswer(srv->Delete("/api/v1/kb/observations/not-a-uuid", Auth()), 400, "Invalid ID");

  auto got = srv->Get("/api/v1/kb/visit/" + v.visit, Auth());
  ExpectAnswer(got, 200, "KB Assessment retrieved");
  json::array obs = Data(Body(got)).at("observations").as_array();
  ASSERT_EQ(obs.size(), 3u);
  EXPECT_EQ(obs[0].at("tanggal_datang"), "2025-03-10T08:00:00Z");
  EXPECT_EQ(obs[1].at("tanggal_datang"), "2025-02-10T08:00:00Z");
  EXPECT_EQ(obs[2].at("tanggal_datang"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(obs[0].at("berat_badan"), 55.5);
  EXPECT_FALSE(obs[0].as_object().contains("updated_by"));

  // The empty update resets the whole form: "IUD" becomes null, the counts 2 and 3 become 0 and
  // the date becomes null. It is also the only update in this test, so the record ends with two
  // audit entries, one for the create and one for this.
  RunSteps(*srv, r.prefix, id, Auth(),
           {{"{}",
             200,
             {{"metode_dipilih", "null"},
              {"jumlah_anak_hidup_laki", "0"},
              {"gpa_gravida", "0"},
              {"menyusui", "false"},
              {"tanggal_haid_terakhir", "null"},
              {"observations", "<absent>"}}}});
  // The observation writes are outside the register's audit entries.
  EXPECT_EQ(AuditOf(r, id).size(), 2u);
}

// Another centre's records answer as absent ones on every register route,
// and its writes leave them as they are.
TEST_F(RegistersTest, AnotherCentreSeesNoneOfTheRecordsAndChangesNone) {
  // This caller holds the same permissions as centre A's staff, so the 404s below can only come
  // from the centre scope.
  const auto authB = Auth(kCentreB, kUserB);
  for (const Reg& r : Registers()) {
    SCOPED_TRACE(r.prefix);
    const std::string p = r.prefix;
    auto v = NewVisit();
    json::object d = Create(r, v, "milik A");
    const std::string id = Str(d, "id");
    // This stays empty for the registers other than kb, and the checks on observations are skipped
    // for them.
    std::string observation;
    if (std::string(p) == "/api/v1/kb") {
      auto o = srv->Post("/api/v1/kb/observations",
                         R"({"kb_assessment_id":")" + id + R"(","tanggal_datang":"2025-05-01T00:00:00Z"})", Auth());
      ASSERT_EQ(o.status, 201) << o.body;
      observation = Str(Data(Body(o)), "id");
    }
    // The snapshot is taken after the last write of centre A, so a difference found later must
    // come from the requests of centre B.
    const std::string before = Snapshot(r.table, id);
    const std::string obs_before = observation.empty() ? "" : Snapshot("kb_observations", observation);

    auto by_visit = srv->Get(p + "/visit/" + v.visit, authB);
    if (r.absent_visit_is_success) {
      ExpectBare(by_visit, std::string(r.noun) + " not found");
    } else {
      ExpectAnswer(by_visit, 404, std::string(r.record) + " not found for visit");
    }
    if (r.by_id) ExpectAnswer(srv->Get(p + "/" + id, authB), 404, std::string(r.record) + " not found");
    // The body is valid and the record exists, so the request gets as far as the lookup and is
    // stopped there.
    ExpectAnswer(srv->Put(p + "/" + id, std::string("{\"") + r.field + "\":\"milik B\"}", authB), 404,
                 std::string(r.record) + " not found");
    if (r.deletes) ExpectAnswer(srv->Delete(p + "/" + id, authB), 404, std::string(r.record) + " not found");
    // The ids form a matching pair and would be accepted from centre A. Centre B is told that the
    // medical record does not exist.
    ExpectAnswer(srv->Post(p, "{" + Ids(v) + "}", authB), 404, "Medical record not found");
    if (!observation.empty()) {
      ExpectAnswer(srv->Post("/api/v1/kb/observations", R"({"kb_assessment_id":")" + id + R"("})", authB), 404,
                   "KB Assessment not found");
      ExpectAnswer(srv->Delete("/api/v1/kb/observations/" + observation, authB), 404, "KB Observation not found");
      EXPECT_EQ(Snapshot("kb_observations", observation), obs_before);
      // The one observation is centre A's, so the refused create of centre B added nothing and its
      // refused delete removed nothing.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM kb_observations WHERE kb_assessment_id = $1::uuid", id), 1);
    }

    EXPECT_EQ(Snapshot(r.table, id), before);
    // The visit still has just the record of centre A, so the create sent by centre B stored no
    // second one.
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + r.table + " WHERE visit_id = $1::uuid", v.visit), 1);
    EXPECT_EQ(AuditOf(r, id).size(), 1u) << "only A's create";
    // A still sees its record.
    auto mine = srv->Get(p + "/visit/" + v.visit, Auth());
    ExpectAnswer(mine, 200, std::string(r.noun) + " retrieved");
    EXPECT_EQ(Str(Data(Body(mine)), r.field), "milik A");
  }
}

}  // namespace

namespace {

// A failing database is a failure, never absence or success: with the table
// gone every route of a register answers 500 without the database's text.
TEST_F(RegistersTest, FailingDatabaseIsAnsweredAsAFailure) {
  // The mtbs register offers both the read by id and the delete, so it covers all the routes of
  // the shared frame. The table name in the SQL below has to match this index.
  const Reg& r = Registers()[2];
  auto v = NewVisit();
  // The record and its visit exist before the table goes away, so a 404 below would mean that a
  // database error was taken for absence.
  const std::string id = Str(Create(r, v, "sebelum"), "id");
  auto exec = [](const std::string& sql) { testsupport::DbExec(*srv, sql); };
  // Renaming makes the queries on the table fail but keeps its rows, so the record can be counted
  // again afterwards.
  exec("ALTER TABLE mtbs_assessments RENAME TO mtbs_assessments_away");
  const std::string p = r.prefix;
  // The answers are only collected here and are checked after the table is back. The entries of a
  // braced list are evaluated in order, so the requests run from top to bottom.
  const std::vector<std::pair<std::string, HttpResponse>> answers = {
      {"GET by visit", srv->Get(p + "/visit/" + v.visit, Auth())},
      {"GET by id", srv->Get(p + "/" + id, Auth())},
      {"POST", srv->Post(p, "{" + Ids(v) + "}", Auth())},
      {"PUT", srv->Put(p + "/" + id, "{}", Auth())},
      {"DELETE", srv->Delete(p + "/" + id, Auth())},
  };
  // The table must return before the checks, because the count below needs it and so do other
  // tests on the same database.
  exec("ALTER TABLE mtbs_assessments_away RENAME TO mtbs_assessments");
  for (const auto& [name, res] : answers) {
    SCOPED_TRACE(name);
    // The exact body is the same for all five requests and carries no table name or SQL error
    // text.
    EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"An unexpected error occurred\"}\n");
    EXPECT_EQ(res.status, 500);
  }
  // The record outlived the failed delete. The single audit entry expected next is that of its
  // create, so a failed update or delete must not be recorded as if it had happened.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mtbs_assessments WHERE id = $1::uuid", id), 1);
  EXPECT_EQ(AuditOf(r, id).size(), 1u);
}

}  // namespace
