// The HIV counselling records over HTTP: the upsert on the visit, its
// texts, dates and text lists, its own error style, the centre scope and
// concurrent first saves.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "support/api.hpp"
#include "support/suites.hpp"

namespace {

namespace json = boost::json;
using testsupport::DbText;
using testsupport::FailureBody;
using testsupport::NotFoundBody;

constexpr const char* kCentreA = "0a0a0a0a-0000-4000-8000-0000000000a3";
constexpr const char* kCentreB = "0b0b0b0b-0000-4000-8000-0000000000b3";

class HivTest : public testsupport::RegisterTest {
 protected:
  // Runs once for the suite, so the tests share one server. Each test makes its own visit with
  // Make, and counts rows by that visit's id rather than over the whole table.
  static void SetUpTestSuite() { StartRegister("HIV", kCentreA, kCentreB); }
  // Both checks are non-fatal, so a refused save still goes on to the parse. If its body has no
  // "data", at() throws and the calling test ends there.
  static json::value Save(const char* centre, const std::string& body) {
    auto res = srv->Post("/api/v1/hiv", body, Auth(centre));
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(testsupport::Str(testsupport::Body(res), "message"), "HIV counseling saved");
    return json::parse(res.body).at("data");
  }
};

// A save replaces the whole form and does not merge: the second body names only nama_konselor, and
// what the first one filled goes back to its empty value. That value depends on the kind of field:
// "" for texts, null for dates, lists and the yes/no answer, 0 for the count.
TEST_F(HivTest, SecondSaveReplacesTheFormAndKeepsTheRow) {
  Chain c = Make(kCentreA);
  // Ids gives the id members without braces, so the body opens its own brace and goes on with a
  // comma.
  auto first = Save(kCentreA, "{" + Ids(c) +
                                  R"(,"tenaga_medis":"dr. Budi","tanggal_tes_hiv":"2024-03-15T08:30:00Z",)"
                                  R"("kesediaan_untuk_tes":true,"alasan_tes":["pasangan positif","ingin tahu"],)"
                                  R"("tindak_lanjut_kts":[],"jumlah_kondom_diberikan":12})");
  const auto& o = first.as_object();
  // Fields the request left out are answered too, so a field added to or dropped from the answer
  // changes this count.
  EXPECT_EQ(o.size(), 67u);
  EXPECT_EQ(o.at("tenaga_medis"), "dr. Budi");
  EXPECT_EQ(o.at("tanggal_tes_hiv"), "2024-03-15T08:30:00Z");
  EXPECT_EQ(o.at("kesediaan_untuk_tes"), true);
  EXPECT_EQ(o.at("alasan_tes"), json::parse(R"(["pasangan positif","ingin tahu"])"));
  EXPECT_EQ(o.at("tindak_lanjut_kts"), json::array());  // sent empty: empty
  EXPECT_TRUE(o.at("tindak_lanjut_tipk").is_null());    // left out: null
  EXPECT_EQ(o.at("asisten"), "");
  EXPECT_TRUE(o.at("tanggal_masuk_pdp").is_null());
  EXPECT_EQ(o.at("jumlah_kondom_diberikan"), 12);
  // The keys run in the table's order.
  auto it = o.begin();
  // boost::json keeps the order of the parsed text, so walking the object shows the keys as the
  // server wrote them.
  for (const char* key : {"id", "visit_id", "participant_id", "tanggal_konseling_hiv", "tenaga_medis"})
    EXPECT_EQ((it++)->key(), key);
  EXPECT_EQ((o.end() - 1)->key(), "updated_at");

  // A second participant of the same patient: the save that names it is accepted, but the row
  // keeps the participant of the first save.
  const std::string other = testsupport::SeedParticipant(*srv, kCentreA, c.patient, "");
  auto second =
      Save(kCentreA, R"({"visit_id":")" + c.visit + R"(","participant_id":")" + other + R"(","nama_konselor":"Rina"})");
  // The same id and created_at show that the row was updated in place, not deleted and inserted
  // again.
  EXPECT_EQ(second.at("id"), first.at("id"));
  EXPECT_EQ(second.at("created_at"), first.at("created_at"));
  EXPECT_EQ(second.at("participant_id"), json::value(c.participant));
  EXPECT_EQ(second.at("nama_konselor"), "Rina");
  EXPECT_EQ(second.at("tenaga_medis"), "");
  EXPECT_TRUE(second.at("alasan_tes").is_null());
  EXPECT_TRUE(second.at("tindak_lanjut_kts").is_null());
  EXPECT_TRUE(second.at("tanggal_tes_hiv").is_null());
  EXPECT_TRUE(second.at("kesediaan_untuk_tes").is_null());
  EXPECT_EQ(second.at("jumlah_kondom_diberikan"), 0);
  EXPECT_GE(std::string(second.at("updated_at").as_string()), std::string(first.at("updated_at").as_string()));

  auto res = srv->Get("/api/v1/hiv/visit/" + c.visit, Auth(kCentreA));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(testsupport::Str(testsupport::Body(res), "message"), "HIV counseling retrieved");
  // Comparing the whole object catches a field that the save answers but does not store.
  EXPECT_EQ(json::parse(res.body).at("data"), second);
}

TEST_F(HivTest, DatesAreRfc3339Times) {
  struct Case {
    const char* value;
    int status;
    const char* stored;  // the answer's value, as JSON
  };
  // An offset is turned into UTC (08:30 at +07:00 is 01:30Z) and a fraction keeps its digits. A
  // bare date, an empty text and a number are refused as a bad body. The refused cases have no
  // stored value, and the 200 branch alone reads it.
  const Case cases[] = {
      {R"("2024-03-15T08:30:00+07:00")", 200, R"("2024-03-15T01:30:00Z")"},
      {R"("2024-03-15T08:30:00.25Z")", 200, R"("2024-03-15T08:30:00.25Z")"},
      {"null", 200, "null"},
      {R"("2024-03-15")", 400, nullptr},
      {R"("")", 400, nullptr},
      {"20240315", 400, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    // A new visit for each case, so a row saved by an accepted case cannot upset the zero count of
    // a refused one.
    Chain c = Make(kCentreA);
    auto res = srv->Post("/api/v1/hiv", "{" + Ids(c) + R"(,"tanggal_tes_hiv":)" + k.value + "}", Auth(kCentreA));
    EXPECT_EQ(res.status, k.status) << res.body;
    if (k.status == 200) {
      EXPECT_EQ(json::parse(res.body).at("data").at("tanggal_tes_hiv"), json::parse(k.stored));
    } else {
      EXPECT_EQ(res.body, FailureBody("Invalid request body"));
      EXPECT_EQ(DbText(*srv, "SELECT COUNT(*) FROM hiv_counselings WHERE visit_id = $1", {c.visit}), "0");
    }
  }
}

TEST_F(HivTest, RefusalsAndAbsence) {
  Chain c = Make(kCentreA);
  Chain b = Make(kCentreB);
  // All are sent as centre A. The ids of centre B get the 404 of an absent record, so the answer
  // does not tell that they exist elsewhere.
  ExpectPosts(
      kCentreA, "/api/v1/hiv",
      {
          {"not JSON", "[", 400, FailureBody("Invalid request body")},
          {"list of wrong kind", "{" + Ids(c) + R"(,"alasan_tes":"satu"})", 400, FailureBody("Invalid request body")},
          {"no visit id", R"({"participant_id":")" + c.participant + "\"}", 400, FailureBody("visit_id is required")},
          {"another centre's visit", R"({"visit_id":")" + b.visit + R"(","participant_id":")" + c.participant + "\"}",
           404, NotFoundBody("Visit")},
          {"another centre's participant",
           R"({"visit_id":")" + c.visit + R"(","participant_id":")" + b.participant + "\"}", 404,
           NotFoundBody("Participant")},
      });
  // The first read below also needs this: it expects the centre's own visit to have no record.
  EXPECT_EQ(DbText(*srv, "SELECT COUNT(*) FROM hiv_counselings WHERE visit_id IN ($1, $2, $3)",
                   {c.visit, b.visit, "00000000-0000-0000-0000-000000000000"}),
            "0");

  ExpectReads(kCentreA, "/api/v1/hiv",
              {
                  // The register's own answer for a visit of the centre without a record.
                  {"own visit without one", c.visit, 500, FailureBody("no rows in result set")},
                  {"another centre's visit", b.visit, 404, NotFoundBody("Visit")},
                  {"unknown visit", kUnknown, 404, NotFoundBody("Visit")},
                  {"not a UUID", "abc", 400, FailureBody("Invalid visit ID")},
              });
}

TEST_F(HivTest, DatabaseFailureShowsNoDatabaseText) {
  Chain c = Make(kCentreA);
  // The constraint lets a well-formed request fail inside the database, which input checks would
  // not reach.
  testsupport::DbExec(*srv, "ALTER TABLE hiv_counselings ADD CONSTRAINT hiv_test_no_x CHECK (tenaga_medis <> 'x')");
  auto res = srv->Post("/api/v1/hiv", "{" + Ids(c) + R"(,"tenaga_medis":"x"})", Auth(kCentreA));
  // Dropped before anything is checked, so the shared table is as it was whatever the answer.
  testsupport::DbExec(*srv, "ALTER TABLE hiv_counselings DROP CONSTRAINT hiv_test_no_x");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, FailureBody("An unexpected error occurred"));
  EXPECT_EQ(DbText(*srv, "SELECT COUNT(*) FROM hiv_counselings WHERE visit_id = $1", {c.visit}), "0");
}

TEST_F(HivTest, AnotherCentreCannotOverwrite) {
  Chain a = Make(kCentreA);
  // The stored "A" differs from the "B" sent for the other centre, so an overwrite would show.
  Save(kCentreA, "{" + Ids(a) + R"(,"nama_konselor":"A"})");
  ExpectNoOverwriteFromB(kCentreB, "/api/v1/hiv", "hiv_counselings", a, R"("nama_konselor":"B")");
}

TEST_F(HivTest, ConcurrentFirstSavesEndWithOneRow) {
  Chain c = Make(kCentreA);
  // The bodies share visit and participant and differ only in the name (i = 3 gives "k3"), so the
  // saves compete for the same row.
  ExpectConcurrentSavesLeaveOneRow(kCentreA, "/api/v1/hiv", "hiv_counselings", c.visit, [&](int i) {
    return "{" + Ids(c) + R"(,"nama_konselor":"k)" + std::to_string(i) + "\"}";
  });
}

}  // namespace
