// The reports of a health centre over real HTTP against the whole server and
// PostgreSQL: the JSON reports with their periods and paging, and the CSV,
// XLSX and PDF exports read back by real readers (Python's csv module,
// openpyxl, pdftotext and pdfinfo).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "area/report/export.hpp"
#include "area/report/service.hpp"
#include "platform/clock.hpp"
#include "platform/time.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

namespace json = boost::json;
using testsupport::Body;
using testsupport::DbExec;
using testsupport::DbText;

// Goes into the staff headers of every request in these tests; what a request may see turns on the
// permissions and the centre beside it, not on this id.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
// The centre whose rows most expectations list by name. A new visit, payment or lot here, above
// all in March 2024, changes lists, totals and exports in several tests at once.
constexpr const char* kCentre = "5a000000-0000-4000-8000-000000000001";
// Holds one visit and one payment inside March 2024 and one active lot, so a query that forgot its
// centre would show V-O01, PAY-O01 or BO in the other centre's results.
constexpr const char* kOther = "5a000000-0000-4000-8000-000000000002";
// Kept apart so that its thousands of visits don't disturb the small lists of the main centre.
constexpr const char* kBig = "5a000000-0000-4000-8000-000000000003";
constexpr const char* kUmum = "5a000000-0000-4000-8001-000000000001";
constexpr const char* kGigi = "5a000000-0000-4000-8001-000000000002";
constexpr const char* kOtherPoli = "5a000000-0000-4000-8001-000000000003";
constexpr const char* kBigPoli = "5a000000-0000-4000-8001-000000000004";
constexpr const char* kHuge = "5a000000-0000-4000-8000-000000000004";  // rows with amounts no request can store
constexpr const char* kHugePoli = "5a000000-0000-4000-8001-000000000005";

// 26 bytes: the visit PDF cuts it to 22 and "..."; it also looks like a formula.
const std::string kLongName = "=Rahmawati Kusumaningrum A";

// The server and the rows are made once and shared by the tests of this suite, which therefore
// only read them. The one that changes the schema puts it back before it checks anything, and the
// clock is reset after each test.
class ReportTest : public testsupport::ServerTest {
 protected:
  // Rows go in by SQL rather than through the API, so dates, deleted patients and amounts can be
  // set at will. The order follows the ids: clinics and patients first, then visits, which need
  // both, then payments, which need the visit's id.
  static void SetUpTestSuite() {
    // Must come first, since the inserts below go through srv.
    StartServer({{kCentre, "RP1", "Puskesmas Laporan"},
                 {kOther, "RP2", "Puskesmas Lain"},
                 {kBig, "RP3", "Puskesmas Besar"},
                 {kHuge, "RP4", "Puskesmas Angka Besar"}});
    // The parameters are numbered out of reading order: $1 to $3 are clinics, $4 and $5 their
    // centres, and then clinic and centre alternate. The main centre's $4 serves two clinics.
    DbExec(*srv,
           "INSERT INTO polis (id, puskesmas_id, code, name) VALUES ($1::uuid, $4::uuid, 'RU', 'Poli Umum'),"
           " ($2::uuid, $4::uuid, 'RG', 'Poli Gigi dan Mulut'), ($3::uuid, $5::uuid, 'RO', 'Poli Lain'),"
           " ($6::uuid, $7::uuid, 'RB', 'Poli Besar'), ($8::uuid, $9::uuid, 'RH', 'Poli Angka')",
           {kUmum, kGigi, kOtherPoli, kCentre, kOther, kBigPoli, kBig, kHugePoli, kHuge});
    // The comma in the name forces the CSV export to quote the field.
    std::string p1 = Patient(kCentre, "RM-1", "Budi, Santoso");
    // The leading space must survive in the JSON and in the files; a trimmed name would fail the
    // comparisons.
    std::string p2 = Patient(kCentre, "RM-2", " Siti Aminah");
    std::string p3 = Patient(kCentre, "RM-3", "Orang Terhapus");
    std::string p4 = Patient(kCentre, "RM-4", kLongName);
    // Only deleted_at is set and the row stays, so V-005 and PAY-004 can still point to it. The
    // lists and exports leave them out, while the summary counts them.
    DbExec(*srv, "UPDATE patients SET deleted_at = NOW() WHERE id = $1::uuid", {p3});
    // Shares its date with V-002, which makes the order of these two depend on the visit number
    // and not on the date.
    std::string v1 = Visit(kCentre, p1, kUmum, "V-001", "2024-03-05", "150000", "150000", "completed", "paid");
    // This half and the one in V-003 are exact in binary, so the PDF's rounding to whole numbers
    // shows a tie going to the even side: 12500.5 becomes 12500 and 12501.5 becomes 12502.
    std::string v2 = Visit(kCentre, p2, kGigi, "V-002", "2024-03-05", "12500.5", "0", "registered", "unpaid");
    std::string v3 = Visit(kCentre, p4, kUmum, "V-003", "2024-03-10", "12501.5", "5000", "completed", "partial");
    // Lies on the last day of March, so a period whose end left out its last day would lose it.
    Visit(kCentre, p1, kGigi, "V-004", "2024-03-31", "20000", "0", "registered", "unpaid");
    std::string v5 = Visit(kCentre, p3, kUmum, "V-005", "2024-03-12", "30000", "0", "completed", "unpaid");
    // The visit is before March but its payment PAY-003 is inside it, which tells a billing report
    // chosen by payment date from one chosen by visit date.
    std::string v6 = Visit(kCentre, p2, kUmum, "V-006", "2024-02-28", "10000", "10000", "completed", "paid");
    Payment(kCentre, v1, "PAY-001", "2024-03-05T10:00:00Z", "150000", "cash");
    Payment(kCentre, v3, "PAY-002", "2024-03-10T09:00:00Z", "5000", "transfer");
    // Paid late on the last day: inside a period that ends on the 31st.
    Payment(kCentre, v6, "PAY-003", "2024-03-31T15:30:00Z", "10000", "cash");
    Payment(kCentre, v5, "PAY-004", "2024-03-12T08:00:00Z", "30000", "cash");  // deleted patient
    Payment(kCentre, v2, "PAY-005", "2024-04-01T00:00:00Z", "1000", "cash");   // the next day's first instant

    // The amounts of 99999 fall in the same period as the main centre's, so a leak between centres
    // would also show in the summary's totals.
    std::string po = Patient(kOther, "RM-O", "Pasien Lain");
    std::string vo = Visit(kOther, po, kOtherPoli, "V-O01", "2024-03-10", "99999", "99999", "completed", "paid");
    Payment(kOther, vo, "PAY-O01", "2024-03-10T10:00:00Z", "99999", "cash");

    // Medicines carry no centre, so one reference can have lots in several centres, as Paracetamol
    // does below.
    std::string amox = Medicine("RPT-AMOX", "Amoxicillin", true);
    std::string para = Medicine("RPT-PARA", "Paracetamol", true);
    std::string zinc = Medicine("RPT-ZINC", "Zinc", false);
    // Stored before B1 though it expires later, so a list in order of insertion would come out
    // wrong. Its quantity sits exactly on the low stock limit.
    Stock(kCentre, amox, "B2", "2025-06-01", "10", "Tablet", true);
    Stock(kCentre, amox, "B1", "2025-01-01", "9.5", "Tablet", true);
    // The empty batch, expiry and unit are stored as NULL. The reports show "-" for batch and unit
    // and have no expiry to show.
    Stock(kCentre, amox, "", "", "3", "", true);
    Stock(kCentre, para, "B3", "2026-01-01", "100", "Strip", true);
    // Inactive lot of an active medicine; the next line is the reverse, an active lot of an
    // inactive medicine. Either flag alone must keep a lot out of the report.
    Stock(kCentre, para, "B4", "2026-02-01", "1", "Strip", false);
    Stock(kCentre, zinc, "B5", "2026-03-01", "2", "Tablet", true);
    Stock(kOther, para, "BO", "2026-01-01", "5", "Strip", true);

    // 10,001 visits on one day and 40 on another, for the cut and the page break.
    std::string pb = Patient(kBig, "RM-B", "Pasien Besar");
    // The series from 0 to 10000 has 10,001 rows, one more than an export holds. Padding to five
    // digits makes text order equal number order, so B-10000 is the row that is cut, and the
    // amount equals the number, which lets a test check a row by either.
    DbExec(*srv,
           "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, total_amount)"
           " SELECT $1::uuid, $2::uuid, $3::uuid, 'B-' || lpad(i::text, 5, '0'), DATE '2023-06-01', i"
           " FROM generate_series(0, 10000) i",
           {kBig, pb, kBigPoli});
    // Forty rows are more than one PDF page holds and far below the export limit.
    DbExec(*srv,
           "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, total_amount)"
           " SELECT $1::uuid, $2::uuid, $3::uuid, 'P-' || lpad(i::text, 3, '0'), DATE '2023-07-01', i"
           " FROM generate_series(1, 40) i",
           {kBig, pb, kBigPoli});

    // Amounts stored directly, past anything a double can sum: January 2022
    // sums two of the largest revenues and payments, February 2022 revenues
    // as negative as they come (one infinite) against the largest payments.
    std::string ph = Patient(kHuge, "RM-H", "Pasien Angka");
    // 1e308 and 1.5e308 each fit in a double, whose largest value is about 1.8e308, but their sum
    // of 2.5e308 does not. The payments of this month repeat the same pair.
    std::string h1 = Visit(kHuge, ph, kHugePoli, "H-001", "2022-01-10", "1e308", "1e308", "completed", "paid");
    std::string h2 = Visit(kHuge, ph, kHugePoli, "H-002", "2022-01-11", "1.5e308", "Infinity", "completed", "paid");
    Payment(kHuge, h1, "PAY-H01", "2022-01-10T10:00:00Z", "1e308", "cash");
    Payment(kHuge, h2, "PAY-H02", "2022-01-11T10:00:00Z", "1.5e308", "cash");
    // Together with H-004 the revenue is minus infinity, while the two payments of 1e308 on this
    // visit add up to 2e308, so both sums and their difference leave the range of a double.
    std::string h3 = Visit(kHuge, ph, kHugePoli, "H-003", "2022-02-10", "-1e308", "0", "completed", "unpaid");
    Visit(kHuge, ph, kHugePoli, "H-004", "2022-02-11", "-Infinity", "0", "completed", "unpaid");
    Payment(kHuge, h3, "PAY-H03", "2022-02-10T10:00:00Z", "1e308", "cash");
    Payment(kHuge, h3, "PAY-H04", "2022-02-11T10:00:00Z", "1e308", "cash");
    std::string huge_med = Medicine("RPT-HUGE", "Obat Angka", true);
    Stock(kHuge, huge_med, "BH1", "2030-01-01", "1e308", "Tablet", true);
    Stock(kHuge, huge_med, "BH2", "2030-02-01", "1.5e308", "Tablet", true);
  }
  static void TearDownTestSuite() {
    // Runs before the server is stopped, so no clock set by a test outlives the suite.
    platform::SetClockForTesting({});
    ServerTest::TearDownTestSuite();
  }
  // GoogleTest calls this even when an ASSERT ended the test early, so a fixed clock can't reach
  // the next test and move its default period.
  void TearDown() override { platform::SetClockForTesting({}); }

  // Gives back the id the database generated, which Visit needs to link to the patient.
  static std::string Patient(const char* centre, const std::string& mrn, const std::string& name) {
    return DbText(*srv,
                  "INSERT INTO patients (puskesmas_id, medical_record_number, full_name) VALUES ($1::uuid, $2, $3)"
                  " RETURNING id::text",
                  {centre, mrn, name});
  }
  // Numbers and dates are passed as text and cast by PostgreSQL, which is how "1e308" and
  // "-Infinity" reach the float8 columns. The paid amount and payment status are stored as given
  // and are not worked out from Payment rows.
  static std::string Visit(const char* centre, const std::string& patient, const char* poli, const std::string& number,
                           const std::string& date, const std::string& total, const std::string& paid,
                           const std::string& status, const std::string& pay_status) {
    return DbText(*srv,
                  "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, total_amount,"
                  " paid_amount, visit_status, payment_status) VALUES ($1::uuid, $2::uuid, $3::uuid, $4, $5::date,"
                  " $6::float8, $7::float8, $8, $9) RETURNING id::text",
                  {centre, patient, poli, number, date, total, paid, status, pay_status});
  }
  // The time carries its own Z, so the stored instant doesn't depend on the time zone of the
  // database session. The visit's paid amount is left as it is.
  static void Payment(const char* centre, const std::string& visit, const std::string& number, const std::string& at,
                      const std::string& amount, const std::string& method) {
    DbExec(*srv,
           "INSERT INTO payments (visit_id, puskesmas_id, payment_number, payment_date, payment_method, amount)"
           " VALUES ($1::uuid, $2::uuid, $3, $4::timestamptz, $5, $6::float8)",
           {visit, centre, number, at, method, amount});
  }
  // The flag travels as the text "true" or "false" because the parameters are strings, and is cast
  // in the statement.
  static std::string Medicine(const std::string& code, const std::string& name, bool active) {
    return DbText(*srv,
                  "INSERT INTO medicine_references (code, name, is_active) VALUES ($1, $2, $3::boolean)"
                  " RETURNING id::text",
                  {code, name, active ? "true" : "false"});
  }
  // An empty batch, expiry or unit means NULL. For the expiry, NULLIF has to act before the cast,
  // since an empty text is not a valid date.
  static void Stock(const char* centre, const std::string& medicine, const std::string& batch,
                    const std::string& expiry, const std::string& qty, const std::string& unit, bool active) {
    DbExec(*srv,
           "INSERT INTO medicine_stocks (id, puskesmas_id, medicine_reference_id, batch_number, expiry_date, quantity,"
           " unit_text, is_active) VALUES (gen_random_uuid(), $1::uuid, $2::uuid, NULLIF($3, ''),"
           " NULLIF($4, '')::date, $5::float8, NULLIF($6, ''), $7::boolean)",
           {centre, medicine, batch, expiry, qty, unit, active ? "true" : "false"});
  }

  // The centre reaches the server through the staff headers and not through the path, so a test
  // changes centre by the second argument alone. The path is what follows "/reports", query
  // included.
  static testsupport::HttpResponse Get(const std::string& path, const char* centre = kCentre,
                                       std::vector<std::string> perms = {"reports:read"}) {
    return srv->Get("/api/v1/reports" + path, testsupport::StaffHeaders(srv->Config(), perms, kUser, centre));
  }
  // A body without a list is reported as a failure and gives an empty array, so the test goes on
  // to its other checks instead of ending in an exception from at().
  static json::array DataList(const testsupport::HttpResponse& res) {
    json::object b = Body(res);
    EXPECT_TRUE(b.contains("data") && b.at("data").is_array()) << res.body;
    return b.contains("data") && b.at("data").is_array() ? b.at("data").as_array() : json::array{};
  }
  // Keeps the order of the rows, so comparing the result checks sorting and membership together.
  static std::vector<std::string> Column(const json::array& rows, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(testsupport::Str(r.as_object(), key));
    return out;
  }

  // Runs a command and gives its standard output.
  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // If the command can't be started the output is empty, and the caller's own checks on the JSON
    // or the text fail.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the command and gives its exit status, so a reader that rejects the file
    // fails the test here even if it printed something first.
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
  }
  // The counter gives a new name to each save in this process. The file belongs to the caller, and
  // both readers below remove it once their commands are done.
  static std::string Save(const std::string& body, const std::string& ext) {
    auto path = std::filesystem::temp_directory_path() /
                ("report_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 std::to_string(counter++) + "." + ext);
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before a reader opens the path. Binary mode keeps XLSX and PDF bytes unchanged.
    std::ofstream(path, std::ios::binary) << body;
    return path.string();
  }
  // The file read back by Python (csv or openpyxl).
  static json::object Read(const std::string& kind, const std::string& body) {
    // The kind does double duty as the file's extension and as the argument that tells the script
    // how to read it.
    std::string path = Save(body, kind);
    std::string out =
        Run("/usr/bin/python3 " + std::string(SOURCE_DIR) + "/tests/support/read_export.py " + kind + " " + path);
    std::filesystem::remove(path);
    boost::system::error_code ec;
    // With an error code, broken or empty output becomes a test failure that prints the output,
    // rather than a thrown exception.
    json::value v = json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
    return v.is_object() ? v.as_object() : json::object{};
  }
  // Fields stay text, so expectations see the exact writing: 20000 must appear as "20000.00", and
  // the added apostrophe before a formula is visible.
  static std::vector<std::vector<std::string>> CsvRows(const std::string& body) {
    std::vector<std::vector<std::string>> out;
    json::object o = Read("csv", body);
    if (!o.contains("rows")) return out;
    for (const auto& r : o.at("rows").as_array()) {
      std::vector<std::string> row;
      for (const auto& f : r.as_array()) row.emplace_back(f.as_string());
      out.push_back(std::move(row));
    }
    return out;
  }
  // The page count stays 0 when pdfinfo prints no "Pages:" line, which no expectation accepts.
  struct PdfText {
    std::string text;
    int pages = 0;
  };
  // The text keeps the columns side by side through -layout, and pdftotext ends a page with a form
  // feed, which lets a test split the pages.
  static PdfText ReadPdf(const std::string& body) {
    std::string path = Save(body, "pdf");
    PdfText out;
    out.text = Run("pdftotext -layout " + path + " -");
    std::string info = Run("pdfinfo " + path);
    auto at = info.find("Pages:");
    // Skips the six characters of "Pages:"; stoi then passes over the padding blanks and stops at
    // the line's end.
    if (at != std::string::npos) out.pages = std::stoi(info.substr(at + 6));
    std::filesystem::remove(path);
    return out;
  }

  // Static, so the numbering runs on across tests, each of which has its own fixture object.
  static inline int counter = 0;
};

// Has no leading "?" or "&", so it can stand first in a query or after a format. Both days belong
// to the period.
constexpr const char* kMarch = "date_from=2024-03-01&date_to=2024-03-31";

// ---------------------------------------------------------------- JSON

TEST_F(ReportTest, VisitReportListsThePeriodNewestFirstWithoutDeletedPatients) {
  auto res = Get(std::string("/visits?") + kMarch);
  ASSERT_EQ(res.status, 200) << res.body;
  json::object b = Body(res);
  EXPECT_EQ(testsupport::Str(b, "message"), "Visit report retrieved");
  json::array rows = b.at("data").as_array();
  // V-005 belongs to a deleted patient, V-006 is before the period; V-001 and
  // V-002 share a date and go by number.
  EXPECT_EQ(Column(rows, "visit_number"), (std::vector<std::string>{"V-004", "V-003", "V-001", "V-002"}));
  // V-002 comes last: it shares the oldest date with V-001 and has the higher number.
  json::object v2 = rows[3].as_object();
  // The column is a plain date, which the JSON shows as midnight UTC; the exports print the day
  // alone.
  EXPECT_EQ(testsupport::Str(v2, "visit_date"), "2024-03-05T00:00:00Z");
  EXPECT_EQ(testsupport::Str(v2, "patient_name"), " Siti Aminah");
  EXPECT_EQ(testsupport::Str(v2, "mrn"), "RM-2");
  EXPECT_EQ(testsupport::Str(v2, "poli_name"), "Poli Gigi dan Mulut");
  EXPECT_EQ(testsupport::Str(v2, "visit_status"), "registered");
  EXPECT_EQ(testsupport::Str(v2, "payment_status"), "unpaid");
  // to_number accepts integers and fractions alike. The body may hold 0 without a decimal point,
  // which parses as an integer, and as_double would throw on it.
  EXPECT_DOUBLE_EQ(v2.at("total_amount").to_number<double>(), 12500.5);
  EXPECT_DOUBLE_EQ(v2.at("paid_amount").to_number<double>(), 0);
  // Compared as text, so the names and the order of the keys count too.
  EXPECT_EQ(json::serialize(b.at("meta")), R"({"page":1,"per_page":20,"total":4,"total_pages":1})");

  // The clinic filter; a clinic id that is no UUID filters nothing.
  EXPECT_EQ(Column(DataList(Get(std::string("/visits?") + kMarch + "&poli_id=" + kUmum)), "visit_number"),
            (std::vector<std::string>{"V-003", "V-001"}));
  // All four visits come back: a malformed clinic id is neither an error nor a filter that matches
  // nothing.
  EXPECT_EQ(DataList(Get(std::string("/visits?") + kMarch + "&poli_id=abc")).size(), 4u);
  // Another centre sees only its own.
  EXPECT_EQ(Column(DataList(Get(std::string("/visits?") + kMarch, kOther)), "visit_number"),
            (std::vector<std::string>{"V-O01"}));
}

// Uses the four March visits, so the expected pages can be counted by hand. A value out of range
// is replaced or capped, and the answer stays 200.
TEST_F(ReportTest, PagingIsBoundedAndCountsPagesUpwards) {
  struct Case {
    const char* query;
    const char* meta;
    std::vector<std::string> numbers;
  };
  // Pages are rounded up: 4 rows at 3 a page give 2 pages. A size of 500 is capped at 100, so 4
  // rows fit on one page and page 2 is empty. Zero, negative and unreadable values fall back to
  // page 1 and size 20, while a page past the end keeps its number and has no rows.
  const std::vector<Case> cases = {
      {"&per_page=2&page=2", R"({"page":2,"per_page":2,"total":4,"total_pages":2})", {"V-001", "V-002"}},
      {"&per_page=3", R"({"page":1,"per_page":3,"total":4,"total_pages":2})", {"V-004", "V-003", "V-001"}},
      {"&per_page=500&page=2", R"({"page":2,"per_page":100,"total":4,"total_pages":1})", {}},
      {"&page=0&per_page=0",
       R"({"page":1,"per_page":20,"total":4,"total_pages":1})",
       {"V-004", "V-003", "V-001", "V-002"}},
      {"&page=-3&per_page=x",
       R"({"page":1,"per_page":20,"total":4,"total_pages":1})",
       {"V-004", "V-003", "V-001", "V-002"}},
      {"&page=9", R"({"page":9,"per_page":20,"total":4,"total_pages":1})", {}},
      // A '+' or a number beyond 64 bits is no number here (unlike the
      // insurer proxy's offsets).
      {"&page=%2B2&per_page=99999999999999999999",
       R"({"page":1,"per_page":20,"total":4,"total_pages":1})",
       {"V-004", "V-003", "V-001", "V-002"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Get(std::string("/visits?") + kMarch + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    json::object b = Body(res);
    // The meta shows the values in force after the corrections, not those that were sent.
    EXPECT_EQ(json::serialize(b.at("meta")), c.meta);
    EXPECT_EQ(Column(b.at("data").as_array(), "visit_number"), c.numbers);
  }
  // Nothing in the period: an empty list and no pages.
  auto none = Get("/billing?date_from=2020-01-01&date_to=2020-01-31");
  ASSERT_EQ(none.status, 200) << none.body;
  json::object b = Body(none);
  EXPECT_TRUE(b.at("data").as_array().empty());
  EXPECT_EQ(json::serialize(b.at("meta")), R"({"page":1,"per_page":20,"total":0,"total_pages":0})");
}

// The rows sit on both sides of the end: a payment on the last afternoon must be in, and one at
// the first instant of the next day must be out. An end compared as midnight of the 31st would
// lose the first, and one that included the next midnight would take in the second.
TEST_F(ReportTest, BillingReportIncludesTheWholeLastDay) {
  auto res = Get(std::string("/billing?") + kMarch);
  ASSERT_EQ(res.status, 200) << res.body;
  json::object b = Body(res);
  EXPECT_EQ(testsupport::Str(b, "message"), "Billing report retrieved");
  json::array rows = b.at("data").as_array();
  // PAY-003 at 15:30 on the 31st is in; PAY-004 (deleted patient) and
  // PAY-005 (1 April, 00:00) are out.
  EXPECT_EQ(Column(rows, "payment_number"), (std::vector<std::string>{"PAY-003", "PAY-002", "PAY-001"}));
  json::object p = rows[0].as_object();
  // Payments keep their time of day, unlike visits, and that time decides the order and whether a
  // payment is inside a period that ends now.
  EXPECT_EQ(testsupport::Str(p, "date"), "2024-03-31T15:30:00Z");
  // V-006 took place in February; it appears because its payment was made in March.
  EXPECT_EQ(testsupport::Str(p, "visit_number"), "V-006");
  EXPECT_EQ(testsupport::Str(p, "patient_name"), " Siti Aminah");
  EXPECT_DOUBLE_EQ(p.at("amount").to_number<double>(), 10000);
  EXPECT_EQ(testsupport::Str(p, "payment_method"), "cash");
  EXPECT_EQ(json::serialize(b.at("meta")), R"({"page":1,"per_page":20,"total":3,"total_pages":1})");
  // A period of the 31st alone.
  EXPECT_EQ(Column(DataList(Get("/billing?date_from=2024-03-31&date_to=2024-03-31")), "payment_number"),
            (std::vector<std::string>{"PAY-003"}));
}

// The page, size and clinic in the query must change nothing here. With the clinic filter applied,
// V-002 and V-004 would drop out and the counts would be smaller.
TEST_F(ReportTest, SummaryCountsEverythingOfThePeriod) {
  // Visits V-001..V-005 (the deleted patient's included): 5 visits of 4
  // patients, revenue 150000 + 12500.5 + 12501.5 + 20000 + 30000; payments
  // 150000 + 5000 + 10000 + 30000.
  auto res = Get(std::string("/summary?") + kMarch + "&page=3&per_page=1&poli_id=" + kUmum);
  ASSERT_EQ(res.status, 200) << res.body;
  json::object b = Body(res);
  EXPECT_EQ(testsupport::Str(b, "message"), "Summary report retrieved");
  json::object d = testsupport::Data(b);
  EXPECT_EQ(testsupport::Int(d, "total_visits"), 5);
  // Patients are counted once: V-001 and V-004 are of the same person, so five visits give four
  // patients.
  EXPECT_EQ(testsupport::Int(d, "total_patients"), 4);
  EXPECT_DOUBLE_EQ(d.at("total_revenue").to_number<double>(), 225002);
  EXPECT_DOUBLE_EQ(d.at("total_payments").to_number<double>(), 195000);
  // Revenue less payments of the period, 225002 - 195000. It is not the sum of what the visits
  // still owe by their own paid amounts, which would be 70002.
  EXPECT_DOUBLE_EQ(d.at("outstanding").to_number<double>(), 30002);
  EXPECT_FALSE(b.contains("meta"));

  // Payments for visits before the period make the outstanding negative.
  json::object feb = testsupport::Data(Body(Get("/summary?date_from=2024-03-31&date_to=2024-03-31")));
  // On the 31st alone the revenue is V-004's 20000 and the payments are PAY-003's 10000, although
  // that payment is for the February visit V-006.
  EXPECT_DOUBLE_EQ(feb.at("total_revenue").to_number<double>(), 20000);
  EXPECT_DOUBLE_EQ(feb.at("total_payments").to_number<double>(), 10000);
  json::object empty = testsupport::Data(Body(Get("/summary?date_from=2020-01-01&date_to=2020-01-02")));
  // A period without rows gives zeros and not nulls, with the same five keys.
  EXPECT_EQ(json::serialize(empty),
            R"({"total_visits":0,"total_patients":0,"total_revenue":0,"total_payments":0,"outstanding":0})");
}

TEST_F(ReportTest, DefaultAndOddPeriods) {
  // 15 March 2024, midday: the default period is 1 March to now.
  platform::SetClockForTesting([] { return platform::Time::FromUnix(1710504000); });
  struct Case {
    const char* query;
    std::vector<std::string> numbers;
  };
  // A date that can't be read counts as not given and the default takes its place, so the first
  // three cases agree. The defaults are filled in before the two ends are put in order: an end of
  // 28 February meets the default start of 1 March, and the swapped period runs from 28 February
  // to 1 March.
  const std::vector<Case> cases = {
      {"", {"V-003", "V-001", "V-002"}},
      {"?date_from=2024-02-30", {"V-003", "V-001", "V-002"}},  // no such day: the default start
      {"?date_from=10/03/2024", {"V-003", "V-001", "V-002"}},
      {"?date_from=2024-03-10&date_to=2024-03-01", {"V-003", "V-001", "V-002"}},  // swapped
      {"?date_to=2024-02-28", {"V-006"}},                                         // before the default start: swapped
      {"?date_from=2024-03-31", {"V-004"}},  // after now: swapped, from today to the 31st
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // V-004 of the 31st is missing wherever the period ends at the fixed moment on the 15th, and
    // V-005 of the 12th because its patient is deleted.
    EXPECT_EQ(Column(DataList(Get(std::string("/visits") + c.query)), "visit_number"), c.numbers);
  }
  // The default end is the present moment: PAY-003 on the 31st is not yet in.
  EXPECT_EQ(Column(DataList(Get("/billing")), "payment_number"), (std::vector<std::string>{"PAY-002", "PAY-001"}));
}

// A future start without an end is swapped with the present moment: the
// period starts then, not at the day's first instant, so today's earlier
// payments (and today's visits, whose day began before it) are outside it.
TEST_F(ReportTest, AFutureStartWithoutAnEndStartsAtThePresentMoment) {
  // 10 March 2024, midday: PAY-002 was paid at 09:00, V-003 is of that day.
  platform::SetClockForTesting([] { return platform::Time::FromUnix(1710072000); });
  // The swapped period runs from the 10th at 12:00 through the whole of the 31st. PAY-004 of the
  // 12th lies inside it too, but its patient is deleted.
  EXPECT_EQ(Column(DataList(Get("/billing?date_from=2024-03-31")), "payment_number"),
            (std::vector<std::string>{"PAY-003"}));
  // V-003 counts as midnight of the 10th, twelve hours before the period starts.
  EXPECT_EQ(Column(DataList(Get("/visits?date_from=2024-03-31")), "visit_number"), (std::vector<std::string>{"V-004"}));
  json::object d = testsupport::Data(Body(Get("/summary?date_from=2024-03-31")));
  // V-004 and V-005 (deleted patient); PAY-003 and PAY-004 (12 March).
  EXPECT_EQ(testsupport::Int(d, "total_visits"), 2);
  // 20000 + 30000 for the two visits; the payments are 10000 + 30000.
  EXPECT_DOUBLE_EQ(d.at("total_revenue").to_number<double>(), 50000);
  EXPECT_DOUBLE_EQ(d.at("total_payments").to_number<double>(), 40000);
  // At midnight the present moment is the day's first instant: the day is in.
  platform::SetClockForTesting([] { return platform::Time::FromUnix(1710028800); });
  // The start is now exactly V-003's midnight, and the start itself belongs to the period.
  EXPECT_EQ(Column(DataList(Get("/visits?date_from=2024-03-31")), "visit_number"),
            (std::vector<std::string>{"V-004", "V-003"}));
}

// Amounts stored past what a request may send, up to the infinite, never
// make a report fail: the sums are kept within the largest double.
TEST_F(ReportTest, HugeStoredAmountsNeverMakeAReportFail) {
  const double max = std::numeric_limits<double>::max();
  struct Period {
    const char* query;
    double revenue, payments, outstanding;
  };
  // In January both sums pass the largest double and are held at it, so their difference is 0. In
  // February the revenue is held at the negative end and the payments at the positive one, and the
  // difference, again out of range, is held at the negative end.
  for (const Period& p : {Period{"date_from=2022-01-01&date_to=2022-01-31", max, max, 0},
                          Period{"date_from=2022-02-01&date_to=2022-02-28", -max, max, -max}}) {
    SCOPED_TRACE(p.query);
    auto res = Get(std::string("/summary?") + p.query, kHuge);
    ASSERT_EQ(res.status, 200) << res.body;
    json::object d = testsupport::Data(Body(res));
    EXPECT_EQ(testsupport::Int(d, "total_visits"), 2);
    // Compared exactly and not nearly: the bounded value is the largest double itself, and the
    // JSON must carry enough digits to read back as the same number.
    EXPECT_EQ(d.at("total_revenue").to_number<double>(), p.revenue) << res.body;
    EXPECT_EQ(d.at("total_payments").to_number<double>(), p.payments) << res.body;
    EXPECT_EQ(d.at("outstanding").to_number<double>(), p.outstanding) << res.body;
    for (const char* report : {"/visits?", "/billing?"}) {
      // The infinite amounts of H-002 and H-004 pass through the JSON as well as the three file
      // formats. JSON has no way to write infinity, so a plain conversion of the stored value
      // would break there.
      for (const char* format : {"", "format=csv&", "format=xlsx&", "format=pdf&"}) {
        auto r = Get(std::string(report) + format + p.query, kHuge);
        EXPECT_EQ(r.status, 200) << report << format << " " << r.body;
      }
    }
  }
  // This report has no period, so the format is the whole query and brings its own "?".
  for (const char* format : {"", "?format=csv", "?format=xlsx", "?format=pdf"}) {
    auto r = Get(std::string("/pharmacy") + format, kHuge);
    EXPECT_EQ(r.status, 200) << format << " " << r.body;
  }
  // The oversized rows are listed and in the usual order, newest first, rather than left out.
  EXPECT_EQ(Column(DataList(Get("/billing?date_from=2022-01-01&date_to=2022-01-31", kHuge)), "payment_number"),
            (std::vector<std::string>{"PAY-H02", "PAY-H01"}));
}

// Sorted by medicine name and then by expiry, so both dated Amoxicillin lots and the undated one
// come before Paracetamol.
TEST_F(ReportTest, PharmacyReportListsActiveLotsByNameAndExpiry) {
  struct Case {
    const char* query;
    std::vector<std::string> batches;
  };
  // A lot of exactly 10 is not low, 9.5 is; the inactive lot and the
  // inactive medicine's lot never show; an undated lot comes last.
  const std::vector<Case> cases = {
      {"", {"B1", "B2", "-", "B3"}},
      {"?low_stock=true", {"B1", "-"}},
      {"?low_stock=TRUE", {"B1", "B2", "-", "B3"}},
      {"?low_stock=1", {"B1", "B2", "-", "B3"}},
      {"?format=CSV", {"B1", "B2", "-", "B3"}},  // not an export
  };
  // The filter and the export format are matched exactly in lower case: TRUE and 1 don't filter,
  // and CSV gives the usual JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Get(std::string("/pharmacy") + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    json::object b = Body(res);
    EXPECT_EQ(testsupport::Str(b, "message"), "Pharmacy report retrieved");
    // This list isn't paged, so there is no meta to describe a page.
    EXPECT_FALSE(b.contains("meta"));
    EXPECT_EQ(Column(b.at("data").as_array(), "batch_number"), c.batches);
  }
  json::array rows = DataList(Get("/pharmacy"));
  // The body is parsed and written again by Boost.JSON, which prints the fraction 9.5 as 9.5E0,
  // while the 3 further down was sent without a fraction and stays an integer.
  EXPECT_EQ(json::serialize(rows[0]), R"({"medicine_name":"Amoxicillin","batch_number":"B1",)"
                                      R"("expiry_date":"2025-01-01T00:00:00Z","quantity":9.5E0,"unit_text":"Tablet"})");
  // An undated lot has no expiry_date key at all, neither null nor empty, while batch and unit get
  // "-".
  EXPECT_EQ(json::serialize(rows[2]),
            R"({"medicine_name":"Amoxicillin","batch_number":"-","quantity":3,"unit_text":"-"})");
}

TEST_F(ReportTest, GatesAndMethods) {
  // A token that is valid but holds another area's read permission is refused before it gets a
  // list.
  EXPECT_EQ(Get("/visits", kCentre, {"visits:read"}).status, 403);
  // The token allows everything, so the refusal can only come from the method.
  auto post = srv->Post("/api/v1/reports/visits", "{}",
                        testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, kUser, kCentre));
  EXPECT_EQ(post.status, 405) << post.body;
}

// ---------------------------------------------------------------- exports

TEST_F(ReportTest, CsvExportsReadBackByPython) {
  // Exports take no page: the same period as the JSON test gives its four rows in the same order.
  auto res = Get(std::string("/visits?format=csv&") + kMarch);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res.Header("content-disposition"), "attachment; filename=laporan-kunjungan.csv");
  // Header gives an empty text here, so a complete export is told from a cut one by the lack of
  // this header.
  EXPECT_EQ(res.Header("x-export-truncated"), "");
  // Records end in a line feed alone.
  EXPECT_EQ(res.body.find('\r'), std::string::npos);
  using Rows = std::vector<std::vector<std::string>>;
  // Amounts have two decimals and dates no time. The name that starts with "=" gets an apostrophe
  // in front, which makes a spreadsheet take it as text and not as a formula.
  EXPECT_EQ(
      CsvRows(res.body),
      (Rows{
          {"Tanggal", "No. Kunjungan", "Nama Pasien", "No. RM", "Poli", "Status", "Status Bayar", "Total", "Dibayar"},
          {"2024-03-31", "V-004", "Budi, Santoso", "RM-1", "Poli Gigi dan Mulut", "registered", "unpaid", "20000.00",
           "0.00"},
          {"2024-03-10", "V-003", "'" + kLongName, "RM-4", "Poli Umum", "completed", "partial", "12501.50", "5000.00"},
          {"2024-03-05", "V-001", "Budi, Santoso", "RM-1", "Poli Umum", "completed", "paid", "150000.00", "150000.00"},
          {"2024-03-05", "V-002", " Siti Aminah", "RM-2", "Poli Gigi dan Mulut", "registered", "unpaid", "12500.50",
           "0.00"}}));
  // The comma and the leading space are quoted; the formula is defused.
  EXPECT_NE(res.body.find(",\"Budi, Santoso\","), std::string::npos);
  // Checked on the raw bytes, since the reader has already removed the quotes from the rows above.
  EXPECT_NE(res.body.find(",\" Siti Aminah\","), std::string::npos);
  EXPECT_NE(res.body.find(",'=Rahmawati"), std::string::npos);

  auto billing = Get(std::string("/billing?format=csv&") + kMarch);
  ASSERT_EQ(billing.status, 200);
  EXPECT_EQ(billing.Header("content-disposition"), "attachment; filename=laporan-pembayaran.csv");
  // The time of day is dropped from the date, but still decides the order and the period: PAY-003
  // of 15:30 on the 31st is in.
  EXPECT_EQ(CsvRows(billing.body),
            (Rows{{"Tanggal", "No. Pembayaran", "No. Kunjungan", "Nama Pasien", "Jumlah", "Metode"},
                  {"2024-03-31", "PAY-003", "V-006", " Siti Aminah", "10000.00", "cash"},
                  {"2024-03-10", "PAY-002", "V-003", "'" + kLongName, "5000.00", "transfer"},
                  {"2024-03-05", "PAY-001", "V-001", "Budi, Santoso", "150000.00", "cash"}}));

  // The low stock filter works on exports too and changes the file name, so the two kinds of stock
  // file can be told apart.
  auto stock = Get("/pharmacy?format=csv&low_stock=true");
  ASSERT_EQ(stock.status, 200);
  EXPECT_EQ(stock.Header("content-disposition"), "attachment; filename=laporan-stok-obat-rendah.csv");
  // The missing expiry is an empty field, while the missing batch and unit are "-", as in the
  // JSON.
  EXPECT_EQ(CsvRows(stock.body), (Rows{{"Nama Obat", "Batch", "Expired", "Qty", "Satuan"},
                                       {"Amoxicillin", "B1", "2025-01-01", "9.50", "Tablet"},
                                       {"Amoxicillin", "-", "", "3.00", "-"}}));
  EXPECT_EQ(Get("/pharmacy?format=csv").Header("content-disposition"), "attachment; filename=laporan-stok-obat.csv");

  // A report without rows is the header record alone.
  auto empty = Get("/billing?format=csv&date_from=2020-01-01&date_to=2020-01-02");
  EXPECT_EQ(empty.body, "Tanggal,No. Pembayaran,No. Kunjungan,Nama Pasien,Jumlah,Metode\n");
}

// The day holds 10,001 visits, so exactly one row is lost and the header must say so. A limit off
// by one would show either in the count or in the last number.
TEST_F(ReportTest, ExportsAreCutAtTenThousandRowsAndSaySo) {
  const std::string day = "date_from=2023-06-01&date_to=2023-06-01";
  auto csv = Get("/visits?format=csv&" + day, kBig);
  ASSERT_EQ(csv.status, 200) << csv.body.substr(0, 200);
  EXPECT_EQ(csv.Header("x-export-truncated"), "true");
  auto rows = CsvRows(csv.body);
  ASSERT_EQ(rows.size(), 10001u);  // the header and 10,000 rows
  // The visits share one date, so the number alone orders them, ascending. The rows kept are
  // B-00000 to B-09999.
  EXPECT_EQ(rows[1][1], "B-00000");
  EXPECT_EQ(rows[10000][1], "B-09999");
  EXPECT_EQ(rows[10000][7], "9999.00");

  auto xlsx = Get("/visits?format=xlsx&" + day, kBig);
  ASSERT_EQ(xlsx.status, 200);
  EXPECT_EQ(xlsx.Header("x-export-truncated"), "true");
  // The same limit holds for XLSX: the header row and 10,000 rows.
  EXPECT_EQ(Read("xlsx", xlsx.body).at("rows").as_array().size(), 10001u);

  // 40 rows: not cut.
  EXPECT_EQ(Get("/visits?format=csv&date_from=2023-07-01&date_to=2023-07-01", kBig).Header("x-export-truncated"), "");
}

TEST_F(ReportTest, XlsxExportsReadBackByOpenpyxl) {
  auto res = Get(std::string("/visits?format=xlsx&") + kMarch);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("content-type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(res.Header("content-disposition"), "attachment; filename=laporan-kunjungan.xlsx");
  json::object book = Read("xlsx", res.body);
  EXPECT_EQ(json::serialize(book.at("sheets")), R"(["Sheet1"])");
  // A cell comes back as its value, its type ("s" for text, "n" for number) and its number format.
  json::array rows = book.at("rows").as_array();
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::string> headers;
  for (const auto& c : rows[0].as_array()) headers.emplace_back(c.at("v").as_string());
  EXPECT_EQ(headers, (std::vector<std::string>{"Tanggal", "No. Kunjungan", "Nama Pasien", "No. RM", "Poli", "Status",
                                               "Status Bayar", "Total", "Dibayar"}));
  // Row 3 is V-003: texts in A..G, full numbers in H and I, no number format.
  json::array v3 = rows[2].as_array();
  // The date is a text cell and not a spreadsheet date, so it reads the same whatever the reader's
  // locale.
  EXPECT_EQ(json::serialize(v3[0]), R"({"v":"2024-03-10","t":"s","f":"General"})");
  // There is no apostrophe here, unlike in the CSV: the cell is typed as text, so the "=" can't
  // start a formula.
  EXPECT_EQ(json::serialize(v3[2]), R"({"v":"=Rahmawati Kusumaningrum A","t":"s","f":"General"})");
  // The full 12501.5 is stored as a number, neither rounded as in the PDF nor written as text as
  // in the CSV. Boost.JSON prints it in exponent form.
  EXPECT_EQ(json::serialize(v3[7]), R"({"v":1.25015E4,"t":"n","f":"General"})");
  EXPECT_EQ(json::serialize(v3[8]), R"({"v":5000,"t":"n","f":"General"})");

  auto billing = Read("xlsx", Get(std::string("/billing?format=xlsx&") + kMarch).body);
  json::array b = billing.at("rows").as_array();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(json::serialize(b[1].as_array()[4]), R"({"v":10000,"t":"n","f":"General"})");
  EXPECT_EQ(json::serialize(b[1].as_array()[5]), R"({"v":"cash","t":"s","f":"General"})");

  auto stock = Get("/pharmacy?format=xlsx");
  EXPECT_EQ(stock.Header("content-disposition"), "attachment; filename=laporan-stok-obat.xlsx");
  json::array s = Read("xlsx", stock.body).at("rows").as_array();
  // The header and the four active lots, the undated one in the third place after the header.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(json::serialize(s[1].as_array()[3]), R"({"v":9.5E0,"t":"n","f":"General"})");
  // The undated lot: no expiry text, "-" for batch and unit.
  EXPECT_EQ(s[3].as_array()[1].at("v").as_string(), "-");
  // The cell without an expiry reads back as null, where the CSV has an empty field.
  EXPECT_TRUE(s[3].as_array()[2].at("v").is_null());
  EXPECT_EQ(s[3].as_array()[4].at("v").as_string(), "-");

  // Without rows: the header row alone.
  auto empty = Read("xlsx", Get("/billing?format=xlsx&date_from=2020-01-01&date_to=2020-01-02").body);
  EXPECT_EQ(empty.at("rows").as_array().size(), 1u);
}

TEST_F(ReportTest, PdfExportsReadBackByPoppler) {
  auto res = Get(std::string("/visits?format=pdf&") + kMarch);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("content-type"), "application/pdf");
  EXPECT_EQ(res.Header("content-disposition"), "attachment; filename=laporan-kunjungan.pdf");
  PdfText pdf = ReadPdf(res.body);
  EXPECT_EQ(pdf.pages, 1);
  // Dates are day first and amounts are whole numbers. The blank in "12500 " keeps it from
  // matching an unrounded 12500.5. The clinic is cut to 12 bytes, so "Poli Gigi dan Mulut" becomes
  // its first 9 bytes and "...".
  for (const char* want : {"Laporan Kunjungan", "Periode: 01/03/2024 - 31/03/2024", "Tanggal", "No.Kunj", "Nama Pasien",
                           "No.RM", "Poli", "Status", "Bayar", "Total", "Dibayar", "31/03/2024",
                           "=Rahmawati Kusumaningr...", "Poli Gigi...", "Poli Umum", "12500 ", "12502", "150000"})
    EXPECT_NE(pdf.text.find(want), std::string::npos) << want << "\n" << pdf.text;
  // The wanted text above would also be found beside a full name elsewhere, so this makes sure
  // that the uncut name appears nowhere.
  EXPECT_EQ(pdf.text.find("Kusumaningrum"), std::string::npos);

  // The patient column is wider here than in the visit report, so the 26-byte name is printed
  // whole.
  PdfText billing = ReadPdf(Get(std::string("/billing?format=pdf&") + kMarch).body);
  for (const char* want : {"Laporan Pembayaran", "Periode: 01/03/2024 - 31/03/2024", "No.Pembayaran", "Jumlah",
                           "Metode", "PAY-003", "=Rahmawati Kusumaningrum A", "10000"})
    EXPECT_NE(billing.text.find(want), std::string::npos) << want << "\n" << billing.text;

  auto low = Get("/pharmacy?format=pdf&low_stock=true");
  EXPECT_EQ(low.Header("content-disposition"), "attachment; filename=laporan-stok-obat-rendah.pdf");
  PdfText stock = ReadPdf(low.body);
  // Quantities keep two decimals here, unlike the whole amounts of the other two PDFs.
  for (const char* want :
       {"Laporan Stok Obat Rendah", "Nama Obat", "Expired", "Qty", "Satuan", "01/01/2025", "9.50", "3.00"})
    EXPECT_NE(stock.text.find(want), std::string::npos) << want << "\n" << stock.text;
  // Stock is listed as it stands, without dates to choose from, so no period line is printed.
  EXPECT_EQ(stock.text.find("Periode"), std::string::npos);
  // The line break after the title matters: without it the text would also match "Laporan Stok
  // Obat Rendah".
  EXPECT_NE(ReadPdf(Get("/pharmacy?format=pdf").body).text.find("Laporan Stok Obat\n"), std::string::npos);

  // Reversed dates: the period line in ascending order.
  EXPECT_NE(ReadPdf(Get("/billing?format=pdf&date_from=2024-03-10&date_to=2024-03-01").body)
                .text.find("Periode: 01/03/2024 - 10/03/2024"),
            std::string::npos);

  // 40 rows run past the first page; the header row is not repeated.
  PdfText big = ReadPdf(Get("/visits?format=pdf&date_from=2023-07-01&date_to=2023-07-01", kBig).body);
  EXPECT_EQ(big.pages, 2);
  // pdftotext puts a form feed after the first page, so what follows it is the second page.
  auto second = big.text.find('\f');
  ASSERT_NE(second, std::string::npos);
  std::string page2 = big.text.substr(second + 1);
  // Rows go by number, so the last one, P-040, has to be on page 2 and the first one must not be.
  EXPECT_NE(page2.find("P-040"), std::string::npos) << page2;
  EXPECT_EQ(page2.find("P-001"), std::string::npos) << page2;
  EXPECT_EQ(page2.find("Nama Pasien"), std::string::npos) << page2;
}

// A failing database is a 500, never an empty report; an export then sends
// no file at all.
TEST_F(ReportTest, FailingDatabaseAnswers500) {
  // Renaming the table makes the payment queries fail while the database and its connections stay
  // up. Access checks still pass, so the failure comes from the report itself.
  DbExec(*srv, "ALTER TABLE payments RENAME TO payments_away");
  auto json_res = Get(std::string("/billing?") + kMarch);
  auto summary = Get(std::string("/summary?") + kMarch);
  std::vector<testsupport::HttpResponse> files;
  // Without dates the default period applies, which doesn't matter here since the table is
  // missing.
  for (const char* f : {"csv", "xlsx", "pdf"}) files.push_back(Get(std::string("/billing?format=") + f));
  // The answers are collected first and checked only after the table has its name back. An ASSERT
  // placed before this line could leave the shared database broken for the tests that follow.
  DbExec(*srv, "ALTER TABLE payments_away RENAME TO payments");

  const std::string internal =
      "{\"success\":false,\"message\":\"Internal server error\",\"errors\":[{\"code\":\"INTERNAL_ERROR\","
      "\"message\":\"Internal server error\"}]}\n";
  EXPECT_EQ(json_res.status, 500);
  EXPECT_EQ(json_res.body, internal);
  EXPECT_EQ(summary.status, 500);
  EXPECT_EQ(summary.body, internal);
  for (const auto& f : files) {
    EXPECT_EQ(f.status, 500);
    // A failed export answers with a shorter body than the JSON reports, without the errors list.
    EXPECT_EQ(f.body, "{\"success\":false,\"message\":\"An unexpected error occurred\"}\n");
    // With this header on an error, a browser would save the message as if it were the report.
    EXPECT_EQ(f.Header("content-disposition"), "");
    EXPECT_EQ(f.Header("content-type"), "application/json");
  }
}

// Needs no server, as it calls the function directly. The limit counts the three dots: 26 bytes at
// a limit of 25 keep 22 and gain "...", which makes 25 again. A text of exactly the limit is left
// whole.
TEST(ReportTruncate, CutsByBytes) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::string(25, 'a'), 25, std::string(25, 'a')},
      {std::string(26, 'a'), 25, std::string(22, 'a') + "..."},
      {std::string(12, 'b'), 12, std::string(12, 'b')},
      {std::string(13, 'b'), 12, std::string(9, 'b') + "..."},
      {std::string(46, 'c'), 45, std::string(42, 'c') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(area::report::TruncateStr(c.text, c.max), c.want);
}

}  // namespace
