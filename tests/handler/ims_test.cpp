// The IMS assessments over HTTP: the save-by-visit upsert, its JSON
// documents and null rules, the centre scope, and concurrent first saves.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"
#include "support/suites.hpp"

namespace {

namespace json = boost::json;
using testsupport::DbText;
using testsupport::FailureBody;
using testsupport::NotFoundBody;

constexpr const char* kCentreA = "0a0a0a0a-0000-4000-8000-0000000000a2";
constexpr const char* kCentreB = "0b0b0b0b-0000-4000-8000-0000000000b2";

// RegisterTest supplies the server, the tokens and Make, which seeds a patient, a visit and a
// participant for a centre. The suite uses two centre ids of its own.
class ImsTest : public testsupport::RegisterTest {
 protected:
  static void SetUpTestSuite() { StartRegister("IMS", kCentreA, kCentreB); }
  // Posts the form and returns the saved record. When another status is expected the result is a
  // JSON null, so only callers that expect 200 may look inside it.
  static json::value Save(const char* centre, const std::string& body, int status = 200) {
    auto res = srv->Post("/api/v1/ims", body, Auth(centre));
    EXPECT_EQ(res.status, status) << res.body;
    if (status != 200) return json::value();
    EXPECT_EQ(testsupport::Str(testsupport::Body(res), "message"), "IMS assessment saved");
    return json::parse(res.body).at("data");
  }
};

TEST_F(ImsTest, SecondSaveOfAVisitReplacesTheFormAndKeepsTheRow) {
  Chain c = Make(kCentreA);
  auto first = Save(kCentreA, "{" + Ids(c) +
                                  R"(,"tenaga_medis":"dr. Sari","kunjungan_ke":2,"status_kehamilan":false,)"
                                  R"("nilai_ph":4.5,"pengobatan":{"obat":["cefixime"],"dosis":400},"catatan":"awal"})");
  const auto& o = first.as_object();
  // The answer holds every field of the form, with null for those that were not sent, so the count
  // does not depend on the request. Adding a field to the answer means changing this number.
  EXPECT_EQ(o.size(), 44u);
  EXPECT_EQ(o.at("tenaga_medis"), "dr. Sari");
  EXPECT_EQ(o.at("kunjungan_ke"), 2);
  EXPECT_EQ(o.at("status_kehamilan"), false);
  EXPECT_EQ(o.at("nilai_ph"), 4.5);
  // Compared as parsed JSON, so the order of the keys within the document does not matter.
  EXPECT_EQ(o.at("pengobatan"), json::parse(R"({"obat":["cefixime"],"dosis":400})"));
  EXPECT_TRUE(o.at("asisten").is_null());
  EXPECT_TRUE(o.at("keluhan_ims").is_null());
  EXPECT_EQ(o.at("participant_id"), json::value(c.participant));

  // Another participant of the centre, fewer keys: the form is replaced
  // whole, the participant and the creation time stay.
  const std::string other = testsupport::SeedParticipant(*srv, kCentreA, c.patient, "");
  // Sends the same visit again with a different participant and one form field. The visit alone
  // identifies the row, so this must update and not insert.
  auto second =
      Save(kCentreA, R"({"visit_id":")" + c.visit + R"(","participant_id":")" + other + R"(","asisten":"Bidan Rina"})");
  EXPECT_EQ(second.at("id"), first.at("id"));
  EXPECT_EQ(second.at("created_at"), first.at("created_at"));
  // The participant in the request must exist in the centre, yet the row keeps the one from its
  // first save.
  EXPECT_EQ(second.at("participant_id"), json::value(c.participant));
  EXPECT_EQ(second.at("asisten"), "Bidan Rina");
  // Keys left out of the second save become null; nothing is merged from the first.
  for (const char* key : {"tenaga_medis", "kunjungan_ke", "status_kehamilan", "nilai_ph", "pengobatan", "catatan"})
    EXPECT_TRUE(second.at(key).is_null()) << key;
  EXPECT_EQ(DbText(*srv, "SELECT COUNT(*) FROM ims_assessments WHERE visit_id = $1", {c.visit}), "1");
  // Tells a real SQL NULL from a stored JSON null, which would make IS NULL false. "t" is how
  // PostgreSQL writes true as text.
  EXPECT_EQ(DbText(*srv, "SELECT pengobatan IS NULL FROM ims_assessments WHERE visit_id = $1", {c.visit}), "t");

  auto res = srv->Get("/api/v1/ims/visit/" + c.visit, Auth(kCentreA));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(testsupport::Str(testsupport::Body(res), "message"), "IMS assessment retrieved");
  // The read must give the same record as the save answered, field for field.
  EXPECT_EQ(json::parse(res.body).at("data"), second);
}

TEST_F(ImsTest, JsonDocumentsComeBackAsSent) {
  // One of each kind the fields must accept: arrays, objects, a bare string, a number, and the two
  // empty containers, which must not turn into null.
  const char* values[] = {R"(["duh tubuh","nyeri"])", R"({"a":1,"b":[true,null]})", R"("gatal")", "12.5", "[]", "{}"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    // A new visit for each value, so every round is a first save and cannot pass on what an
    // earlier one left.
    Chain c = Make(kCentreA);
    // The value is pasted in without quotes, so each entry of the table has to be valid JSON by
    // itself; the string carries its own quotes.
    auto saved = Save(kCentreA, "{" + Ids(c) + R"(,"keluhan_ims":)" + v + R"(,"tanda_klinis":)" + v +
                                    R"(,"diagnosis_periksa_fisik":)" + v + R"(,"diagnosis_akhir":)" + v +
                                    R"(,"pengobatan":)" + v + "}");
    for (const char* key : {"keluhan_ims", "tanda_klinis", "diagnosis_periksa_fisik", "diagnosis_akhir", "pengobatan"})
      EXPECT_EQ(saved.at(key), json::parse(v)) << key;
    auto read = json::parse(srv->Get("/api/v1/ims/visit/" + c.visit, Auth(kCentreA)).body).at("data");
    EXPECT_EQ(read.at("pengobatan"), json::parse(v));
  }
}

TEST_F(ImsTest, Refusals) {
  Chain c = Make(kCentreA);
  Chain b = Make(kCentreB);
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  // The cases show the order of the checks. A body that does not parse into the form, whether by
  // syntax, a bad UUID or a wrong type, gives 400 before any lookup. A missing visit_id is also
  // 400, but a missing participant is answered as 404, like an unknown one. Something of another
  // centre gets the same 404 as something that does not exist, so the answer does not reveal it.
  const Case cases[] = {
      {"not JSON", "{", 400, FailureBody("Invalid request body")},
      {"visit id not a UUID", R"({"visit_id":"v-1"})", 400, FailureBody("Invalid request body")},
      {"count of wrong kind", "{" + Ids(c) + R"(,"kunjungan_ke":"dua"})", 400, FailureBody("Invalid request body")},
      {"no visit id", R"({"participant_id":")" + c.participant + "\"}", 400, FailureBody("visit_id is required")},
      {"unknown visit", R"({"visit_id":")" + std::string(kUnknown) + R"(","participant_id":")" + c.participant + "\"}",
       404, NotFoundBody("Visit")},
      {"another centre's visit", R"({"visit_id":")" + b.visit + R"(","participant_id":")" + c.participant + "\"}", 404,
       NotFoundBody("Visit")},
      {"no participant", R"({"visit_id":")" + c.visit + "\"}", 404, NotFoundBody("Participant")},
      {"another centre's participant", R"({"visit_id":")" + c.visit + R"(","participant_id":")" + b.participant + "\"}",
       404, NotFoundBody("Participant")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = srv->Post("/api/v1/ims", k.body, Auth(kCentreA));
    EXPECT_EQ(res.status, k.status);
    EXPECT_EQ(res.body, k.answer);
  }
  // Runs after all the refused posts: none of them may have left a row for either visit.
  EXPECT_EQ(DbText(*srv, "SELECT COUNT(*) FROM ims_assessments WHERE visit_id IN ($1, $2, $3)",
                   {c.visit, b.visit, "00000000-0000-0000-0000-000000000000"}),
            "0");

  // Reads: a visit of the centre without an assessment is null, others are absent.
  struct Read {
    const char* name;
    std::string visit;
    int status;
    std::string answer;
  };
  // A visit with no assessment yet is a success with null data, which keeps it apart from a visit
  // the centre cannot see. Whole bodies are compared, including the newline at the end.
  const Read reads[] = {
      {"own visit without one", c.visit, 200,
       R"({"success":true,"message":"IMS assessment retrieved","data":null})"
       "\n"},
      {"another centre's visit", b.visit, 404, NotFoundBody("Visit")},
      {"unknown visit", kUnknown, 404, NotFoundBody("Visit")},
      {"not a UUID", "abc", 400, FailureBody("Invalid Visit ID")},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    auto res = srv->Get("/api/v1/ims/visit/" + r.visit, Auth(kCentreA));
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.body, r.answer);
  }
}

TEST_F(ImsTest, AnotherCentreCannotOverwrite) {
  Chain a = Make(kCentreA);
  Chain b = Make(kCentreB);
  Save(kCentreA, "{" + Ids(a) + R"(,"catatan":"A's"})");
  // The whole row is taken as text, so a change in any column shows up in the comparison at the
  // end.
  const std::string before =
      DbText(*srv, "SELECT row_to_json(i)::text FROM ims_assessments i WHERE visit_id = $1", {a.visit});
  // B names A's visit with B's own participant.
  auto res = srv->Post(
      "/api/v1/ims", R"({"visit_id":")" + a.visit + R"(","participant_id":")" + b.participant + R"(","catatan":"B's"})",
      Auth(kCentreB));
  // The participant belongs to B, so the visit is the only foreign part of the request, and it
  // alone must be enough to refuse it.
  EXPECT_EQ(res.status, 404) << res.body;
  EXPECT_EQ(DbText(*srv, "SELECT row_to_json(i)::text FROM ims_assessments i WHERE visit_id = $1", {a.visit}), before);
}

TEST_F(ImsTest, ConcurrentFirstSavesEndWithOneRow) {
  Chain c = Make(kCentreA);
  constexpr int kN = 8;
  std::vector<long> status(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i)
    threads.emplace_back([&, i] {
      // Each thread sends its own number, 0 to 7, as kunjungan_ke. Which one is stored last is
      // left open, since it depends on timing.
      status[i] =
          srv->Post("/api/v1/ims", "{" + Ids(c) + R"(,"kunjungan_ke":)" + std::to_string(i) + "}", Auth(kCentreA))
              .status;
    });
  for (auto& t : threads) t.join();
  // Those that lose the race to insert must still answer 200, so a clash on the visit has to end
  // as an update and not as an error.
  for (int i = 0; i < kN; ++i) EXPECT_EQ(status[i], 200) << i;
  EXPECT_EQ(DbText(*srv, "SELECT COUNT(*) FROM ims_assessments WHERE visit_id = $1", {c.visit}), "1");
}

}  // namespace
