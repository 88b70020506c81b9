// The reference data under /api/v1/master over real HTTP against the whole
// server and PostgreSQL with the seeded reference tables.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "area/master/repository.hpp"
#include "frame/db/postgres.hpp"
#include "platform/context.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/uuid.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::HttpResponse;
using testsupport::StaffToken;

namespace {

// The token subject and the two health centres. Staff tokens here carry kUser, and kCentre
// wherever a centre is given; kOtherCentre owns the rows that must stay out of the doctors and
// roles lists.
constexpr const char* kCentre = "0c0c0c0c-0000-4000-8000-00000000000c";
constexpr const char* kOtherCentre = "0d0d0d0d-0000-4000-8000-00000000000d";
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";

// Uses the parse overload that reports through an error code, so a body that is not JSON records a
// failure with its text and does not throw. The value is then null, which the callers below treat
// as not an object.
boost::json::value Parse(const HttpResponse& res) {
  boost::json::error_code ec;
  auto v = boost::json::parse(res.body, ec);
  if (ec) ADD_FAILURE() << "not JSON: " << res.body;
  return v;
}

// A body that is not an object, a missing key and a value that is not a string all give empty
// text, so a comparison with the expected message fails instead of throwing.
std::string Message(const HttpResponse& res) {
  auto v = Parse(res);
  if (!v.is_object()) return {};
  const auto* m = v.as_object().if_contains("message");
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// The value under "data" (null when the key is missing, which the
// assertions tell apart through HasData).
boost::json::value DataOf(const HttpResponse& res) {
  auto v = Parse(res);
  if (!v.is_object()) return nullptr;
  const auto* d = v.as_object().if_contains("data");
  // The pointer leads into the local v, so the value is copied out before v is destroyed.
  return d ? *d : boost::json::value(nullptr);
}

// Needed beside DataOf because that returns null both for "data":null and for no "data" key at
// all.
bool HasData(const HttpResponse& res) {
  auto v = Parse(res);
  return v.is_object() && v.as_object().contains("data");
}

// Returns a reference into the argument, so the value must outlive its use. Tests either keep the
// result of DataOf in a variable, use the array within the same statement, or copy it with auto,
// as in auto rows = Arr(DataOf(...)).
const boost::json::array& Arr(const boost::json::value& v) {
  // Static, so that the reference handed back after a failed check is still valid in the caller,
  // which then simply sees no rows.
  static const boost::json::array empty;
  if (!v.is_array()) {
    ADD_FAILURE() << "not an array: " << boost::json::serialize(v);
    return empty;
  }
  return v.as_array();
}

// The row must be an object. A missing key, a null and a value that is not a string all read as
// empty text, so a check that has to tell those apart uses contains or at on the object instead.
std::string S(const boost::json::value& row, const char* key) {
  const auto* v = row.as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Gives one entry for each row, with empty text where the key is missing, so the size of the
// result is also the number of rows. It takes a whole value, and an array passed in, as the
// laboratory test does, is converted to one first.
std::vector<std::string> Column(const boost::json::value& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& row : Arr(list)) out.push_back(S(row, key));
  return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The server and the three tokens are static and set up once for the suite. Nothing in this class
// undoes what a test writes, so a test that inserts or changes rows picks codes and names that the
// other tests do not count on, or puts the table back itself.
class MasterTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() {
    StartServer();
    // An empty permission list with a centre: enough for the lookups, and refused by the imports.
    reader = StaffToken(srv->Config(), std::vector<std::string>{}, kUser, kCentre);
    // The code lists every centre shares: only the super administrator.
    writer = StaffToken(srv->Config(), std::vector<std::string>{"*"}, kUser, kCentre);
    // Holds a real write permission, but not "*", to show that the imports refuse more than just
    // tokens without permissions.
    centre_writer = StaffToken(srv->Config(), std::vector<std::string>{"master:write"}, kUser, kCentre);
    Exec("INSERT INTO puskesmas (id, code, name, type) VALUES ($1, 'PMASTER1', 'Puskesmas Uji', 'non_rawat_inap')",
         kCentre);
    Exec("INSERT INTO puskesmas (id, code, name, type) VALUES ($1, 'PMASTER2', 'Puskesmas Lain', 'rawat_inap')",
         kOtherCentre);
  }

  // Binds the arguments to $1, $2 and so on in order. ASSERT_TRUE needs a function returning void
  // and leaves only this helper, so after a failed statement the calling test carries on with the
  // failure recorded.
  template <class... A>
  static void Exec(const std::string& sql, const A&... args) {
    auto done = srv->DB()->Pool->Exec(*platform::Context::Background(), sql, args...);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Text();
  }

  // The default token is read at each call, after SetUpTestSuite has filled it. Reads go out with
  // the token that has the least rights, so a lookup that began to ask for a permission would fail
  // throughout the suite.
  static HttpResponse Get(const std::string& path, const std::string& token = reader) {
    return srv->Get(path, {Bearer(token)});
  }
  // Posts as the super administrator unless told otherwise. It adds a token to each request, so a
  // call without one has to go to srv directly.
  static HttpResponse Post(const std::string& path, const std::string& body, const std::string& token = writer) {
    return srv->Post(path, body, {Bearer(token)});
  }

  static std::string reader;
  static std::string writer;
  static std::string centre_writer;
};
std::string MasterTest::reader;
std::string MasterTest::writer;
std::string MasterTest::centre_writer;

TEST_F(MasterTest, RequiredParameters) {
  struct Case {
    const char* path;
    const char* message;
  };
  // Each endpoint must treat a parameter that is present but empty like one that is absent, so
  // both forms appear here with the same message.
  const Case cases[] = {
      {"/api/v1/master/regencies", "province_code is required"},
      {"/api/v1/master/regencies?province_code=", "province_code is required"},
      {"/api/v1/master/districts", "regency_code is required"},
      {"/api/v1/master/villages", "district_code or search is required"},
      {"/api/v1/master/villages?district_code=&search=", "district_code or search is required"},
      {"/api/v1/master/icd10", "search is required"},
      {"/api/v1/master/icd9cm", "search is required"},
      {"/api/v1/master/medicines?search=", "search is required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = Get(tc.path);
    EXPECT_EQ(res.status, 400);
    // Compares the whole body, which fixes the order of the keys, the absence of a data key and
    // the closing newline as well as the message.
    EXPECT_EQ(res.body, std::string("{\"success\":false,\"message\":\"") + tc.message + "\"}\n");
  }
  // The laboratory-test search has no required term.
  EXPECT_EQ(Get("/api/v1/master/lab-tests").status, 200);
}

TEST_F(MasterTest, RegenciesOfJawaBarat) {
  auto res = Get("/api/v1/master/regencies?province_code=32");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Message(res), "Regencies retrieved");
  auto data = DataOf(res);
  // One comparison with this list checks the count, the spelling and the order. A name that is the
  // beginning of another comes first, so "Kabupaten Bandung" stands before "Kabupaten Bandung
  // Barat", and every Kabupaten stands before the first Kota.
  const std::vector<std::string> expected = {
      "Kabupaten Bandung",
      "Kabupaten Bandung Barat",
      "Kabupaten Bekasi",
      "Kabupaten Bogor",
      "Kabupaten Ciamis",
      "Kabupaten Cianjur",
      "Kabupaten Cirebon",
      "Kabupaten Garut",
      "Kabupaten Indramayu",
      "Kabupaten Karawang",
      "Kabupaten Kuningan",
      "Kabupaten Majalengka",
      "Kabupaten Pangandaran",
      "Kabupaten Purwakarta",
      "Kabupaten Subang",
      "Kabupaten Sukabumi",
      "Kabupaten Sumedang",
      "Kabupaten Tasikmalaya",
      "Kota Bandung",
      "Kota Banjar",
      "Kota Bekasi",
      "Kota Bogor",
      "Kota Cimahi",
      "Kota Cirebon",
      "Kota Depok",
      "Kota Sukabumi",
      "Kota Tasikmalaya",
  };
  // All 27, ordered by name.
  EXPECT_EQ(Column(data, "name"), expected);
  for (const auto& row : Arr(data)) {
    SCOPED_TRACE(S(row, "name"));
    EXPECT_EQ(S(row, "province_code"), "32");
    // A regency code begins with the code of its province: "3273" gives "32". A missing code reads
    // as empty text, for which substr(0, 2) is still valid, so the check fails without throwing.
    EXPECT_EQ(S(row, "code").substr(0, 2), "32");
    // The type must agree with the first word of the name: "Kota Bandung" expects "Kota",
    // "Kabupaten Bandung" expects "Kabupaten".
    EXPECT_EQ(S(row, "type"), S(row, "name").starts_with("Kota ") ? "Kota" : "Kabupaten");
    EXPECT_FALSE(S(row, "created_at").empty());
  }
  // Each call of Arr returns a reference to the same array inside data, so the iterators belong
  // together and stay valid as long as data lives. The assertion below must come before the
  // iterator is dereferenced.
  auto bandung =
      std::find_if(Arr(data).begin(), Arr(data).end(), [](const auto& r) { return S(r, "name") == "Kota Bandung"; });
  ASSERT_NE(bandung, Arr(data).end());
  EXPECT_EQ(S(*bandung, "code"), "3273");
}

TEST_F(MasterTest, RegionLevels) {
  auto provinces = Get("/api/v1/master/provinces");
  ASSERT_EQ(provinces.status, 200);
  EXPECT_EQ(Message(provinces), "Provinces retrieved");
  auto names = Column(DataOf(provinces), "name");
  EXPECT_EQ(names.size(), 38u);
  // The comparison is by bytes, so the server's order by name has to agree with plain string order
  // for these names.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(Contains(names, "Jawa Barat"));

  auto districts = Get("/api/v1/master/districts?regency_code=3273");
  ASSERT_EQ(districts.status, 200);
  EXPECT_EQ(Message(districts), "Districts retrieved");
  auto district_rows = DataOf(districts);
  auto dnames = Column(district_rows, "name");
  EXPECT_EQ(dnames.size(), 30u);  // the districts of Kota Bandung
  EXPECT_TRUE(std::is_sorted(dnames.begin(), dnames.end()));
  EXPECT_TRUE(Contains(dnames, "Coblong"));

  // The villages of a district: all of them by name; a search term beside it is ignored.
  std::string coblong;
  for (const auto& row : Arr(district_rows))
    if (S(row, "name") == "Coblong") coblong = S(row, "code");
  // Stops here when the district was not found: an empty district_code counts as not given, and
  // the request below would then run on its search term alone.
  ASSERT_FALSE(coblong.empty());
  // The term matches no village, so the six rows below can only come from the district code.
  auto villages = Get("/api/v1/master/villages?district_code=" + coblong + "&search=zzzz-no-match");
  ASSERT_EQ(villages.status, 200);
  EXPECT_EQ(Message(villages), "Villages retrieved");
  auto vnames = Column(DataOf(villages), "name");
  EXPECT_EQ(vnames.size(), 6u);
  EXPECT_TRUE(Contains(vnames, "Dago"));
  EXPECT_TRUE(std::is_sorted(vnames.begin(), vnames.end()));
  // Postal codes are not in the data set: the key is left out.
  EXPECT_FALSE(Arr(DataOf(villages))[0].as_object().contains("postal_code"));

  // The village search: by part of the name in any letter case, at most 50, by name.
  auto search = Get("/api/v1/master/villages?search=DAGO");
  ASSERT_EQ(search.status, 200);
  auto snames = Column(DataOf(search), "name");
  EXPECT_FALSE(snames.empty());
  EXPECT_LE(snames.size(), 50u);
  EXPECT_TRUE(std::is_sorted(snames.begin(), snames.end()));
  for (const auto& n : snames) {
    // Works on a copy, so that the failure message shows the name as the server sent it.
    std::string lower = n;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_NE(lower.find("dago"), std::string::npos) << n;
  }
  // The term is two bytes, the shortest that is searched, and common enough to reach the limit:
  // exactly 50 rows show the cap at work, where the search above only shows that it is not
  // exceeded.
  auto many = Get("/api/v1/master/villages?search=an");
  EXPECT_EQ(Arr(DataOf(many)).size(), 50u);
}

// Rows a read found are written as they came, so none at all is null; a
// term under the minimum of 2 bytes gives [] without a query.
TEST_F(MasterTest, EmptyListForms) {
  struct Case {
    const char* path;
    const char* data;  // the JSON text of "data"
  };
  const Case cases[] = {
      {"/api/v1/master/regencies?province_code=99", "null"},
      {"/api/v1/master/districts?regency_code=0000", "null"},
      {"/api/v1/master/villages?district_code=000000", "null"},
      {"/api/v1/master/villages?search=a", "[]"},
      {"/api/v1/master/icd10?search=J", "[]"},
      {"/api/v1/master/icd10?search=%25", "[]"},  // one percent sign: under the minimum
      {"/api/v1/master/icd9cm?search=2", "[]"},
      {"/api/v1/master/medicines?search=p", "[]"},
      // Two bytes of UTF-8 (one character) pass the minimum: the query runs and finds nothing.
      {"/api/v1/master/icd10?search=%C3%A9", "null"},
      {"/api/v1/master/icd9cm?search=%C3%A9", "null"},
      {"/api/v1/master/medicines?search=%C3%A9", "null"},
      {"/api/v1/master/villages?search=%C3%A6", "null"},
      {"/api/v1/master/icd10?search=qx", "null"},
      {"/api/v1/master/lab-tests?search=qx", "null"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = Get(tc.path);
    ASSERT_EQ(res.status, 200) << res.body;
    // Has to come before the comparison, because without a data key DataOf also gives null and the
    // cases that expect "null" would pass.
    ASSERT_TRUE(HasData(res));
    // Serializing gives compact text, which keeps null and an empty array apart; reading rows
    // through Arr would accept only the array.
    EXPECT_EQ(boost::json::serialize(DataOf(res)), tc.data);
  }
}

TEST_F(MasterTest, ICD10Search) {
  // By the Indonesian name, in any letter case.
  auto demam = Get("/api/v1/master/icd10?search=DEMAM%20BERDARAH");
  ASSERT_EQ(demam.status, 200);
  EXPECT_EQ(Message(demam), "ICD-10 codes retrieved");
  EXPECT_EQ(Column(DataOf(demam), "code"), std::vector<std::string>{"A91"});
  // By part of the code, in another letter case.
  auto codes = Column(DataOf(Get("/api/v1/master/icd10?search=j06")), "code");
  // The category and its subdivision both contain the term, and the shorter code sorts first.
  EXPECT_EQ(codes, (std::vector<std::string>{"J06", "J06.9"}));
  // By the English name.
  auto typhoid = Column(DataOf(Get("/api/v1/master/icd10?search=typhoid%20fever")), "code");
  EXPECT_TRUE(Contains(typhoid, "A01.0"));

  // A term of two percent signs matches every row: the first 50 active codes by code.
  auto all = Column(DataOf(Get("/api/v1/master/icd10?search=%25%25")), "code");
  // Stops the test on an empty list, since front below needs an element. The decoded term is two
  // bytes long and so passes the minimum that the single percent sign in EmptyListForms does not.
  ASSERT_EQ(all.size(), 50u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.front(), "A00");

  // The record as stored: optional columns that are null are left out.
  auto rows = Arr(DataOf(Get("/api/v1/master/icd10?search=J06.9")));
  ASSERT_EQ(rows.size(), 1u);
  const auto& j069 = rows[0].as_object();
  EXPECT_EQ(S(rows[0], "parent_code"), "J06");
  EXPECT_EQ(S(rows[0], "name"), "Acute upper respiratory infection, unspecified");
  // The parser stores a whole number that fits as int64, so this also shows that the id is written
  // as a number and not as text.
  EXPECT_TRUE(j069.at("block_id").is_int64());
  EXPECT_TRUE(j069.at("is_billable").as_bool());
  EXPECT_TRUE(j069.at("is_active").as_bool());
  EXPECT_FALSE(j069.contains("description"));
  EXPECT_FALSE(j069.at("created_at").as_string().empty());
  // A category with subdivisions is not billable.
  auto cat = DataOf(Get("/api/v1/master/icd10/J06"));
  ASSERT_TRUE(cat.is_object());
  EXPECT_FALSE(cat.as_object().at("is_billable").as_bool());
  EXPECT_FALSE(cat.as_object().contains("parent_code"));
}

TEST_F(MasterTest, ICD10LookupAndInactiveCodes) {
  Exec("INSERT INTO icd10_codes (code, name, is_active) VALUES ('Z99.8', 'Inactive test code', false)");
  // An inactive code is still looked up, but never searched.
  auto inactive = Get("/api/v1/master/icd10/Z99.8");
  ASSERT_EQ(inactive.status, 200) << inactive.body;
  EXPECT_EQ(Message(inactive), "ICD-10 code retrieved");
  EXPECT_FALSE(DataOf(inactive).as_object().at("is_active").as_bool());
  // The term matches the name of the row inserted above, so the null list comes from the filter on
  // active codes and not from a term that finds nothing.
  EXPECT_EQ(boost::json::serialize(DataOf(Get("/api/v1/master/icd10?search=Inactive%20test"))), "null");

  auto found = Get("/api/v1/master/icd10/A09.9");
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(S(DataOf(found), "name_id"), "Diare dan gastroenteritis, penyebab tidak spesifik");

  // Exact and case-sensitive; absent codes are 404.
  for (const char* path : {"/api/v1/master/icd10/a09.9", "/api/v1/master/icd10/Q99.999"}) {
    // The first path is an existing code in lower case: the search ignores letter case, the lookup
    // must not.
    SCOPED_TRACE(path);
    auto res = Get(path);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(Message(res), "ICD-10 code not found");
  }
}

// A failing read is not answered as absence.
TEST_F(MasterTest, ICD10LookupDatabaseFailureIs500) {
  // Renaming the table makes each query on it fail while its rows stay untouched. Both requests
  // are sent before the name is restored and the checks come only afterwards, so a failed check
  // cannot leave the table renamed for later tests.
  Exec("ALTER TABLE icd10_codes RENAME TO icd10_codes_away");
  auto res = Get("/api/v1/master/icd10/A09.9");
  auto search = Get("/api/v1/master/icd10?search=diare");
  Exec("ALTER TABLE icd10_codes_away RENAME TO icd10_codes");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Message(res), "Internal server error");
  EXPECT_EQ(search.status, 500);
  EXPECT_EQ(Message(search), "Internal server error");
  // Confirms that the table is back under its own name and that the server recovers from the
  // failed queries.
  EXPECT_EQ(Get("/api/v1/master/icd10/A09.9").status, 200);
}

TEST_F(MasterTest, ICD9CMSearch) {
  auto res = Get("/api/v1/master/icd9cm?search=pencabutan%20gigi");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Message(res), "ICD-9-CM codes retrieved");
  auto codes = Column(DataOf(res), "code");
  EXPECT_TRUE(Contains(codes, "23.01"));
  EXPECT_TRUE(Contains(codes, "23.09"));
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  auto circ = Arr(DataOf(Get("/api/v1/master/icd9cm?search=CIRCUMCISION")));
  // The term is in capitals and the English name is not, so the single hit also shows that letter
  // case is ignored. The assertion guards the index below.
  ASSERT_EQ(circ.size(), 1u);
  EXPECT_EQ(S(circ[0], "code"), "64.0");
  EXPECT_TRUE(circ[0].as_object().at("chapter_id").is_int64());
}

TEST_F(MasterTest, LaboratoryReferences) {
  auto cats = Get("/api/v1/master/lab-categories");
  ASSERT_EQ(cats.status, 200);
  EXPECT_EQ(Message(cats), "Lab categories retrieved");
  EXPECT_EQ(Column(DataOf(cats), "code"),
            (std::vector<std::string>{"HEM", "KIM", "URN", "IMS", "MIK", "PAR"}));  // by sort order

  // Without a term: every active test, by sort order.
  Exec("UPDATE lab_tests SET is_active = false WHERE code = 'CT'");
  auto all = Get("/api/v1/master/lab-tests");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(Message(all), "Lab tests retrieved");
  auto codes = Column(DataOf(all), "code");
  // The count is taken with CT switched off by the update above; adding or removing an active test
  // in the seed data changes it.
  EXPECT_EQ(codes.size(), 49u);
  EXPECT_EQ(codes.front(), "HB");
  EXPECT_FALSE(Contains(codes, "CT"));

  auto gula = Arr(DataOf(Get("/api/v1/master/lab-tests?search=gula%20darah")));
  // By code the order would be GD2PP, GDP, GDS. The reverse is expected here because the search
  // keeps the sort order column, like the full list.
  EXPECT_EQ(Column(gula, "code"), (std::vector<std::string>{"GDS", "GDP", "GD2PP"}));
  const auto& gds = gula[0].as_object();
  // to_number accepts the limit whether it is written as 70 or as 70.0, while as_double would
  // reject a whole number.
  EXPECT_EQ(gds.at("reference_min").to_number<double>(), 70.0);
  EXPECT_EQ(S(gula[0], "unit"), "mg/dL");
  EXPECT_EQ(S(gula[0], "result_type"), "numeric");
  EXPECT_FALSE(gds.contains("result_options"));  // null: left out
  EXPECT_TRUE(gds.at("category_id").is_string());

  auto abo = Arr(DataOf(Get("/api/v1/master/lab-tests?search=ABORH")));
  ASSERT_EQ(abo.size(), 1u);
  // The options must arrive as a JSON array inside the record, not as a string that contains JSON,
  // or as_array would fail.
  EXPECT_EQ(abo[0].as_object().at("result_options").as_array().size(), 8u);
}

TEST_F(MasterTest, MedicineReferences) {
  struct ListCase {
    const char* path;
    const char* message;
    const char* key;  // the column the list is ordered by
    size_t count;
  };
  // These lists take no parameters. The counts are those of the seeded rows and change with the
  // seed data, and the key names the column that is both counted and checked for order.
  const ListCase lists[] = {
      {"/api/v1/master/medicine-forms", "Medicine forms retrieved", "name", 19},
      {"/api/v1/master/medicine-units", "Medicine units retrieved", "name", 10},
      {"/api/v1/master/medicine-frequencies", "Medicine frequencies retrieved", "code", 11},
  };
  for (const auto& tc : lists) {
    SCOPED_TRACE(tc.path);
    auto res = Get(tc.path);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(Message(res), tc.message);
    auto col = Column(DataOf(res), tc.key);
    EXPECT_EQ(col.size(), tc.count);
    EXPECT_TRUE(std::is_sorted(col.begin(), col.end()));
  }
  auto cats = Get("/api/v1/master/medicine-categories");
  EXPECT_EQ(Message(cats), "Medicine categories retrieved");
  EXPECT_EQ(Column(DataOf(cats), "code").front(), "ANALG");  // sort order 1

  auto amlo = Get("/api/v1/master/medicines?search=AMLO");
  ASSERT_EQ(amlo.status, 200);
  EXPECT_EQ(Message(amlo), "Medicines retrieved");
  // Names are ordered as text, not by strength: "10 mg" comes before "5 mg" because the character
  // 1 sorts before 5.
  EXPECT_EQ(Column(DataOf(amlo), "name"),
            (std::vector<std::string>{"Amlodipin 10 mg tablet", "Amlodipin 5 mg tablet"}));
  // By the generic name.
  auto cotri = Column(DataOf(Get("/api/v1/master/medicines?search=trimetoprim")), "name");
  EXPECT_EQ(cotri.size(), 2u);
  // Flags as stored.
  auto diazepam = Arr(DataOf(Get("/api/v1/master/medicines?search=Diazepam%202%20mg")));
  // The strength is part of the term so that exactly one row is left, and the flags below are read
  // from that row.
  ASSERT_EQ(diazepam.size(), 1u);
  EXPECT_TRUE(diazepam[0].as_object().at("is_psikotropika").as_bool());
  EXPECT_TRUE(diazepam[0].as_object().at("is_obat_keras").as_bool());
  EXPECT_FALSE(diazepam[0].as_object().at("is_narkotika").as_bool());
  // An inactive reference is never searched.
  EXPECT_EQ(boost::json::serialize(DataOf(Get("/api/v1/master/medicines?search=ranitidin"))), "null");
}

TEST_F(MasterTest, ImportBodies) {
  struct Case {
    const char* body;
    long status;
    const char* response;
  };
  const char* ok10 = "{\"success\":true,\"message\":\"ICD-10 imported successfully\"}\n";
  const char* bad = "{\"success\":false,\"message\":\"Invalid request body\"}\n";
  // Missing or empty items is a valid import of nothing, and unknown keys are ignored. The root
  // must be an object, so [] is refused although it is valid JSON, and a code must be a string, so
  // the number 12 is refused as a bad body before anything is stored.
  const Case cases[] = {
      {"{}", 200, ok10},
      {"{\"items\":[]}", 200, ok10},
      {"{\"items\":[],\"unknown\":1}", 200, ok10},
      {"", 400, bad},
      {"not json", 400, bad},
      {"[]", 400, bad},
      {"{\"items\":[{\"code\":12,\"name\":\"x\"}]}", 400, bad},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto res = Post("/api/v1/master/icd10/import", tc.body);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.response);
  }
  auto res = Post("/api/v1/master/icd9cm/import", "{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"success\":true,\"message\":\"ICD-9-CM imported successfully\"}\n");

  // The imports need "*"; the lookups need no code at all. "master:write",
  // the centre's own reference data, does not reach the shared code lists.
  EXPECT_EQ(Post("/api/v1/master/icd10/import", "{}", reader).status, 403);
  EXPECT_EQ(Post("/api/v1/master/icd9cm/import", "{}", reader).status, 403);
  const std::string insufficient = "{\"success\":false,\"message\":\"Insufficient permissions\"}\n";
  // A well-formed body with a real item, so that a permission check made too late would leave a
  // visible change. The same text serves both imports.
  const std::string a09 = R"({"items":[{"code":"A09","name":"replaced"}]})";
  EXPECT_EQ(Post("/api/v1/master/icd10/import", a09, centre_writer).body, insufficient);
  EXPECT_EQ(Post("/api/v1/master/icd9cm/import", a09, centre_writer).body, insufficient);
  // Had the refused import been carried out, the lookup would return the name "replaced".
  // Searching the raw body for it covers any field.
  auto a09_now = Get("/api/v1/master/icd10/A09");
  EXPECT_EQ(a09_now.body.find("replaced"), std::string::npos) << a09_now.body;
  // Goes past the Post helper, which adds a token to each request: no token at all is 401, a token
  // without the permission is 403.
  EXPECT_EQ(srv->Post("/api/v1/master/icd10/import", "{}").status, 401);
}

TEST_F(MasterTest, ImportICD10) {
  // A repeated code stores the later values; a new code is active and billable.
  auto res = Post("/api/v1/master/icd10/import",
                  R"({"items":[{"code":"X01.1","name":"first","name_id":"pertama","description":"d1"},)"
                  R"({"code":"X01.2","name":"other"},)"
                  R"({"code":"X01.1","name":"second","name_id":"kedua"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  // Makes an own copy of the object, because the value returned by DataOf ends with the statement.
  auto x011 = DataOf(Get("/api/v1/master/icd10/X01.1")).as_object();
  EXPECT_EQ(x011.at("name").as_string(), "second");
  // at throws when the key is missing, so these lines prove that the key is there, and for
  // description that it holds empty text and not null. S would give empty text for both.
  EXPECT_EQ(x011.at("name_id").as_string(), "kedua");
  EXPECT_EQ(x011.at("description").as_string(), "");  // set, to empty text
  EXPECT_TRUE(x011.at("is_active").as_bool());
  EXPECT_TRUE(x011.at("is_billable").as_bool());
  EXPECT_FALSE(x011.contains("block_id"));
  EXPECT_EQ(DataOf(Get("/api/v1/master/icd10/X01.2")).as_object().at("name_id").as_string(), "");

  // An existing code: name_id becomes empty text, is_billable and block_id
  // are kept, and the code is active again.
  Exec("UPDATE icd10_codes SET is_active = false, is_billable = false WHERE code = 'J00'");
  // The update above sets both flags to false, so the two checks below mean opposite things:
  // is_active has become true because the import writes it, and is_billable is still false because
  // the import leaves it alone.
  res = Post("/api/v1/master/icd10/import", R"({"items":[{"code":"J00","name":"Common cold"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j00 = DataOf(Get("/api/v1/master/icd10/J00")).as_object();
  EXPECT_EQ(j00.at("name").as_string(), "Common cold");
  EXPECT_EQ(j00.at("name_id").as_string(), "");
  EXPECT_TRUE(j00.at("is_active").as_bool());
  EXPECT_FALSE(j00.at("is_billable").as_bool());
  EXPECT_TRUE(j00.at("block_id").is_int64());

  // One bad item stores nothing: the second code is longer than the column.
  res = Post("/api/v1/master/icd10/import",
             R"({"items":[{"code":"X02.1","name":"a"},{"code":"X02.2-TOO-LONG","name":"b"},)"
             R"({"code":"X02.3","name":"c"},{"code":"J00","name":"changed"}]})");
  // An overlong code passes the body check and fails only in the database, hence 500 and not 400.
  // The checks below cover a new item before the bad one, a new item after it, and a change to an
  // existing row: J00 must still have the name from the import above.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Message(res), "Internal server error");
  EXPECT_EQ(Get("/api/v1/master/icd10/X02.1").status, 404);
  EXPECT_EQ(Get("/api/v1/master/icd10/X02.3").status, 404);
  EXPECT_EQ(DataOf(Get("/api/v1/master/icd10/J00")).as_object().at("name").as_string(), "Common cold");

  // Imported codes are found by the search.
  EXPECT_EQ(Column(DataOf(Get("/api/v1/master/icd10?search=KEDUA")), "code"), std::vector<std::string>{"X01.1"});
}

TEST_F(MasterTest, ImportICD9CM) {
  // Switched off first, because importing a code that is already active would show nothing about
  // reactivation.
  Exec("UPDATE icd9cm_codes SET is_active = false WHERE code = '64.0'");
  auto res = Post("/api/v1/master/icd9cm/import",
                  R"({"items":[{"code":"99.99","name":"first","name_id":"pertama"},)"
                  R"({"code":"64.0","name":"Circumcision"},)"
                  R"({"code":"99.99","name":"second procedure","name_id":"prosedur kedua"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto found = Arr(DataOf(Get("/api/v1/master/icd9cm?search=99.99")));
  // The code was sent twice in one request and must end up as one row, with the values of the
  // later item.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(S(found[0], "name"), "second procedure");
  EXPECT_EQ(S(found[0], "name_id"), "prosedur kedua");
  // Reactivated, with an empty Indonesian name and its chapter kept.
  auto circ = Arr(DataOf(Get("/api/v1/master/icd9cm?search=circumcision")));
  ASSERT_EQ(circ.size(), 1u);
  EXPECT_EQ(S(circ[0], "name_id"), "");
  EXPECT_TRUE(circ[0].as_object().at("chapter_id").is_int64());

  res = Post("/api/v1/master/icd9cm/import",
             R"({"items":[{"code":"98.98","name":"a"},{"code":"98.97-TOO-LONG","name":"b"}]})");
  // The first item is valid on its own, and the search below must not find it: as with ICD-10, a
  // failing item takes the whole import with it.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Message(res), "Internal server error");
  EXPECT_EQ(boost::json::serialize(DataOf(Get("/api/v1/master/icd9cm?search=98.98"))), "null");
}

TEST_F(MasterTest, DoctorsAndRoles) {
  // A token without a health centre.
  std::string no_centre = StaffToken(srv->Config(), std::vector<std::string>{"*"}, kUser, "");
  // The token holds "*", so the refusal comes from the empty centre and not from a missing
  // permission.
  for (const char* path : {"/api/v1/master/doctors", "/api/v1/master/roles"}) {
    SCOPED_TRACE(path);
    auto res = Get(path, no_centre);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Unauthorized\"}\n");
  }

  // A centre without doctors: an empty array.
  auto none = Get("/api/v1/master/doctors");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(Message(none), "Doctors retrieved");
  // Must be read before the inserts below. An empty result is [] here, unlike the region lists and
  // code searches, which answer null when a query finds no rows.
  EXPECT_EQ(boost::json::serialize(DataOf(none)), "[]");

  // The test inserts no roles with these ids, so it relies on the seeded ones; the doctors list
  // depends on the first being the doctor role.
  const char* doctor_role = "00000000-0000-4000-9000-000000000003";
  const char* nurse_role = "00000000-0000-4000-9000-000000000004";
  struct Person {
    const char* id;
    const char* centre;
    const char* name;
    const char* role;
    bool deleted;
  };
  // Two people belong in the list, and each of the others fails for one reason only: the role, the
  // deletion mark or the centre. dr. Sari is inserted before dr. Andi, so the expected order can
  // only come from sorting by name.
  const Person people[] = {
      {"a1000000-0000-4000-8000-000000000001", kCentre, "dr. Sari", doctor_role, false},
      {"a1000000-0000-4000-8000-000000000002", kCentre, "dr. Andi", doctor_role, false},
      {"a1000000-0000-4000-8000-000000000003", kCentre, "Ns. Budi", nurse_role, false},
      {"a1000000-0000-4000-8000-000000000004", kCentre, "dr. Deleted", doctor_role, true},
      {"a1000000-0000-4000-8000-000000000005", kOtherCentre, "dr. Elsewhere", doctor_role, false},
  };
  for (const auto& p : people) {
    std::string username = std::string("user-") + p.id;
    // The CASE has no ELSE, so deleted_at is the current time when the flag is true and null when
    // it is false. User name and email are built from the id, which keeps them distinct for each
    // person.
    Exec(
        "INSERT INTO users (id, puskesmas_id, username, email, password_hash, full_name, deleted_at) "
        "VALUES ($1, $2, $3, $4, 'x', $5, CASE WHEN $6::boolean THEN NOW() END)",
        p.id, p.centre, username, username + "@example.test", p.name, p.deleted);
    Exec("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", p.id, p.role);
  }
  auto doctors = Get("/api/v1/master/doctors");
  ASSERT_EQ(doctors.status, 200) << doctors.body;
  EXPECT_EQ(Column(DataOf(doctors), "full_name"), (std::vector<std::string>{"dr. Andi", "dr. Sari"}));
  // Each person was stored with a password hash, and the key must not appear in the answer at all.
  EXPECT_FALSE(Arr(DataOf(doctors))[0].as_object().contains("password_hash"));

  // One extra role for each centre. The seeded roles may be in the answer too, so the checks below
  // look for these two codes and do not compare the whole list.
  Exec("INSERT INTO roles (puskesmas_id, code, name) VALUES ($1, 'ahli_gizi', 'Ahli Gizi')", kCentre);
  Exec("INSERT INTO roles (puskesmas_id, code, name) VALUES ($1, 'other_centre_role', 'Lain')", kOtherCentre);
  auto roles = Get("/api/v1/master/roles");
  ASSERT_EQ(roles.status, 200) << roles.body;
  EXPECT_EQ(Message(roles), "Roles retrieved");
  auto codes = Column(DataOf(roles), "code");
  EXPECT_TRUE(Contains(codes, "ahli_gizi"));
  EXPECT_FALSE(Contains(codes, "other_centre_role"));
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
}

// The contract the pharmacy relies on: any stored reference, active or not;
// nothing for an unknown id; an error (not absence) when the read fails.
TEST_F(MasterTest, GetMedicineReferenceByID) {
  // Calls the repository directly on the server's own connection pool, so the result and its error
  // text are seen before any HTTP answer is formed from them.
  area::master::MasterRepository repo(srv->DB()->Pool);
  auto ctx_owner = platform::Context::Background();
  // Only a reference: ctx_owner has to stay in scope for as long as ctx is used.
  const auto& ctx = *ctx_owner;
  auto id = srv->DB()->Pool->QueryRow(ctx, "SELECT id FROM medicine_references WHERE code = 'OBT0105'");
  // Two steps: first that the query succeeded, then that it found a row. Only after both may the
  // row be read.
  ASSERT_TRUE(id && *id);
  auto uuid = platform::Uuid::Parse((**id).Get<std::string>(0));
  ASSERT_TRUE(uuid);

  // The result has two layers: the outer one tells a failed read from a completed one, the inner
  // one tells whether there is a row. This is the medicine that the search for ranitidin leaves
  // out.
  auto inactive = repo.GetMedicineReferenceByID(ctx, *uuid);
  ASSERT_TRUE(inactive.has_value()) << inactive.error().Text();
  ASSERT_TRUE(inactive->has_value());
  EXPECT_EQ((*inactive)->name, "Ranitidin 150 mg tablet");
  EXPECT_FALSE((*inactive)->is_active);
  EXPECT_TRUE((*inactive)->category_id->has_value());

  // A well-formed id without a row: the outer layer holds a value, since the read itself
  // succeeded, and the inner one is empty.
  auto missing = repo.GetMedicineReferenceByID(ctx, *platform::Uuid::Parse("99999999-9999-4999-8999-999999999999"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // The same renaming as in the ICD-10 failure test. The name is restored before the assertion,
  // because a failed ASSERT leaves the test at once.
  Exec("ALTER TABLE medicine_references RENAME TO medicine_references_away");
  auto failed = repo.GetMedicineReferenceByID(ctx, *uuid);
  Exec("ALTER TABLE medicine_references_away RENAME TO medicine_references");
  ASSERT_FALSE(failed.has_value());
  // Only the beginning is compared, since the rest of the text describes the underlying database
  // error.
  EXPECT_TRUE(failed.error().Text().starts_with("failed to get medicine: ")) << failed.error().Text();
}

}  // namespace
