// The IMS assessments over HTTP: the save-by-visit upsert, its JSON
// documents and null rules, the centre scope, and concurrent first saves.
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

constexpr const char* kCentreA = "0a0a0a0a-0000-4000-8000-0000000000a2";
constexpr const char* kCentreB = "0b0b0b0b-0000-4000-8000-0000000000b2";

class ImsTest : public testsupport::RegisterTest {
 protected:
  static void SetUpTestSuite() { StartRegister("IMS", kCentreA, kCentreB); }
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
  EXPECT_EQ(o.size(), 44u);
  EXPECT_EQ(o.at("tenaga_medis"), "dr. Sari");
  EXPECT_EQ(o.at("kunjungan_ke"), 2);
  EXPECT_EQ(o.at("status_kehamilan"), false);
  EXPECT_EQ(o.at("nilai_ph"), 4.5);
  EXPECT_EQ(o.at("pengobatan"), json::parse(R"({"obat":["cefixime"],"dosis":400})"));
  EXPECT_TRUE(o.at("asisten").is_null());
  EXPECT_TRUE(o.at("keluhan_ims").is_null());
  EXPECT_EQ(o.at("participant_id"), json::value(c.participant));

  // Another participant of the centre, fewer keys: the form is replaced
  // whole, the participant and the creation time stay.
  const std::string other = testsupport::SeedParticipant(*srv, kCentreA, c.patient, "");
  auto second =
      Save(kCentreA, R"({"visit_id":")" + c.visit + R"(","participant_id":")" + other + R"(","asisten":"Bidan Rina"})");
  EXPECT_EQ(second.at("id"), first.at("id"));
  EXPECT_EQ(second.at("created_at"), first.at("created_at"));
  EXPECT_EQ(second.at("participant_id"), json::value(c.participant));
  EXPECT_EQ(second.at("asisten"), "Bidan Rina");
  for (const char* key : {"tenaga_medis", "kunjungan_ke", "status_kehamilan", "nilai_ph", "pengobatan", "catatan"})
    EXPECT_TRUE(second.at(key).is_null()) << key;
  EXPECT_EQ(DbText(*srv, "SELECT COUNT(*) FROM ims_assessments WHERE visit_id = $1", {c.visit}), "1");
  EXPECT_EQ(DbText(*srv, "SELECT pengobatan IS NULL FROM ims_assessments WHERE visit_id = $1", {c.visit}), "t");

  auto res = srv->Get("/api/v1/ims/visit/" + c.visit, Auth(kCentreA));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(testsupport::Str(testsupport::Body(res), "message"), "IMS assessment retrieved");
  EXPECT_EQ(json::parse(res.body).at("data"), second);
}

TEST_F(ImsTest, JsonDocumentsComeBackAsSent) {
  const char* values[] = {R"(["duh tubuh","nyeri"])", R"({"a":1,"b":[true,null]})", R"("gatal")", "12.5", "[]", "{}"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    Chain c = Make(kCentreA);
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
  ExpectPosts(
      kCentreA, "/api/v1/ims",
      {
          {"not JSON", "{", 400, FailureBody("Invalid request body")},
          {"visit id not a UUID", R"({"visit_id":"v-1"})", 400, FailureBody("Invalid request body")},
          {"count of wrong kind", "{" + Ids(c) + R"(,"kunjungan_ke":"dua"})", 400, FailureBody("Invalid request body")},
          {"no visit id", R"({"participant_id":")" + c.participant + "\"}", 400, FailureBody("visit_id is required")},
          {"unknown visit",
           R"({"visit_id":")" + std::string(kUnknown) + R"(","participant_id":")" + c.participant + "\"}", 404,
           NotFoundBody("Visit")},
          {"another centre's visit", R"({"visit_id":")" + b.visit + R"(","participant_id":")" + c.participant + "\"}",
           404, NotFoundBody("Visit")},
          {"no participant", R"({"visit_id":")" + c.visit + "\"}", 404, NotFoundBody("Participant")},
          {"another centre's participant",
           R"({"visit_id":")" + c.visit + R"(","participant_id":")" + b.participant + "\"}", 404,
           NotFoundBody("Participant")},
      });
  EXPECT_EQ(DbText(*srv, "SELECT COUNT(*) FROM ims_assessments WHERE visit_id IN ($1, $2, $3)",
                   {c.visit, b.visit, "00000000-0000-0000-0000-000000000000"}),
            "0");

  // Reads: a visit of the centre without an assessment is null, others are absent.
  ExpectReads(kCentreA, "/api/v1/ims",
              {
                  {"own visit without one", c.visit, 200,
                   R"({"success":true,"message":"IMS assessment retrieved","data":null})"
                   "\n"},
                  {"another centre's visit", b.visit, 404, NotFoundBody("Visit")},
                  {"unknown visit", kUnknown, 404, NotFoundBody("Visit")},
                  {"not a UUID", "abc", 400, FailureBody("Invalid Visit ID")},
              });
}

TEST_F(ImsTest, AnotherCentreCannotOverwrite) {
  Chain a = Make(kCentreA);
  Save(kCentreA, "{" + Ids(a) + R"(,"catatan":"A's"})");
  // B names A's visit with B's own participant.
  ExpectNoOverwriteFromB(kCentreB, "/api/v1/ims", "ims_assessments", a, R"("catatan":"B's")");
}

TEST_F(ImsTest, ConcurrentFirstSavesEndWithOneRow) {
  Chain c = Make(kCentreA);
  ExpectConcurrentSavesLeaveOneRow(kCentreA, "/api/v1/ims", "ims_assessments", c.visit, [&](int i) {
    return "{" + Ids(c) + R"(,"kunjungan_ke":)" + std::to_string(i) + "}";
  });
}

}  // namespace
