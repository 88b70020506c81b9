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
#include "area/dental/repository.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

namespace json = boost::json;
using testsupport::Body;
using testsupport::Data;
using testsupport::DbText;
using testsupport::Int;
using testsupport::Str;

// The caller named in the headers that Auth builds. No users row is inserted for it here, yet
// audit entries are expected to carry this id.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kDoctor = "22222222-2222-4222-8222-222222222222";   // a dentist of centre A
constexpr const char* kDoctorB = "33333333-3333-4333-8333-333333333333";  // a dentist of centre B
// Centre A is not passed to StartServer, so its row has to be in the database the server starts
// with. Only centre B is added by this suite.
constexpr const char* kCentreA = "00000000-0000-4000-8000-000000000001";
constexpr const char* kCentreB = "3e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";

// Fixture around one server shared by the suite. A test usually seeds its own patient and visit,
// reads the chart once so that it and its teeth exist, picks a tooth id from that answer, then
// writes through the API and compares both the answer and the stored rows. Because rows are looked
// up by the ids of that visit, tooth or record, what other tests store does not disturb most
// counts.
class DentalTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() {
    StartServer({{kCentreB, "BB", "Puskesmas B"}});
    // Only the first element names std::tuple. The second pair of braces has no type of its own
    // and is converted to the type deduced from the first.
    for (auto [id, centre, name] : {std::tuple{kDoctor, kCentreA, "drg. Ayu"}, {kDoctorB, kCentreB, "drg. Budi"}}) {
      // The username is "u" plus the first eight characters of the id, such as u22222222, and the
      // email is built from it. A further doctor therefore needs an id that differs in those eight
      // characters.
      testsupport::DbExec(*srv,
                          "INSERT INTO users (id, puskesmas_id, username, email, password_hash, full_name) "
                          "VALUES ($1, $2, $3::text, $3::text || '@example.test', 'x', $4)",
                          {id, centre, std::string("u") + std::string(id).substr(0, 8), name});
    }
  }

  // The centre given here decides whose records the request may reach. Tests pass kCentreB to act
  // as a caller from elsewhere who holds the same permissions, so a 404 comes from the centre and
  // not from a missing right.
  static std::vector<std::string> Auth(const char* centre = kCentreA) {
    return testsupport::StaffHeaders(
        srv->Config(), std::vector<std::string>{"medical_records:read", "medical_records:write"}, kUser, centre);
  }
  // Each call makes a new patient with a new visit and no chart. The chart appears only when the
  // visit is first read through the API.
  static std::string NewVisit(const char* centre = kCentreA) {
    std::string patient = testsupport::SeedPatientRow(*srv, centre, "Pasien Gigi");
    return testsupport::SeedVisit(*srv, centre, patient);
  }
  // The visit's chart as read by visit; fails the test unless 200.
  static json::object Chart(const std::string& visit) {
    // This GET also writes: on a visit without a chart it creates one. The check is an EXPECT
    // because the fatal ASSERT macros cannot be used in a function that returns a value.
    auto res = srv->Get("/api/v1/odontograms/visit/" + visit, Auth());
    EXPECT_EQ(res.status, 200) << res.body;
    return Data(Body(res));
  }
  // The id of the tooth with that number on the chart.
  static std::string ToothOf(const json::object& chart, const std::string& number) {
    for (const auto& t : chart.at("teeth").as_array())
      if (Str(t.as_object(), "tooth_number") == number) return Str(t.as_object(), "id");
    // The failure is not fatal, so the test goes on with an empty id and later requests may fail
    // as a consequence. This message is then the one to look at first.
    ADD_FAILURE() << "no tooth " << number;
    return {};
  }
  // Returns a copy, so the tooth stays usable independently of the chart it came from. It shows
  // the state at the time of that read and must be fetched again after a write.
  static json::object ToothIn(const json::object& chart, const std::string& number) {
    for (const auto& t : chart.at("teeth").as_array())
      if (Str(t.as_object(), "tooth_number") == number) return t.as_object();
    ADD_FAILURE() << "no tooth " << number;
    return {};
  }
  // The visit's stored bill: "total paid status".
  static std::string Bill(const std::string& visit) {
    // Amounts are compared as the text PostgreSQL prints, so the expected strings depend on the
    // number of decimals: "0 0 unpaid" or "175000.5 0 unpaid".
    return DbText(*srv,
                  "SELECT total_amount::text || ' ' || paid_amount::text || ' ' || payment_status FROM visits "
                  "WHERE id = $1",
                  {visit});
  }
  static std::string Charges(const std::string& visit) {
    // One charge reads type|code|name|quantity|unit price, with "-" for a missing code, and
    // charges are joined by ";" from oldest to newest. string_agg gives NULL when there are no
    // rows, which COALESCE turns into an empty string.
    return DbText(*srv,
                  "SELECT COALESCE(string_agg(charge_type || '|' || COALESCE(charge_code, '-') || '|' || charge_name "
                  "|| '|' || quantity::text || '|' || unit_price::text, ';' ORDER BY created_at, id), '') "
                  "FROM visit_charges WHERE visit_id = $1",
                  {visit});
  }
};

// ---------------------------------------------------------------- codes

TEST(DentalCodes, DisplayNames) {
  using namespace area::dental;
  // All the naming functions share one signature, so a single table can drive them through a
  // function pointer.
  struct Case {
    std::string (*fn)(std::string_view);
    std::string code, name;
  };
  // The code lookups are case sensitive and hand back an unknown code unchanged, as "car" shows.
  // The veneer code depends on the table: VENE is a material, VENEER a restoration type. Tooth
  // numbers behave differently and give "Unknown tooth": 56 because a primary quadrant has five
  // teeth, 19 because a permanent one has eight, 90 because there is no ninth quadrant, 361
  // because it has three digits.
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

  // Primary quadrants 5 to 8 are mapped onto 1 to 4, so tooth 71 lies in quadrant 7 - 4 = 3. A
  // number that is not two digits long gives 0.
  Tooth t;
  t.tooth_number = "71";
  t.is_deciduous = true;
  EXPECT_EQ(t.GetQuadrant(), 3);
  t.tooth_number = "711";
  EXPECT_EQ(t.GetQuadrant(), 0);

  ToothRestoration r;
  // Z is no known surface. Its code is kept in the list of names, so names and surfaces stay
  // aligned by position.
  r.surfaces = std::vector<std::string>{"M", "O", "Z"};
  EXPECT_EQ(*ToToothRestorationResponse(r).surfaces_name, (std::vector<std::string>{"Mesial", "Oclusal/Insisal", "Z"}));
  // Without surfaces the list of names is present but empty. In the JSON answer such a list is
  // left out altogether, which the restoration test checks.
  EXPECT_TRUE(ToToothRestorationResponse(ToothRestoration{}).surfaces_name->empty());
}

// ---------------------------------------------------------------- the chart

TEST_F(DentalTest, FirstReadCreatesTheChartWithItsTeeth) {
  const std::string visit = NewVisit();
  json::object chart = Chart(visit);
  EXPECT_EQ(Str(chart, "visit_id"), visit);
  EXPECT_EQ(Str(chart, "puskesmas_id"), kCentreA);
  EXPECT_EQ(Str(chart, "status"), "active");
  EXPECT_FALSE(chart.contains("doctor_id"));
  // A new chart has 52 teeth: 32 permanent ones marked present and 20 deciduous ones marked
  // absent. The absent ones count as missing, hence 20 before anything is recorded.
  EXPECT_EQ(Int(chart, "missing_teeth"), 20);
  EXPECT_EQ(Int(chart, "conditions_count"), 0);
  EXPECT_EQ(Int(chart, "restorations_count"), 0);

  // The chart lists the permanent teeth first and the deciduous ones after them, so indexes 0 to
  // 31 are permanent and 32 to 51 deciduous. The loop below relies on this order.
  std::vector<std::string> expected = area::dental::GetAllPermanentTeeth();
  for (auto& n : area::dental::GetAllDeciduousTeeth()) expected.push_back(n);
  const auto& teeth = chart.at("teeth").as_array();
  ASSERT_EQ(teeth.size(), 52u);
  for (size_t i = 0; i < teeth.size(); ++i) {
    const auto& t = teeth[i].as_object();
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(Str(t, "tooth_number"), expected[i]);
    const bool deciduous = i >= 32;
    EXPECT_EQ(t.at("is_deciduous").as_bool(), deciduous);
    EXPECT_EQ(t.at("present").as_bool(), !deciduous);
    EXPECT_EQ(t.at("erupted").as_bool(), !deciduous);
    // The first digit is the quadrant, less 4 for a deciduous tooth: "36" gives 3 and "51" gives 5
    // - 4 = 1.
    EXPECT_EQ(Int(t, "quadrant"), (expected[i][0] - '0') - (deciduous ? 4 : 0));
    EXPECT_EQ(Str(t, "tooth_name"), area::dental::GetToothName(expected[i]));
    // Empty lists are left out of a tooth, so a reader has to test for the key before using it.
    EXPECT_FALSE(t.contains("conditions"));
    EXPECT_FALSE(t.contains("restorations"));
  }

  // Later reads, by visit and by id, answer the same chart.
  EXPECT_EQ(Str(Chart(visit), "id"), Str(chart, "id"));
  auto byId = srv->Get("/api/v1/odontograms/" + Str(chart, "id"), Auth());
  ASSERT_EQ(byId.status, 200) << byId.body;
  EXPECT_EQ(Data(Body(byId)).at("teeth").as_array().size(), 52u);
  // Three reads have been made by now, and only the first may have inserted a chart.
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM odontograms WHERE visit_id = $1", {visit}), "1");
}

TEST_F(DentalTest, MissingAndOtherCentresChartsAreNotFound) {
  const std::string missing = "9b2c1d3e-4f50-4a61-8b72-c3d4e5f60718";
  // This visit exists, but in centre B. To centre A it must look exactly like a visit that does
  // not exist, with the same status and message.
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
    // The expected status follows from the message: an id that cannot be parsed is a 400, while a
    // well-formed id that finds nothing is a 404.
    EXPECT_EQ(res.status, c.message.starts_with("Invalid") ? 400 : 404) << c.path << " " << res.body;
    EXPECT_EQ(Str(Body(res), "message"), c.message) << c.path;
  }
  // Nothing was created for the other centre's visit.
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM odontograms WHERE visit_id = $1", {visitB}), "0");

  // The other centre's chart, once it exists, is missing for centre A.
  auto own = srv->Get("/api/v1/odontograms/visit/" + visitB, Auth(kCentreB));
  // The owner's first read creates the chart, so the 404 that follows can only come from the
  // centre check and not from the chart being absent.
  ASSERT_EQ(own.status, 200) << own.body;
  auto foreign = srv->Get("/api/v1/odontograms/" + Str(Data(Body(own)), "id"), Auth());
  EXPECT_EQ(foreign.status, 404) << foreign.body;
}

TEST_F(DentalTest, TeethDataList) {
  struct Case {
    // The flag switches between the two sets and does not add one to the other: 20 rows and not
    // 52. Only "true" and "1" are tried as yes; "yes" itself reads as false. Quadrants here are
    // the plain first digit, 5 to 8 for deciduous teeth, unlike the 1 to 4 reported on a chart.
    std::string query;
    size_t rows;
    int first_quadrant, last_quadrant;
    bool deciduous;
  } cases[] = {
      {"", 32, 1, 4, false},
      {"?include_deciduous=true", 20, 5, 8, true},
      {"?include_deciduous=1", 20, 5, 8, true},
      {"?include_deciduous=yes", 32, 1, 4, false},
  };
  for (const auto& c : cases) {
    auto res = srv->Get("/api/v1/odontograms/teeth/data" + c.query, Auth());
    ASSERT_EQ(res.status, 200) << res.body;
    // The array is copied because Body returns a temporary. A reference into it would dangle after
    // this statement.
    const json::array rows = Body(res).at("data").as_array();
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

  auto full = srv->Put("/api/v1/odontograms/" + id,
                       std::string(R"({"doctor_id":")") + kDoctor +
                           R"(","occlusion_type":"normal","diastema":true,"index_dmf_d":2,"status":"reviewed"})",
                       Auth());
  ASSERT_EQ(full.status, 200) << full.body;
  json::object back = Data(Body(full));
  EXPECT_EQ(Str(back, "doctor_name"), "drg. Ayu");
  EXPECT_EQ(Str(back, "patient_name"), "Pasien Gigi");
  EXPECT_FALSE(Str(back, "medical_record_number").empty());
  EXPECT_TRUE(back.contains("visit_date"));
  EXPECT_EQ(Int(back, "missing_teeth"), 20);
  EXPECT_FALSE(back.contains("conditions_count"));  // 0 is left out of the record
  // The answer to an update holds the general data only. The teeth have to be read through the
  // chart.
  EXPECT_FALSE(back.contains("teeth"));

  // Only keterangan: everything else is cleared.
  auto only = srv->Put("/api/v1/odontograms/" + id, R"({"keterangan":"kontrol"})", Auth());
  ASSERT_EQ(only.status, 200) << only.body;
  back = Data(Body(only));
  EXPECT_EQ(Str(back, "keterangan"), "kontrol");
  for (const char* key : {"doctor_id", "doctor_name", "occlusion_type", "status"})
    EXPECT_FALSE(back.contains(key)) << key;
  // Cleared values come back in two ways: the text fields above disappear from the answer, while
  // this flag and the index stay, as false and 0.
  EXPECT_FALSE(back.at("diastema").as_bool());
  EXPECT_EQ(Int(back, "index_dmf_d"), 0);
  // One entry for each of the two successful updates so far. The refused ones come after this
  // count.
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM audit_logs WHERE resource_id = $1 AND action = $2",
                   {id, "update_odontogram"}),
            "2");

  // A doctor of another centre (or no user at all) is refused on doctor_id.
  for (const std::string doctor : {kDoctorB, "9b2c1d3e-4f50-4a61-8b72-c3d4e5f60718"}) {
    auto res = srv->Put("/api/v1/odontograms/" + id, R"({"doctor_id":")" + doctor + "\"}", Auth());
    EXPECT_EQ(res.status, 422) << res.body;
    auto b = Body(res);
    ASSERT_FALSE(b.at("errors").as_array().empty());
    EXPECT_EQ(Str(b.at("errors").as_array()[0].as_object(), "field"), "doctor_id");
  }
  // The update before had cleared the doctor. An empty value here shows that neither refused
  // request stored its doctor_id.
  EXPECT_EQ(DbText(*srv, "SELECT COALESCE(doctor_id::text, '') FROM odontograms WHERE id = $1", {id}), "");
  EXPECT_EQ(srv->Put("/api/v1/odontograms/" + id, "", Auth()).status, 400);

  // A tooth with only mobility is no longer present nor erupted.
  const std::string tooth = ToothOf(chart, "11");
  // A tooth update replaces the whole tooth, so leaving out present and erupted sets both to
  // false. Mobility 9 and a rotation of 720 degrees are stored as sent, with no range applied.
  auto t = srv->Put("/api/v1/odontograms/teeth/" + tooth, R"({"mobility":9,"rotation_degrees":720})", Auth());
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(Str(Body(t), "message"), "Tooth updated successfully");
  json::object after = Chart(visit);
  // The 20 deciduous teeth plus tooth 11, which the update has just made absent.
  EXPECT_EQ(Int(after, "missing_teeth"), 21);
  json::object t11 = ToothIn(after, "11");
  EXPECT_FALSE(t11.at("present").as_bool());
  EXPECT_FALSE(t11.at("erupted").as_bool());
  EXPECT_EQ(Int(t11, "mobility"), 9);
  EXPECT_EQ(Int(t11, "rotation_degrees"), 720);
  EXPECT_EQ(srv->Put("/api/v1/odontograms/teeth/" + tooth, R"({"present":true})", Auth(kCentreB)).status, 404);
}

TEST_F(DentalTest, ChartsOfAPatientArePaged) {
  const std::string patient = testsupport::SeedPatientRow(*srv, kCentreA, "Pasien Berkala");
  // A patient without charts is answered with an empty page and not with a 404. Zero rows also
  // mean zero pages, not one.
  auto empty = srv->Get("/api/v1/odontograms/patient/" + patient, Auth());
  ASSERT_EQ(empty.status, 200) << empty.body;
  auto b = Body(empty);
  EXPECT_TRUE(b.at("data").as_array().empty());
  EXPECT_EQ(Int(b.at("meta").as_object(), "total"), 0);
  EXPECT_EQ(Int(b.at("meta").as_object(), "total_pages"), 0);

  // Seeding a visit does not give it a chart. Reading each one through Chart is what creates the
  // three charts listed below.
  for (int i = 0; i < 3; ++i) Chart(testsupport::SeedVisit(*srv, kCentreA, patient));
  auto page = srv->Get("/api/v1/odontograms/patient/" + patient + "?per_page=2", Auth());
  ASSERT_EQ(page.status, 200) << page.body;
  b = Body(page);
  ASSERT_EQ(b.at("data").as_array().size(), 2u);
  EXPECT_EQ(b.at("data").as_array()[0].as_object().at("teeth").as_array().size(), 52u);
  EXPECT_EQ(Int(b.at("meta").as_object(), "total"), 3);
  // Three charts at two a page need two pages, the last one partly filled.
  EXPECT_EQ(Int(b.at("meta").as_object(), "total_pages"), 2);
  auto foreign = srv->Get("/api/v1/odontograms/patient/" + patient, Auth(kCentreB));
  // Another centre's patient gives an empty list here, where a single chart or tooth of another
  // centre would give 404.
  EXPECT_TRUE(Body(foreign).at("data").as_array().empty());
}

// ---------------------------------------------------------------- conditions and restorations

TEST_F(DentalTest, ConditionsWithATreatmentArePutOnTheBill) {
  const std::string visit = NewVisit();
  json::object chart = Chart(visit);
  const std::string tooth = ToothOf(chart, "36");
  const std::string path = "/api/v1/odontograms/teeth/" + tooth + "/conditions";

  auto res =
      srv->Post(path, R"({"surface":"O","condition_code":"CAR","treatment_code":"D1","notes":"oklusal"})", Auth());
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(Str(Body(res), "message"), "Tooth condition created successfully");
  json::object created = Data(Body(res));
  EXPECT_TRUE(created.at("is_active").as_bool());
  EXPECT_EQ(Str(created, "tooth_id"), tooth);
  // A treatment adds a charge with a price of 0, so the line is on the bill while the total stays
  // at 0.
  EXPECT_EQ(Charges(visit), "procedure|D1|Dental Treatment: CAR on Tooth 36|1|0");
  EXPECT_EQ(Bill(visit), "0 0 unpaid");
  EXPECT_EQ(DbText(*srv, "SELECT metadata::text FROM audit_logs WHERE resource_id = $1 AND action = $2",
                   {Str(created, "id"), "create_tooth_condition"}),
            R"({"details" : "Added condition CAR to tooth 36"})");

  // Without a treatment code, or with an empty one, nothing is billed.
  for (const char* body : {R"({"surface":"I","condition_code":"FRC","severity":5})",
                           R"({"surface":"M","condition_code":"ABR","treatment_code":""})"}) {
    // Both are still stored as conditions. Severity 5 is the highest accepted value.
    auto r = srv->Post(path, body, Auth());
    EXPECT_EQ(r.status, 201) << r.body;
  }
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM visit_charges WHERE visit_id = $1", {visit}), "1");

  json::object after = Chart(visit);
  EXPECT_EQ(Int(after, "conditions_count"), 3);
  json::object t36 = ToothIn(after, "36");
  ASSERT_EQ(t36.at("conditions").as_array().size(), 3u);
  // Conditions are listed newest first, so index 0 is the ABR on surface M that was posted last.
  json::object newest = t36.at("conditions").as_array()[0].as_object();
  EXPECT_EQ(Str(newest, "surface_name"), "Mesial");
  EXPECT_EQ(Str(newest, "condition_name"), "Abrasi");

  // Refused checks store nothing.
  struct Case {
    std::string body, message;
  } refused[] = {
      {R"({"surface":"X","condition_code":"CAR","treatment_code":"D1"})", "invalid tooth surface: X"},
      {R"({"surface":"O","condition_code":"car","treatment_code":"D1"})", "invalid condition code: car"},
      {R"({"surface":"O","condition_code":"CAR","severity":0})", "severity must be between 1 and 5"},
      {R"({"surface":"O","condition_code":"CAR","severity":6})", "severity must be between 1 and 5"},
  };
  // Codes must match in case, and severities 0 and 6 lie just outside the accepted range of 1 to
  // 5. Two of these bodies carry a treatment code, so a charge written before the checks would
  // show up in the counts below.
  for (const auto& c : refused) {
    auto r = srv->Post(path, c.body, Auth());
    EXPECT_EQ(r.status, 422) << c.body << " " << r.body;
    EXPECT_EQ(Str(Body(r), "message"), c.message) << c.body;
  }
  EXPECT_EQ(srv->Post(path, "", Auth()).status, 400);
  // A malformed tooth_id in the body is refused even though the path already names a valid tooth.
  EXPECT_EQ(srv->Post(path, R"({"tooth_id":"nope","surface":"O","condition_code":"CAR"})", Auth()).status, 400);
  EXPECT_EQ(srv->Post(path, R"({"surface":"O","condition_code":"CAR","treatment_code":"D1"})", Auth(kCentreB)).status,
            404);
  // The three conditions accepted earlier, and none from the refused requests.
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM tooth_conditions WHERE tooth_id = $1", {tooth}), "3");
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM visit_charges WHERE visit_id = $1", {visit}), "1");

  // A change must send a valid surface and code; leaving is_active out
  // deactivates the condition, which then leaves the chart.
  const std::string cond = "/api/v1/odontograms/conditions/" + Str(created, "id");
  auto notes = srv->Put(cond, R"({"notes":"x"})", Auth());
  EXPECT_EQ(notes.status, 422) << notes.body;
  EXPECT_EQ(Str(Body(notes), "message"), "invalid tooth surface: ");
  // The treatment code changes from D1 to D2, yet the number of charges stays at one: only
  // creating a condition bills it.
  auto off = srv->Put(cond, R"({"surface":"O","condition_code":"CAR","treatment_code":"D2"})", Auth());
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(Data(Body(off)).at("is_active").as_bool());
  EXPECT_EQ(Int(Chart(visit), "conditions_count"), 2);
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM visit_charges WHERE visit_id = $1", {visit}), "1");
  EXPECT_EQ(srv->Put(cond, R"({"surface":"O","condition_code":"CAR"})", Auth(kCentreB)).status, 404);
}

// The chart's own audit entries go through the frame's audit trail and keep
// the form they have always been stored in: the metadata as PostgreSQL's
// json_build_object writes it, whatever the details hold, and the columns
// the chart never sets empty.
TEST_F(DentalTest, AuditEntriesKeepTheirStoredForm) {
  // Each text aims at a different escaping rule: quotes and backslashes, control characters with a
  // short escape, control characters without one, characters outside ASCII, and the empty string.
  // The space after each \x escape matters, since a hex digit there would be read as part of it.
  const std::vector<std::string> texts = {
      "Added condition CAR to tooth 36",
      "quote \" backslash \\ slash /",
      "tab\t newline\n return\r backspace\b form feed\f",
      std::string("bell \x07 escape \x1b unit \x1f delete \x7f"),
      "<b> & \u00e9 \u2713 \U0001F9B7",
      "",
  };
  for (const auto& text : texts) {
    // PostgreSQL itself produces the expected text, so the comparison covers spacing and escapes
    // byte for byte.
    EXPECT_EQ(area::dental::AuditDetails(text).text,
              DbText(*srv, "SELECT json_build_object('details', $1::text)::text", {text}))
        << text;
  }

  const std::string visit = NewVisit();
  const std::string tooth = ToothOf(Chart(visit), "11");
  auto res = srv->Post("/api/v1/odontograms/teeth/" + tooth + "/conditions",
                       R"({"surface":"M","condition_code":"CAR"})", Auth());
  ASSERT_EQ(res.status, 201) << res.body;
  // concat_ws skips NULL values, so a missing centre or user would shorten the string and fail the
  // comparison. The closing "t" says that all seven unused columns are NULL, while status_code is
  // stored as 0.
  EXPECT_EQ(DbText(*srv,
                   "SELECT concat_ws('|', puskesmas_id, user_id, action, resource_type, metadata::text, status_code,"
                   " (method IS NULL AND path IS NULL AND ip_address IS NULL AND user_agent IS NULL AND"
                   " old_values IS NULL AND new_values IS NULL AND error_message IS NULL)) FROM audit_logs"
                   " WHERE resource_id = $1",
                   {Str(Data(Body(res)), "id")}),
            std::string(kCentreA) + "|" + kUser +
                R"(|create_tooth_condition|odontogram|{"details" : "Added condition CAR to tooth 11"}|0|t)");
}

TEST_F(DentalTest, RestorationsAreBilledWithTheirRecord) {
  const std::string visit = NewVisit();
  json::object chart = Chart(visit);
  const std::string tooth = ToothOf(chart, "16");
  const std::string path = "/api/v1/odontograms/teeth/" + tooth + "/restorations";

  // Status and billing code are left out on purpose: the status falls back to "planned" and the
  // code is generated.
  auto res = srv->Post(path, R"({"material_type":"COF","restoration_type":"FILL","unit_cost":150000})", Auth());
  ASSERT_EQ(res.status, 201) << res.body;
  json::object first = Data(Body(res));
  EXPECT_EQ(Str(first, "status"), "planned");
  const std::string code = Str(first, "billing_code");
  // The part between DP and the type is left unchecked. The ending 0001 expects that no FILL
  // number was drawn for centre A before, so a test placed earlier that creates a filling without
  // a billing code would break this.
  EXPECT_TRUE(code.starts_with("DP") && code.ends_with("-FILL-0001")) << code;
  EXPECT_EQ(Charges(visit), "procedure|" + code + "|Restoration: FILL using COF on Tooth 16|1|150000");
  // The cost is billed at once, although the restoration is only planned.
  EXPECT_EQ(Bill(visit), "150000 0 unpaid");

  // Surface area 100 and quality score 10 are the highest accepted values. The installation date
  // has month 13 and is dropped without failing the request, while the valid completion date is
  // kept as midnight UTC.
  auto second = srv->Post(path,
                          R"({"material_type":"RMG","restoration_type":"CROW","billing_code":"K-01",)"
                          R"("unit_cost":25000.5,"status":"completed","surfaces":["M","O","Z"],"surface_area":100,)"
                          R"("quality_score":10,"installation_date":"2025-13-01","completion_date":"2025-03-04"})",
                          Auth());
  ASSERT_EQ(second.status, 201) << second.body;
  json::object s2 = Data(Body(second));
  EXPECT_EQ(Str(s2, "billing_code"), "K-01");
  EXPECT_FALSE(s2.contains("installation_date"));
  EXPECT_EQ(Str(s2, "completion_date"), "2025-03-04T00:00:00Z");
  // 150000 from the filling plus 25000.5 from the crown.
  EXPECT_EQ(Bill(visit), "175000.5 0 unpaid");
  EXPECT_EQ(DbText(*srv,
                   "SELECT count(*)::text FROM audit_logs WHERE action = 'create_tooth_restoration' AND "
                   "resource_id IN (SELECT id FROM tooth_restorations WHERE tooth_id = $1)",
                   {tooth}),
            "2");

  // Only completed restorations count; the answer shows the display names.
  json::object after = Chart(visit);
  EXPECT_EQ(Int(after, "restorations_count"), 1);
  json::object t16 = ToothIn(after, "16");
  ASSERT_EQ(t16.at("restorations").as_array().size(), 2u);
  // Newest first, so the crown comes before the filling. Both are listed, although only the
  // completed crown is counted.
  json::object crown = t16.at("restorations").as_array()[0].as_object();
  EXPECT_EQ(Str(crown, "material_name"), "Semen Ionomer Kaca Termodifikasi Resin");
  EXPECT_EQ(Str(crown, "restoration_name"), "Mahkota");
  EXPECT_EQ(Str(crown, "status_name"), "Selesai");
  EXPECT_EQ(json::serialize(crown.at("surfaces_name")), R"(["Mesial","Oclusal/Insisal","Z"])");
  json::object fill = t16.at("restorations").as_array()[1].as_object();
  EXPECT_FALSE(fill.contains("surfaces"));
  EXPECT_FALSE(fill.contains("surfaces_name"));

  // Refused: nothing stored, nothing billed, no number drawn.
  struct Case {
    std::string body, message;
  } refused[] = {
      {R"({"material_type":"COF","restoration_type":"FILL","unit_cost":-1})", "unit_cost must not be negative"},
      {R"({"material_type":"VENEER","restoration_type":"FILL"})", "invalid material type: VENEER"},
      {R"({"material_type":"COF","restoration_type":"FIL"})", "invalid restoration type: FIL"},
      {R"({"material_type":"COF","restoration_type":"FILL","status":"done"})", "invalid restoration status: done"},
      {R"({"material_type":"COF","restoration_type":"FILL","surface_area":100.5})",
       "surface area must be between 0 and 100"},
      {R"({"material_type":"COF","restoration_type":"FILL","quality_score":11})",
       "quality score must be between 1 and 10"},
      // The cost that would become the charge's price is past the money bound.
      {R"({"material_type":"COF","restoration_type":"FILL","unit_cost":1e308})", "Validation failed"},
  };
  // The numeric cases lie just past their limits, apart from 1e308, which is still a finite double
  // and so reaches validation as a number. It is refused with a general message, unlike the
  // others.
  for (const auto& c : refused) {
    auto r = srv->Post(path, c.body, Auth());
    EXPECT_EQ(r.status, 422) << c.body << " " << r.body;
    EXPECT_EQ(Str(Body(r), "message"), c.message) << c.body;
  }
  EXPECT_EQ(srv->Post(path, R"({"material_type":"COF","restoration_type":"FILL"})", Auth(kCentreB)).status, 404);
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM tooth_restorations WHERE tooth_id = $1", {tooth}), "2");
  EXPECT_EQ(Bill(visit), "175000.5 0 unpaid");
  // The number 0002 follows directly on the first filling: the crown with its own code and the
  // refused requests used none up. With no unit cost, this filling leaves the total unchanged.
  auto next = srv->Post(path, R"({"material_type":"AMF","restoration_type":"FILL"})", Auth());
  ASSERT_EQ(next.status, 201) << next.body;
  EXPECT_TRUE(Str(Data(Body(next)), "billing_code").ends_with("-FILL-0002")) << next.body;

  // A change replaces every column: what it leaves out is cleared, nothing is billed.
  const std::string rest = "/api/v1/odontograms/restorations/" + Str(s2, "id");
  auto change = srv->Put(rest, R"({"material_type":"ZIR","restoration_type":"CROW","status":"failed"})", Auth());
  ASSERT_EQ(change.status, 200) << change.body;
  // concat_ws skips NULLs, so "ZIR|failed" alone proves that the six other columns were cleared.
  EXPECT_EQ(DbText(*srv,
                   "SELECT concat_ws('|', material_type, status, surfaces::text, surface_area::text, billing_code, "
                   "unit_cost::text, completion_date::text, quality_score::text) FROM tooth_restorations WHERE id = $1",
                   {Str(s2, "id")}),
            "ZIR|failed");
  // The change cleared the crown's unit cost, but the charge made when it was created stays on the
  // bill.
  EXPECT_EQ(Bill(visit), "175000.5 0 unpaid");
  // The status is required on a change, whereas creation falls back to "planned".
  auto bad = srv->Put(rest, R"({"material_type":"ZIR","restoration_type":"CROW"})", Auth());
  EXPECT_EQ(bad.status, 422) << bad.body;
  EXPECT_EQ(
      srv->Put(rest, R"({"material_type":"ZIR","restoration_type":"CROW","status":"failed"})", Auth(kCentreB)).status,
      404);
}

// A charge that cannot be stored (the visit's totals refuse to change) fails
// the whole write: no restoration, no condition, no charge, no audit entry.
TEST_F(DentalTest, AFailedChargeStoresNoRecord) {
  const std::string visit = NewVisit();
  const std::string tooth = ToothOf(Chart(visit), "46");
  testsupport::DbExec(*srv,
                      "CREATE FUNCTION refuse_dental_bill() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; "
                      "END; $$ LANGUAGE plpgsql");
  // The WHEN condition limits the trigger to this visit, so updates of others still work. The id
  // is joined into the text because CREATE TRIGGER takes no bound parameters.
  testsupport::DbExec(*srv, "CREATE TRIGGER refuse_dental_bill BEFORE UPDATE ON visits FOR EACH ROW WHEN (OLD.id = '" +
                                visit + "') EXECUTE FUNCTION refuse_dental_bill()");
  auto restoration = srv->Post("/api/v1/odontograms/teeth/" + tooth + "/restorations",
                               R"({"material_type":"COF","restoration_type":"FILL","unit_cost":5000})", Auth());
  auto condition = srv->Post("/api/v1/odontograms/teeth/" + tooth + "/conditions",
                             R"({"surface":"O","condition_code":"CAR","treatment_code":"D1"})", Auth());
  // Both objects are removed before any result is checked, so they do not outlive the test. The
  // trigger goes first because it depends on the function.
  testsupport::DbExec(*srv, "DROP TRIGGER refuse_dental_bill ON visits");
  testsupport::DbExec(*srv, "DROP FUNCTION refuse_dental_bill()");
  EXPECT_EQ(restoration.status, 500) << restoration.body;
  EXPECT_EQ(condition.status, 500) << condition.body;
  // The text raised in the database must not reach the client.
  EXPECT_EQ(restoration.body.find("refused"), std::string::npos);
  // The counts of zero show that record and charge are stored together or not at all. That holds
  // for the condition too, although its charge has a price of 0.
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM tooth_restorations WHERE tooth_id = $1", {tooth}), "0");
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM tooth_conditions WHERE tooth_id = $1", {tooth}), "0");
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM visit_charges WHERE visit_id = $1", {visit}), "0");
  EXPECT_EQ(Bill(visit), "0 0 unpaid");
}

TEST_F(DentalTest, ProcedureNumbersOfTheCallersCentre) {
  std::set<std::string> numbers;
  for (int i = 0; i < 3; ++i) {
    // The body names centre B while the caller belongs to centre A. The number is drawn for the
    // caller's centre, so no counter row appears for B below.
    auto res = srv->Post("/api/v1/odontograms/procedures/number",
                         std::string(R"({"puskesmas_id":")") + kCentreB + R"(","procedure_type":"SCAL"})", Auth());
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Str(Body(res), "message"), "Procedure number generated");
    numbers.insert(Str(Data(Body(res)), "procedure_number"));
  }
  EXPECT_EQ(numbers.size(), 3u);
  // The set is sorted as text, and the counter is padded with zeros to a fixed width, so the last
  // element is the highest number. Three calls end at 0003, which also shows that SCAL has a count
  // of its own, apart from FILL.
  EXPECT_TRUE(numbers.rbegin()->ends_with("-SCAL-0003")) << *numbers.rbegin();
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM dental_procedure_counters WHERE puskesmas_id = $1", {kCentreB}),
            "0");
  EXPECT_EQ(srv->Post("/api/v1/odontograms/procedures/number", R"({"puskesmas_id":"x"})", Auth()).status, 400);
}

TEST_F(DentalTest, SimultaneousFirstReadsMakeOneChartWithAllTeeth) {
  const std::string visit = NewVisit();
  // Every thread writes only to its own index in vectors that are never resized, so no lock is
  // needed. The results are checked after the threads have ended.
  std::vector<int> statuses(10, 0);
  std::vector<std::string> ids(10);
  std::vector<size_t> teeth(10, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and has to outlive the threads, which the joins below ensure.
    threads.emplace_back([&, i] {
      auto res = srv->Get("/api/v1/odontograms/visit/" + visit, Auth());
      statuses[i] = res.status;
      if (res.status != 200) return;
      auto d = Data(Body(res));
      ids[i] = Str(d, "id");
      // at() throws on a missing key, and an exception leaving a thread would end the whole
      // program. With the check, a chart without teeth stays at 0 and fails the comparison later.
      if (d.contains("teeth")) teeth[i] = d.at("teeth").as_array().size();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(statuses[i], 200) << i;
    EXPECT_EQ(teeth[i], 52u) << i;
  }
  // All ten readers have to get the same chart id. A failed read would leave an empty string and
  // add a second element.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(DbText(*srv, "SELECT count(*)::text FROM odontograms WHERE visit_id = $1", {visit}), "1");
  // The total is 52 and not a multiple of it, so no reader that lost the race added a second set
  // of teeth.
  EXPECT_EQ(DbText(*srv,
                   "SELECT count(*)::text FROM teeth t JOIN odontograms o ON o.id = t.odontogram_id "
                   "WHERE o.visit_id = $1",
                   {visit}),
            "52");
}

}  // namespace
