// The tuberculosis register over HTTP: records with their four lists, the
// whole-list replacement, the centre scope, a save that fails in its last
// list, and concurrent updates of one record.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"
#include "support/suites.hpp"

namespace {

namespace json = boost::json;
using testsupport::DbExec;
using testsupport::DbText;
using testsupport::FailureBody;
using testsupport::NotFoundBody;

// Tests act as kCentreA; kCentreB supplies the participant, visit and token that must not reach
// across.
constexpr const char* kCentreA = "0a0a0a0a-0000-4000-8000-0000000000a4";
constexpr const char* kCentreB = "0b0b0b0b-0000-4000-8000-0000000000b4";
// The visit_id answered for a record that has no visit.
constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";

// Members for a request body, without outer braces or a leading comma. The order sent differs on
// purpose from the order expected back: month 5 before month 0, and later dates before earlier
// ones. The second contact is empty throughout and the middle adherence entry has no status.
// visit_card must stay last, because SaveFailingInTheLastListStoresNothing cuts the text at that
// member.
const std::string kLists =
    R"("household_contacts":[{"name":"Ayah","gender":"L","age":45,"examination_date":"2024-01-10","result":"negatif"},)"
    R"({"name":"","gender":"","age":0,"examination_date":"","result":""}],)"
    R"("sputum_tests":[{"month_number":5,"test_date":"2024-06-01","lab_reg_number":"L-5","result":"negatif","body_weight":52.5},)"
    R"({"month_number":0,"test_date":"2024-01-02","lab_reg_number":"L-0","result":"positif","body_weight":48}],)"
    R"("adherence":[{"date":"2024-01-03","status":"minum"},{"date":"2024-01-02","status":""},)"
    R"({"date":"2024-01-01","status":"lupa"}],)"
    R"("visit_card":[{"visit_date":"2024-02-01","registration_room":"R2","treatment_stage":"lanjutan",)"
    R"("medicine_amount":"28","next_visit_date":"2024-03-01"},{"visit_date":"2024-01-01","registration_room":"R1",)"
    R"("treatment_stage":"intensif","medicine_amount":"56","next_visit_date":"2024-02-01"}])";

// Create and ByVisit return the data member of a save and of a read, so tests can compare whole
// records. Rows looks at the list tables directly, to show what is stored and not just what is
// answered.
class TbTest : public testsupport::RegisterTest {
 protected:
  static void SetUpTestSuite() { StartRegister("TB", kCentreA, kCentreB); }
  // rest is pasted straight after the participant id, so it is either empty or starts with a
  // comma, as in "," + kLists. An unexpected status is reported with the body before the data
  // member is looked up.
  static json::value Create(const char* centre, const Chain& c, const std::string& rest) {
    auto res = srv->Post("/api/v1/tb", R"({"participant_id":")" + c.participant + "\"" + rest + "}", Auth(centre));
    EXPECT_EQ(res.status, 201) << res.body;
    EXPECT_EQ(testsupport::Str(testsupport::Body(res), "message"), "TB assessment created");
    return json::parse(res.body).at("data");
  }
  // A visit that has no record is also a 200: the returned value is then a JSON null, which
  // callers test with is_null.
  static json::value ByVisit(const char* centre, const std::string& visit) {
    auto res = srv->Get("/api/v1/tb/visit/" + visit, Auth(centre));
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body).at("data");
  }
  // Gives the stored row counts of one record as contacts/sputum/adherence/visits. All of kLists
  // gives "2/2/2/2", since one of its three adherence entries is not kept. The single parameter
  // serves all four counts.
  static std::string Rows(const std::string& detail) {
    return DbText(*srv,
                  "SELECT (SELECT COUNT(*) FROM tb_household_contacts WHERE tb_detail_id = $1::uuid) || '/' ||"
                  " (SELECT COUNT(*) FROM tb_sputum_tests WHERE tb_detail_id = $1::uuid) || '/' ||"
                  " (SELECT COUNT(*) FROM tb_adherence WHERE tb_detail_id = $1::uuid) || '/' ||"
                  " (SELECT COUNT(*) FROM tb_visit_card WHERE tb_detail_id = $1::uuid)",
                  {detail});
  }
  // Elements are serialized, so texts keep their quotes and numbers do not: a name gives
  // "\"Ayah\"", a month gives "0". The order of the list is kept.
  static std::vector<std::string> Field(const json::value& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& e : list.as_array()) out.push_back(json::serialize(e.at(key)));
    return out;
  }
};

TEST_F(TbTest, CreateStoresTheRecordWithItsListsInTheirOrder) {
  Chain c = Make(kCentreA);
  auto rec = Create(kCentreA, c,
                    R"(,"visit_id":")" + c.visit +
                        R"(","jenis_kasus":"Baru","hasil_tcm":"MTB pos","skoring_anak":6,)"
                        R"("treatment_duration_months":6,)" +
                        kLists);
  const auto& o = rec.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // Boost.JSON keeps members in the order parsed, so this checks the order in which the answer
  // writes them as well as their names. Adding or moving a member in the answer means changing
  // this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "participant_id",
                                            "visit_id",
                                            "jenis_kasus",
                                            "tipe_pasien",
                                            "hasil_bta",
                                            "hasil_rontgen",
                                            "hasil_tcm",
                                            "skoring_anak",
                                            "regimen_obat",
                                            "fase_pengobatan",
                                            "created_at",
                                            "oat_guide",
                                            "oat_form",
                                            "medicine_source",
                                            "treatment_duration_months",
                                            "treatment_start_month",
                                            "household_contacts",
                                            "sputum_tests",
                                            "adherence",
                                            "visit_card"}));
  EXPECT_EQ(o.at("participant_id"), json::value(c.participant));
  EXPECT_EQ(o.at("visit_id"), json::value(c.visit));
  EXPECT_EQ(o.at("jenis_kasus"), "Baru");
  // Not sent in the request: a missing text is answered as an empty one, not as null.
  EXPECT_EQ(o.at("tipe_pasien"), "");
  EXPECT_EQ(o.at("hasil_tcm"), "MTB pos");
  EXPECT_EQ(o.at("skoring_anak"), 6);
  EXPECT_EQ(o.at("treatment_duration_months"), 6);
  // Contacts in the order sent, empty texts kept; sputum by month,
  // adherence by date without the entry that had no status, visits by date.
  EXPECT_EQ(Field(o.at("household_contacts"), "name"), (std::vector<std::string>{"\"Ayah\"", "\"\""}));
  // The five members sent, plus the entry's own id.
  EXPECT_EQ(o.at("household_contacts").at(0).as_object().size(), 6u);
  // Month 0 is a real month and not a missing value, so it is kept and comes first.
  EXPECT_EQ(Field(o.at("sputum_tests"), "month_number"), (std::vector<std::string>{"0", "5"}));
  EXPECT_EQ(o.at("sputum_tests").at(0).at("body_weight"), 48);
  EXPECT_EQ(o.at("sputum_tests").at(1).at("body_weight"), 52.5);
  EXPECT_EQ(Field(o.at("adherence"), "status"), (std::vector<std::string>{"\"lupa\"", "\"minum\""}));
  EXPECT_EQ(Field(o.at("visit_card"), "registration_room"), (std::vector<std::string>{"\"R1\"", "\"R2\""}));
  // Three adherence entries were sent and two rows exist: the one without a status was never
  // stored, not just hidden from the answer.
  EXPECT_EQ(Rows(std::string(o.at("id").as_string())), "2/2/2/2");

  // The read must match the save's answer in every value, list entry ids included. Equality of
  // Boost.JSON objects ignores member order, which is why the order has its own check above.
  EXPECT_EQ(ByVisit(kCentreA, c.visit), rec);
}

TEST_F(TbTest, UpdateReplacesValuesAndEveryListWhole) {
  Chain c = Make(kCentreA);
  auto rec = Create(kCentreA, c, R"(,"jenis_kasus":"Baru","regimen_obat":"2RHZE/4RH",)" + kLists);
  const std::string id(rec.at("id").as_string());
  // The body covers the ways a list can be given: contacts with one entry, sputum_tests empty,
  // adherence left out and visit_card null. It also names another participant, which must have no
  // effect.
  auto res =
      srv->Put("/api/v1/tb/" + id,
               R"({"tipe_pasien":"Paru","participant_id":")" + std::string(kUnknown) +
                   R"(","household_contacts":[{"name":"Ayah","gender":"L","age":45,"examination_date":"2024-01-10",)"
                   R"("result":"negatif"}],"sputum_tests":[],"visit_card":null})",
               Auth(kCentreA));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(testsupport::Str(testsupport::Body(res), "message"), "TB assessment updated");
  auto up = json::parse(res.body).at("data");
  EXPECT_EQ(up.at("id"), rec.at("id"));
  EXPECT_EQ(up.at("participant_id"), json::value(c.participant));  // never changed
  EXPECT_EQ(up.at("jenis_kasus"), "");                             // overwritten with the empty text
  EXPECT_EQ(up.at("regimen_obat"), "");
  EXPECT_EQ(up.at("tipe_pasien"), "Paru");
  EXPECT_EQ(up.at("created_at"), rec.at("created_at"));
  ASSERT_TRUE(up.at("household_contacts").is_array());
  ASSERT_EQ(up.at("household_contacts").as_array().size(), 1u);
  // An unchanged entry is a new row.
  EXPECT_NE(up.at("household_contacts").at(0).at("id"), rec.at("household_contacts").at(0).at("id"));
  // Empty, left out and null all clear the list, and a cleared list is answered as null, not as
  // [].
  for (const char* key : {"sputum_tests", "adherence", "visit_card"}) EXPECT_TRUE(up.at(key).is_null()) << key;
  // The counts fell from 2/2/2/2, so the former rows are gone from the tables.
  EXPECT_EQ(Rows(id), "1/0/0/0");
  EXPECT_EQ(ByVisit(kCentreA, c.visit), up);
}

TEST_F(TbTest, Refusals) {
  Chain a = Make(kCentreA);
  Chain b = Make(kCentreB);
  auto rec = Create(kCentreA, a, "");
  const std::string id(rec.at("id").as_string());
  const std::string count_sql = "SELECT COUNT(*) FROM tb_details";
  // Taken after the one valid create, so any refused request that still stored a record would show
  // in the final count.
  const std::string before = DbText(*srv, count_sql);
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string answer;
  };
  // Every row is sent with kCentreA's token. Ids belonging to kCentreB get the same answer as ids
  // that do not exist, so a caller cannot tell the two apart. A missing participant is likewise a
  // 404, not a validation error.
  const Case cases[] = {
      {"create: not JSON", "POST", "/api/v1/tb", "{", 400, FailureBody("Invalid request body")},
      {"create: visit id not a UUID", "POST", "/api/v1/tb",
       R"({"participant_id":")" + a.participant + R"(","visit_id":"abc"})", 400, FailureBody("Invalid request body")},
      {"create: list of wrong kind", "POST", "/api/v1/tb",
       R"({"participant_id":")" + a.participant + R"(","adherence":{"date":"x"}})", 400,
       FailureBody("Invalid request body")},
      {"create: no participant", "POST", "/api/v1/tb", R"({"jenis_kasus":"Baru"})", 404, NotFoundBody("Participant")},
      {"create: another centre's participant", "POST", "/api/v1/tb", R"({"participant_id":")" + b.participant + "\"}",
       404, NotFoundBody("Participant")},
      {"create: another centre's visit", "POST", "/api/v1/tb",
       R"({"participant_id":")" + a.participant + R"(","visit_id":")" + b.visit + "\"}", 404, NotFoundBody("Visit")},
      {"update: id not a UUID", "PUT", "/api/v1/tb/abc", "{}", 400, FailureBody("Invalid ID")},
      {"update: not JSON", "PUT", "/api/v1/tb/" + id, "[1", 400, FailureBody("Invalid request body")},
      {"update: unknown", "PUT", std::string("/api/v1/tb/") + kUnknown, "{}", 404, NotFoundBody("TB assessment")},
      {"read: not a UUID", "GET", "/api/v1/tb/visit/abc", "", 400, FailureBody("Invalid Visit ID")},
      {"read: another centre's visit", "GET", "/api/v1/tb/visit/" + b.visit, "", 404, NotFoundBody("Visit")},
      {"no delete", "DELETE", "/api/v1/tb/" + id, "", 405, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = srv->Json(k.method, k.path, k.body, Auth(kCentreA));
    EXPECT_EQ(res.status, k.status) << res.body;
    // An empty answer in the table means the body is not compared, as for the 405.
    if (!k.answer.empty()) {
      EXPECT_EQ(res.body, k.answer);
    }
  }
  EXPECT_EQ(DbText(*srv, count_sql), before);
}

TEST_F(TbTest, VisitOfTheRecordIsItsParticipants) {
  // A visit without a record reads as null; the record of a participant
  // without a visit answers the nil visit.
  Chain c = Make(kCentreA);
  // Has to run before the creates further down, which give this visit its records.
  EXPECT_TRUE(ByVisit(kCentreA, c.visit).is_null());
  Chain novisit = Make(kCentreA, false);
  auto rec = Create(kCentreA, novisit, "");
  EXPECT_EQ(rec.at("visit_id"), kNil);
  // The record exists, but reading this chain's visit does not lead to it.
  EXPECT_TRUE(ByVisit(kCentreA, novisit.visit).is_null());

  // Several records through one visit: the newest.
  auto older = Create(kCentreA, c, R"(,"jenis_kasus":"lama")");
  auto newer = Create(kCentreA, c, R"(,"jenis_kasus":"baru")");
  // The two creates are only moments apart; moving the first back a day makes it clear which is
  // newest.
  DbExec(*srv, "UPDATE tb_details SET created_at = NOW() - INTERVAL '1 day' WHERE id = $1",
         {std::string(older.at("id").as_string())});
  EXPECT_EQ(ByVisit(kCentreA, c.visit).at("id"), newer.at("id"));
}

TEST_F(TbTest, FailedListReadFailsTheRead) {
  Chain c = Make(kCentreA);
  Create(kCentreA, c, "," + kLists);
  // With its column renamed, the adherence query fails while the rest of the record stays
  // readable. The read must then fail as a whole, not answer with that list missing.
  DbExec(*srv, "ALTER TABLE tb_adherence RENAME COLUMN status TO status_gone");
  auto res = srv->Get("/api/v1/tb/visit/" + c.visit, Auth(kCentreA));
  // Restored before the results are checked, because the later tests use the same table.
  DbExec(*srv, "ALTER TABLE tb_adherence RENAME COLUMN status_gone TO status");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, FailureBody("An unexpected error occurred"));
}

// A failure in the last list's write leaves nothing of the save behind.
TEST_F(TbTest, SaveFailingInTheLastListStoresNothing) {
  // Makes the database refuse one particular room, so a save can be made to fail at a chosen
  // entry. The rooms used elsewhere in these tests satisfy it.
  DbExec(*srv, "ALTER TABLE tb_visit_card ADD CONSTRAINT tb_test_no_bad_room CHECK (registration_room <> 'BAD')");
  // The first entry is acceptable and the second is not, so the failure comes inside the list and
  // not at its start.
  const std::string bad_card =
      R"("visit_card":[{"visit_date":"2024-01-01","registration_room":"R1"},{"visit_date":"2024-02-01","registration_room":"BAD"}])";
  // Keeps the comma that stood before visit_card, so bad_card can be appended directly.
  const std::string lists_before_card = kLists.substr(0, kLists.find(R"("visit_card")"));

  Chain c = Make(kCentreA);
  const std::string details = DbText(*srv, "SELECT COUNT(*) FROM tb_details");
  // A failed create answers no id to look up, so the rows of all four list tables are added up
  // before and after. A leftover child row would raise the sum.
  const std::string children = DbText(*srv,
                                      "SELECT (SELECT COUNT(*) FROM tb_household_contacts) + (SELECT COUNT(*) FROM "
                                      "tb_sputum_tests) + (SELECT COUNT(*) FROM tb_adherence) + (SELECT COUNT(*) FROM "
                                      "tb_visit_card)");
  auto res = srv->Post(
      "/api/v1/tb",
      R"({"participant_id":")" + c.participant + R"(","jenis_kasus":"Baru",)" + lists_before_card + bad_card + "}",
      Auth(kCentreA));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, FailureBody("An unexpected error occurred"));
  EXPECT_EQ(DbText(*srv, "SELECT COUNT(*) FROM tb_details"), details);
  EXPECT_EQ(DbText(*srv,
                   "SELECT (SELECT COUNT(*) FROM tb_household_contacts) + (SELECT COUNT(*) FROM tb_sputum_tests) + "
                   "(SELECT COUNT(*) FROM tb_adherence) + (SELECT COUNT(*) FROM tb_visit_card)"),
            children);
  EXPECT_TRUE(ByVisit(kCentreA, c.visit).is_null());

  // An update failing there leaves the record as it was, values and lists.
  auto rec = Create(kCentreA, c, R"(,"jenis_kasus":"Baru",)" + kLists);
  const std::string id(rec.at("id").as_string());
  // Before the failing visit card this update also changes jenis_kasus and empties adherence, so
  // both changes have to be undone.
  res = srv->Put("/api/v1/tb/" + id, R"({"jenis_kasus":"Kambuh","adherence":[],)" + bad_card + "}", Auth(kCentreA));
  EXPECT_EQ(res.status, 500);
  // Equal down to the ids of the list entries: the old rows are still there, not rebuilt.
  EXPECT_EQ(ByVisit(kCentreA, c.visit), rec);
  // Dropped only now because the failing update needed it too; later tests share the table.
  DbExec(*srv, "ALTER TABLE tb_visit_card DROP CONSTRAINT tb_test_no_bad_room");
}

TEST_F(TbTest, AnotherCentreCannotOverwrite) {
  Chain a = Make(kCentreA);
  auto rec = Create(kCentreA, a, R"(,"jenis_kasus":"Baru",)" + kLists);
  const std::string id(rec.at("id").as_string());
  // The request is well formed, so only the centre in the token can be the reason for refusing it.
  auto res =
      srv->Put("/api/v1/tb/" + id, R"({"jenis_kasus":"B's","adherence":[{"date":"x","status":"y"}]})", Auth(kCentreB));
  EXPECT_EQ(res.status, 404) << res.body;
  EXPECT_EQ(res.body, NotFoundBody("TB assessment"));
  EXPECT_EQ(ByVisit(kCentreA, a.visit), rec);
  EXPECT_EQ(Rows(id), "2/2/2/2");
}

// Concurrent updates of one record: every one succeeds, and the record ends
// with the values and the four lists of one of them, never a mix.
TEST_F(TbTest, ConcurrentUpdatesEndWithOneRequestsLists) {
  Chain c = Make(kCentreA);
  auto rec = Create(kCentreA, c, "");
  const std::string id(rec.at("id").as_string());
  constexpr int kN = 6;
  // Request i writes the tag "r" + i into jenis_kasus and into every list entry, so each stored
  // row tells which request it came from. The lists have 3, 2, 1 and 2 entries.
  auto body = [](int i) {
    std::string t = "r" + std::to_string(i);
    std::string out = R"({"jenis_kasus":")" + t + R"(","household_contacts":[)";
    for (int k = 0; k < 3; ++k) out += std::string(k ? "," : "") + R"({"name":")" + t + R"("})";
    out += R"(],"sputum_tests":[{"month_number":1,"result":")" + t + R"("},{"month_number":2,"result":")" + t +
           R"("}],"adherence":[{"date":"2024-01-01","status":")" + t +
           R"("}],"visit_card":[{"visit_date":"d","registration_room":")" + t +
           R"("},{"visit_date":"e","registration_room":")" + t + R"("}]})";
    return out;
  };
  // The tags run on over the rounds, round * 6 + i giving 0 to 17, so a row left from an earlier
  // round cannot pass for one of the current round.
  for (int round = 0; round < 3; ++round) {
    // One element per thread, each written by that thread alone and read after the joins.
    std::vector<long> status(kN);
    std::vector<std::thread> threads;
    for (int i = 0; i < kN; ++i)
      threads.emplace_back(
          [&, i] { status[i] = srv->Put("/api/v1/tb/" + id, body(round * kN + i), Auth(kCentreA)).status; });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kN; ++i) EXPECT_EQ(status[i], 200) << i;

    auto now = ByVisit(kCentreA, c.visit);
    // Any of the six may win; the test only asks that the lists belong to the same request as this
    // value.
    const json::value winner = now.at("jenis_kasus");
    std::set<std::string> seen;
    for (const auto& e : now.at("household_contacts").as_array()) seen.insert(json::serialize(e.at("name")));
    for (const auto& e : now.at("sputum_tests").as_array()) seen.insert(json::serialize(e.at("result")));
    for (const auto& e : now.at("adherence").as_array()) seen.insert(json::serialize(e.at("status")));
    for (const auto& e : now.at("visit_card").as_array()) seen.insert(json::serialize(e.at("registration_room")));
    // The set drops repeats, so it has exactly one element when every entry carries the winner's
    // tag. Rows from two requests would give two.
    EXPECT_EQ(seen, std::set<std::string>{json::serialize(winner)});
    // The tags alone would not show missing or doubled rows. The lists of two requests kept
    // together would count 6/4/2/4.
    EXPECT_EQ(Rows(id), "3/2/1/2");
  }
}

}  // namespace
