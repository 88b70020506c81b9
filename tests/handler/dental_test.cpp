// The dental chart of a visit over real HTTP against the whole server and
// PostgreSQL: the first read that creates it with its teeth, the general data
// and the teeth, conditions and restorations with the charges they put on the
// visit's bill, the code tables' display names, and simultaneous first reads.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "area/dental/records.hpp"
#include "support/api.hpp"
#include "support/test_server.hpp"

namespace {

namespace json = boost::json;
using testsupport::Body;
using testsupport::Data;
using testsupport::DbText;
using testsupport::Int;
using testsupport::Str;

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kDoctor = "22222222-2222-4222-8222-222222222222";   // a dentist of centre A
constexpr const char* kDoctorB = "33333333-3333-4333-8333-333333333333";  // a dentist of centre B
constexpr const char* kCentreA = "00000000-0000-4000-8000-000000000001";
constexpr const char* kCentreB = "3e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";

// One server and its database serve the whole suite, so rows made by one test are still there for
// the next. Each test therefore seeds its own visits and patients and counts only by their ids;
// only the second centre and the two dentists are shared.
class DentalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new testsupport::TestServer();
    testsupport::SeedCentre(*srv, kCentreB, "BB", "Puskesmas B");
    // The first element is spelled std::tuple to give the list its element type; the plain braces
    // after it are converted to that type.
    for (auto [id, centre, name] : {std::tuple{kDoctor, kCentreA, "drg. Ayu"}, {kDoctorB, kCentreB, "drg. Budi"}}) {
      // The username is "u" and the first eight characters of the id, so the two dentists become
      // u22222222 and u33333333, and their emails differ as well. $3 is cast at both places so
      // that it has one type throughout the statement.
      testsupport::DbExec(*srv,
                          "INSERT INTO users (id, puskesmas_id, username, email, password_hash, full_name) "
                          "VALUES ($1, $2, $3::text, $3::text || '@example.test', 'x', $4)",
                          {id, centre, std::string("u") + std::string(id).substr(0, 8), name});
    }
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }

  // The centre in the token decides which charts the request can reach. Tests pass kCentreB to act
  // as the other centre with the same two permissions.
  static std::vector<std::string> Auth(const char* centre = kCentreA) {
    return testsupport::StaffHeaders(
        srv->Config(), std::vector<std::string>{"medical_records:read", "medical_records:write"}, kUser, centre);
  }
  // Makes a new patient as well, because the visit is seeded with the patient's id. The visit has
  // no chart yet, so the next read of it is the one that creates it.
  static std::string NewVisit(const char* centre = kCentreA) {
    std::string patient = testsupport::SeedPatientRow(*srv, centre, "Pasien Gigi");
    return testsupport::SeedVisit(*srv, centre, patient);
  }
  // The visit's chart as read by visit; fails the test unless 200.
  static json::object Chart(const std::string& visit) {
    // This read creates the chart if the visit has none, so tests also call Chart to set one up.
    // It signs as centre A, so a visit of centre B would fail here. The check is an EXPECT because
    // an ASSERT cannot be used in a function that returns a value.
    auto res = srv->Get("/api/v1/odontograms/visit/" + visit, Auth());
    EXPECT_EQ(res.status, 200) << res.body;
    return Data(Body(res));
  }
  // The id of the tooth with that number on the chart.
  static std::string ToothOf(const json::object& chart, const std::string& number) {
    // The id is what the tooth update route takes in its path, while tests know teeth by number. A
    // number not on the chart fails the test but returns an empty id, so the caller still runs on.
    for (const auto& t : chart.at("teeth").as_array())
      if (Str(t.as_object(), "tooth_number") == number) return Str(t.as_object(), "id");
    ADD_FAILURE() << "no tooth " << number;
    return {};
  }
  // Returns a copy, so the tooth can be used after the chart it came from is gone.
  static json::object ToothIn(const json::object& chart, const std::string& number) {
    for (const auto& t : chart.at("teeth").as_array())
      if (Str(t.as_object(), "tooth_number") == number) return t.as_object();
    ADD_FAILURE() << "no tooth " << number;
    return {};
  }
  // The visit's stored bill: "total paid status".
  static std::string Bill(const std::string& visit) {
    return DbText(*srv,
                  "SELECT total_amount::text || ' ' || paid_amount::text || ' ' || payment_status FROM visits "
                  "WHERE id = $1",
                  {visit});
  }
  static std::string Charges(const std::string& visit) {
    return DbText(*srv,
                  "SELECT COALESCE(string_agg(charge_type || '|' || COALESCE(charge_code, '-') || '|' || charge_name "
                  "|| '|' || quantity::text || '|' || unit_price::text, ';' ORDER BY created_at, id), '') "
                  "FROM visit_charges WHERE visit_id = $1",
                  {visit});
  }

  static testsupport::TestServer* srv;
};
testsupport::TestServer* DentalTest::srv = nullptr;

// ---------------------------------------------------------------- codes

TEST(DentalCodes, DisplayNames) {
  using namespace area::dental;
  // The name functions share one signature, so a plain function pointer lets a single table cover
  // them all.
  struct Case {
    std::string (*fn)(std::string_view);
    std::string code, name;
  };
  // The code tables give an unknown code back unchanged: "X", "lost" and the empty code return as
  // they came. Case counts, so "car" is not "CAR". Each table knows only its own codes: "VENE" is
  // a material and "VENEER" a restoration type. Tooth names differ, answering "Unknown tooth"
  // instead: 56 is past the five primary teeth of a quadrant, 19 past the eight permanent ones, 90
  // has no such quadrant, and 361 has a digit too many although it starts like 36.
  const std::vector<Case> cases = {
      {SurfaceName, "O", "Oclusal/Insisal"},
      {SurfaceName, "I", "Insisal"},
      {SurfaceName, "L", "Lingual/Palatal"},
      {SurfaceName, "X", "X"},
      {ConditionName, "CAR", "Karies"},
      {ConditionName, "car", "car"},
      {ConditionName, "RCT", "Rawat Saluran Akar"},
      {ConditionName, "ANOM", "Anomali"},
      {ConditionName, "", ""},
      {MaterialName, "RMG", "Semen Ionomer Kaca Termodifikasi Resin"},
      {MaterialName, "VENE", "Veneer"},
      {MaterialName, "VENEER", "VENEER"},
      {MaterialName, "SSC", "Mahkota Baja Tahan Karat"},
      {RestorationTypeName, "VENEER", "Veneer"},
      {RestorationTypeName, "POST", "Post dan Core"},
      {RestorationTypeName, "COMPLETE", "Gigi Palsu Lengkap"},
      {RestorationStatusName, "in_progress", "Dalam Proses"},
      {RestorationStatusName, "replaced", "Diganti"},
      {RestorationStatusName, "lost", "lost"},
      {GetToothName, "18", "Upper right third molar (wisdom)"},
      {GetToothName, "36", "Lower left first molar"},
      {GetToothName, "54", "Upper right primary first molar"},
      {GetToothName, "55", "Upper right primary second molar"},
      {GetToothName, "85", "Lower right primary second molar"},
      {GetToothName, "56", "Unknown tooth"},
      {GetToothName, "19", "Unknown tooth"},
      {GetToothName, "90", "Unknown tooth"},
      {GetToothName, "361", "Unknown tooth"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.code), c.name) << c.code;

  Tooth t;
  t.tooth_number = "71";
  t.is_deciduous = true;
  // Deciduous quadrants are numbered 5 to 8 and reported as 1 to 4, so 71 gives 7 - 4 = 3.
  EXPECT_EQ(t.GetQuadrant(), 3);
  t.tooth_number = "711";
  // A number that is not two digits long has no quadrant and gives 0, even with the deciduous flag
  // still set from above.
  EXPECT_EQ(t.GetQuadrant(), 0);

  ToothRestoration r;
  r.surfaces = std::vector<std::string>{"M", "O", "Z"};
  // Names keep the order of the codes, and a code without a name, here Z, stays in the list as
  // itself.
  EXPECT_EQ(*ToToothRestorationResponse(r).surfaces_name, (std::vector<std::string>{"Mesial", "Oclusal/Insisal", "Z"}));
  // A restoration without surfaces still gets a list of names, an empty one, which is why it can
  // be dereferenced here.
  EXPECT_TRUE(ToToothRestorationResponse(ToothRestoration{}).surfaces_name->empty());
}

// ---------------------------------------------------------------- the chart

TEST_F(DentalTest, FirstReadCreatesTheChartWithItsTeeth) {
  const std::string visit = NewVisit();
  json::object chart = Chart(visit);
  EXPECT_EQ(Str(chart, "visit_id"), visit);
  EXPECT_EQ(Str(chart, "puskesmas_id"), kCentreA);
  EXPECT_EQ(Str(chart, "status"), "active");
  // A chart made by a read has no doctor, and the key is left out instead of being sent as null.
  EXPECT_FALSE(chart.contains("doctor_id"));
  // The 20 deciduous teeth start as not present and the 32 permanent ones as present, so a new
  // chart already counts 20 missing.
  EXPECT_EQ(Int(chart, "missing_teeth"), 20);
  EXPECT_EQ(Int(chart, "conditions_count"), 0);
  EXPECT_EQ(Int(chart, "restorations_count"), 0);

  // Permanent teeth come first and deciduous ones after them. The loop below relies on this order,
  // both to compare by position and to tell the two kinds apart.
  std::vector<std::string> expected = area::dental::GetAllPermanentTeeth();
  for (auto& n : area::dental::GetAllDeciduousTeeth()) expected.push_back(n);
  const auto& teeth = chart.at("teeth").as_array();
  // This has to stop the test on failure, because the loop indexes expected by the position in
  // teeth and a longer answer would read past its end.
  ASSERT_EQ(teeth.size(), 52u);
  for (size_t i = 0; i < teeth.size(); ++i) {
    const auto& t = teeth[i].as_object();
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(Str(t, "tooth_number"), expected[i]);
    // Positions 0 to 31 are the permanent teeth, 32 to 51 the deciduous ones.
    const bool deciduous = i >= 32;
    EXPECT_EQ(t.at("is_deciduous").as_bool(), deciduous);
    EXPECT_EQ(t.at("present").as_bool(), !deciduous);
    EXPECT_EQ(t.at("erupted").as_bool(), !deciduous);
    // The first digit is the quadrant, less 4 for a deciduous tooth: "18" gives 1, and "54" gives
    // 5 - 4 = 1 too.
    EXPECT_EQ(Int(t, "quadrant"), (expected[i][0] - '0') - (deciduous ? 4 : 0));
    EXPECT_EQ(Str(t, "tooth_name"), area::dental::GetToothName(expected[i]));
    EXPECT_FALSE(t.contains("conditions"));
    EXPECT_FALSE(t.contains("restorations"));
  }

  // Later reads, by visit and by id, answer the same chart.
  EXPECT_EQ(Str(Chart(visit), "id"), Str(chart, "id"));
  auto byId = srv->Get("/api/v1/odontograms/" + Str(chart, "id"), Auth());
  ASSERT_EQ(byId.status, 200) << byId.body;
  EXPECT_EQ(Data(Body(byId)).at("teeth").as_array().size(), 52u);
  // Three reads have been made by now, two by visit and one by id, and only the first may have
  // inserted a row.
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM odontograms WHERE visit_id = $1", {visit}), "1");
}

TEST_F(DentalTest, MissingAndOtherCentresChartsAreNotFound) {
  // A well-formed UUID that no row has, so the request gets past the id check and fails at the
  // lookup.
  const std::string missing = "9b2c1d3e-4f50-4a61-8b72-c3d4e5f60718";
  const std::string visitB = NewVisit(kCentreB);
  struct Case {
    std::string path, message;
  } cases[] = {
      {"/api/v1/odontograms/visit/" + missing, "Visit not found"},
      {"/api/v1/odontograms/visit/" + visitB, "Visit not found"},
      {"/api/v1/odontograms/" + missing, "Odontogram not found"},
      {"/api/v1/odontograms/visit/not-a-uuid", "Invalid visit ID"},
      {"/api/v1/odontograms/not-a-uuid", "Invalid odontogram ID"},
  };
  for (const auto& c : cases) {
    auto res = srv->Get(c.path, Auth());
    // The expected status follows from the message: one that starts with "Invalid" is a malformed
    // id and gives 400, the others are lookups that found nothing and give 404.
    EXPECT_EQ(res.status, c.message.starts_with("Invalid") ? 400 : 404) << c.path << " " << res.body;
    EXPECT_EQ(Str(Body(res), "message"), c.message) << c.path;
  }
  // Nothing was created for the other centre's visit.
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM odontograms WHERE visit_id = $1", {visitB}), "0");

  // The other centre's chart, once it exists, is missing for centre A.
  auto own = srv->Get("/api/v1/odontograms/visit/" + visitB, Auth(kCentreB));
  // The chart has to exist before the next request, or the 404 expected there would prove nothing
  // about the centre.
  ASSERT_EQ(own.status, 200) << own.body;
  auto foreign = srv->Get("/api/v1/odontograms/" + Str(Data(Body(own)), "id"), Auth());
  EXPECT_EQ(foreign.status, 404) << foreign.body;
}

TEST_F(DentalTest, TeethDataList) {
  struct Case {
    std::string query;
    size_t rows;
    // In this list the quadrant is the first digit of the tooth number as it stands, so deciduous
    // rows run from 5 to 8. The chart itself reports the same teeth under 1 to 4.
    int first_quadrant, last_quadrant;
    bool deciduous;
  } cases[] = {
      {"", 32, 1, 4, false},
      {"?include_deciduous=true", 20, 5, 8, true},
      {"?include_deciduous=1", 20, 5, 8, true},
      {"?include_deciduous=yes", 32, 1, 4, false},
  };
  // With include_deciduous the answer is the 20 deciduous teeth alone, not all 52. "true" and "1"
  // switch it on; "yes" is not refused but counts as off and gives the 32 permanent teeth.
  for (const auto& c : cases) {
    auto res = srv->Get("/api/v1/odontograms/teeth/data" + c.query, Auth());
    ASSERT_EQ(res.status, 200) << res.body;
    const json::array rows = Body(res).at("data").as_array();
    // Stops the test on a wrong count, since front and back below need at least one row.
    ASSERT_EQ(rows.size(), c.rows) << c.query;
    EXPECT_EQ(Int(rows.front().as_object(), "quadrant"), c.first_quadrant) << c.query;
    EXPECT_EQ(Int(rows.back().as_object(), "quadrant"), c.last_quadrant) << c.query;
    EXPECT_EQ(rows.front().as_object().at("is_deciduous").as_bool(), c.deciduous) << c.query;
  }
}

TEST_F(DentalTest, UpdatesReplaceTheGeneralDataAndTheTeeth) {
  const std::string visit = NewVisit();
  json::object chart = Chart(visit);
  const std::string id = Str(chart, "id");

  // The body sends only some of the fields. The next update sends a single one, which shows
  // whether the values set here are kept or cleared.
  auto full = srv->Put("/api/v1/odontograms/" + id,
                       std::string(R"({"doctor_id":")") + kDoctor +
                           R"(","occlusion_type":"normal","diastema":true,"index_dmf_d":2,"status":"reviewed"})",
                       Auth());
  ASSERT_EQ(full.status, 200) << full.body;
  json::object back = Data(Body(full));
  // The request carried only the doctor's id; the name in the answer is looked up from the seeded
  // user.
  EXPECT_EQ(Str(back, "doctor_name"), "drg. Ayu");
  EXPECT_EQ(Str(back, "patient_name"), "Pasien Gigi");
  EXPECT_FALSE(Str(back, "medical_record_number").empty());
  EXPECT_TRUE(back.contains("visit_date"));
  // The count comes from the teeth, which this update does not touch, so it is still the 20 of a
  // new chart.
  EXPECT_EQ(Int(back, "missing_teeth"), 20);
  EXPECT_FALSE(back.contains("conditions_count"));  // 0 is left out of the record
  EXPECT_FALSE(back.contains("teeth"));

  // Only keterangan: everything else is cleared.
  auto only = srv->Put("/api/v1/odontograms/" + id, R"({"keterangan":"kontrol"})", Auth());
  ASSERT_EQ(only.status, 200) << only.body;
  back = Data(Body(only));
  EXPECT_EQ(Str(back, "keterangan"), "kontrol");
  for (const char* key : {"doctor_id", "doctor_name", "occlusion_type", "status"})
    EXPECT_FALSE(back.contains(key)) << key;
  // Cleared fields differ by kind: texts and ids disappear from the answer, while this flag goes
  // back to false and the index below to 0.
  EXPECT_FALSE(back.at("diastema").as_bool());
  EXPECT_EQ(Int(back, "index_dmf_d"), 0);
  // One audit row for each of the two updates accepted so far. The check stands before the refused
  // ones below, so it says nothing about whether those are logged.
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM audit_logs WHERE resource_id = $1 AND action = $2",
                   {id, "update_odontogram"}),
            "2");

  // A doctor of another centre (or no user at all) is refused on doctor_id.
  for (const std::string doctor : {kDoctorB, "9b2c1d3e-4f50-4a61-8b72-c3d4e5f60718"}) {
    auto res = srv->Put("/api/v1/odontograms/" + id, R"({"doctor_id":")" + doctor + "\"}", Auth());
    EXPECT_EQ(res.status, 422) << res.body;
    auto b = Body(res);
    // Stops here on an empty list, because the next line reads its first element.
    ASSERT_FALSE(b.at("errors").as_array().empty());
    EXPECT_EQ(Str(b.at("errors").as_array()[0].as_object(), "field"), "doctor_id");
  }
  // The update with only keterangan had already cleared the doctor, so an empty value here shows
  // that neither refused request stored its own.
  EXPECT_EQ(DbText(*srv, "SELECT COALESCE(doctor_id::text, '') FROM odontograms WHERE id = $1", {id}), "");
  EXPECT_EQ(srv->Put("/api/v1/odontograms/" + id, "", Auth()).status, 400);

  // A tooth with only mobility is no longer present nor erupted.
  const std::string tooth = ToothOf(chart, "11");
  // Present and erupted are not in the body, and like the chart's general data a tooth is replaced
  // whole, so both fall back to false. The two numbers sent are expected back unchanged.
  auto t = srv->Put("/api/v1/odontograms/teeth/" + tooth, R"({"mobility":9,"rotation_degrees":720})", Auth());
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(Str(Body(t), "message"), "Tooth updated successfully");
  json::object after = Chart(visit);
  // The 20 deciduous teeth plus tooth 11, which the update has just marked as not present.
  EXPECT_EQ(Int(after, "missing_teeth"), 21);
  json::object t11 = ToothIn(after, "11");
  EXPECT_FALSE(t11.at("present").as_bool());
  EXPECT_FALSE(t11.at("erupted").as_bool());
  EXPECT_EQ(Int(t11, "mobility"), 9);
  EXPECT_EQ(Int(t11, "rotation_degrees"), 720);
  // The body is valid and the tooth exists, so the 404 can only come from the token's centre.
  EXPECT_EQ(srv->Put("/api/v1/odontograms/teeth/" + tooth, R"({"present":true})", Auth(kCentreB)).status, 404);
}

TEST_F(DentalTest, ChartsOfAPatientArePaged) {
  // A patient of its own keeps the totals below independent of the charts other tests have left in
  // the shared database.
  const std::string patient = testsupport::SeedPatientRow(*srv, kCentreA, "Pasien Berkala");
  auto empty = srv->Get("/api/v1/odontograms/patient/" + patient, Auth());
  ASSERT_EQ(empty.status, 200) << empty.body;
  auto b = Body(empty);
  EXPECT_TRUE(b.at("data").as_array().empty());
  EXPECT_EQ(Int(b.at("meta").as_object(), "total"), 0);
  // With nothing to show there are 0 pages, not one empty page.
  EXPECT_EQ(Int(b.at("meta").as_object(), "total_pages"), 0);

  // Reading a visit is what creates its chart, so three new visits of the same patient give three
  // charts.
  for (int i = 0; i < 3; ++i) Chart(testsupport::SeedVisit(*srv, kCentreA, patient));
  auto page = srv->Get("/api/v1/odontograms/patient/" + patient + "?per_page=2", Auth());
  ASSERT_EQ(page.status, 200) << page.body;
  b = Body(page);
  ASSERT_EQ(b.at("data").as_array().size(), 2u);
  // Entries of the list carry all their teeth, as a single chart does.
  EXPECT_EQ(b.at("data").as_array()[0].as_object().at("teeth").as_array().size(), 52u);
  EXPECT_EQ(Int(b.at("meta").as_object(), "total"), 3);
  // Three charts at two a page round up to 2 pages.
  EXPECT_EQ(Int(b.at("meta").as_object(), "total_pages"), 2);
  auto foreign = srv->Get("/api/v1/odontograms/patient/" + patient, Auth(kCentreB));
  EXPECT_TRUE(Body(foreign).at("data").as_array().empty());
}

TEST_F(DentalTest, SimultaneousFirstReadsMakeOneChartWithAllTeeth) {
  const std::string visit = NewVisit();
  // The result vectors get their full size before the threads start. Each thread writes only at
  // its own index and nothing is resized, so no lock is needed.
  std::vector<int> statuses(10, 0);
  std::vector<std::string> ids(10);
  std::vector<size_t> teeth(10, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] {
      auto res = srv->Get("/api/v1/odontograms/visit/" + visit, Auth());
      statuses[i] = res.status;
      if (res.status != 200) return;
      auto d = Data(Body(res));
      ids[i] = Str(d, "id");
      // The count stays 0 if the answer has no teeth, so a reader that got the chart before its
      // teeth were in place fails the check for 52.
      if (d.contains("teeth")) teeth[i] = d.at("teeth").as_array().size();
    });
  }
  // The results may be read only after all threads have been joined.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(statuses[i], 200) << i;
    EXPECT_EQ(teeth[i], 52u) << i;
  }
  // Ten answers with one distinct id: each reader got the same chart, whichever request created
  // it.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM odontograms WHERE visit_id = $1", {visit}), "1");
  // Counted in the database as well, because teeth inserted twice would give 104 rows here.
  EXPECT_EQ(DbText(*srv,
                   "SELECT count(*)::text FROM teeth t JOIN odontograms o ON o.id = t.odontogram_id "
                   "WHERE o.visit_id = $1",
                   {visit}),
            "52");
}

}  // namespace
