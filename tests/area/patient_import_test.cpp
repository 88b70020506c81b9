// The CSV import of patients over real HTTP against the whole server and
// PostgreSQL: a table of files, each imported into a health centre of its
// own, with the answer and the stored register compared.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "frame/config/config.hpp"
#include "platform/log/log.hpp"
#include "platform/uuid.hpp"
#include "support/api.hpp"
#include "support/log_lines.hpp"
#include "support/raw_http.hpp"
#include "support/suites.hpp"

namespace {

namespace json = boost::json;
using testsupport::Body;
using namespace std::string_literals;

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kBoundary = "ImportBoundary7MA4YWxkTrZu0gW";
const std::string kHeader = "nama,nik,tanggal_lahir,jenis_kelamin,telepon,alamat,no_bpjs,asuransi\n";

class PatientImportTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }

  static std::string NewCentre() {
    std::string id = platform::Uuid::New().String();
    testsupport::SeedCentre(*srv, id, "I" + id.substr(0, 8), "Puskesmas Impor");
    return id;
  }
  static std::vector<std::string> Auth(const std::string& centre) {
    return testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"patients:write"}, kUser, centre);
  }
  static std::string Form(const std::string& csv, const std::string& field = "file") {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"pasien.csv\"\r\nContent-Type: text/csv\r\n\r\n" + csv + "\r\n--" + kBoundary + "--\r\n";
  }
  static testsupport::HttpResponse Import(
      const std::string& centre, const std::string& body,
      const std::string& content_type = std::string("multipart/form-data; boundary=") + kBoundary) {
    auto headers = Auth(centre);
    headers.push_back("Content-Type: " + content_type);
    return srv->Do({"POST", "/api/v1/patients/import", body, headers});
  }
  // The centre's living patients, one line each ordered by name:
  // name|nik|birth date|gender|phone|address|bpjs|insurance (NULL as "-").
  static std::string Register(const std::string& centre) {
    return testsupport::DbRow(
        *srv,
        "SELECT COALESCE(string_agg(concat_ws('|', full_name, COALESCE(nik, '-'), COALESCE(birth_date::text, '-'), "
        "COALESCE(gender, '-'), COALESCE(phone, '-'), COALESCE(address, '-'), COALESCE(bpjs_number, '-'), "
        "insurance_type), E'\\n' ORDER BY full_name), '') FROM patients WHERE puskesmas_id = $1 AND deleted_at IS NULL",
        {centre});
  }
};

TEST_F(PatientImportTest, FilesAndTheirResults) {
  std::string rows_10001 = kHeader;
  for (int i = 0; i < 10001; ++i) rows_10001 += "Pasien " + std::to_string(i) + ",,,,,,,\n";
  struct Case {
    const char* name;
    std::string csv;
    long status;
    std::string answer;  // the data (200) or the message (otherwise)
    std::string stored;  // the centre's register afterwards
  };
  const Case cases[] = {
      {"good rows",
       kHeader + "Andi Saputra,3201010101900001,1990-05-17,L,081234567890,Jl. Melati 3,0001234567890,BPJS\n"
                 "  Budi Santoso ,  3201010101900002 ,1985-01-02, Laki-Laki ,,Jl. Kenanga,,Asuransi X\n"
                 "Citra Lestari,,2001-12-31,PEREMPUAN,0812,,,private\n",
       200, R"({"imported":3,"failed":0,"total":3})",
       "Andi Saputra|3201010101900001|1990-05-17|male|081234567890|Jl. Melati 3|0001234567890|bpjs\n"
       "Budi Santoso|3201010101900002|1985-01-02|male|-|Jl. Kenanga|-|none\n"
       "Citra Lestari|-|2001-12-31|female|0812|-|-|private"},
      {"duplicate NIK and BPJS number within the file",
       kHeader + "Dewi,3201010101900009,,P,,,,\n"
                 "Dewi Kembar,3201010101900009,,P,,,,\n"
                 "Eko,,,L,,,0009999999999,bpjs\n"
                 "Eko Kembar,,,L,,,0009999999999,bpjs\n",
       200,
       R"({"imported":2,"failed":2,"total":4,"errors":["Baris 3: NIK already registered","Baris 5: BPJS number already registered"]})",
       "Dewi|3201010101900009|-|female|-|-|-|none\nEko|-|-|male|-|-|0009999999999|bpjs"},
      {"dates that are no YYYY-MM-DD leave none",
       kHeader + "Fajar,,17/05/1990,l,,,,\n"
                 "Gita,,1990-02-30,p,,,,\n"
                 "Hadi,,1990-5-7,male,,,,\n",
       200, R"({"imported":3,"failed":0,"total":3})",
       "Fajar|-|-|male|-|-|-|none\nGita|-|-|female|-|-|-|none\nHadi|-|-|male|-|-|-|none"},
      {"quoted fields with commas, quotes and line breaks, CRLF",
       "nama,nik,tanggal_lahir,jenis_kelamin,telepon,alamat,no_bpjs,asuransi\r\n"
       "\"Siti Aminah, S.Pd\",,1979-08-17,P,,\"Jl. Mawar 1,\r\nRT 02/RW 03\",,\r\n"
       "\"Budi \"\"Kecil\"\" Hartono\",,,L,,\"Gg. \"\"Buntu\"\"\",,corporate\r\n"
       "\r\n"
       "  \"Indah\",,,P,,,,none",
       200, R"({"imported":3,"failed":0,"total":3})",
       "Budi \"Kecil\" Hartono|-|-|male|-|Gg. \"Buntu\"|-|corporate\n"
       "Indah|-|-|female|-|-|-|none\n"
       "Siti Aminah, S.Pd|-|1979-08-17|female|-|Jl. Mawar 1,\nRT 02/RW 03|-|none"},
      {"byte order mark before a quoted header", "\xEF\xBB\xBF\"nama\",\"nik\"\nJoko,3201010101900077\n", 200,
       R"({"imported":1,"failed":0,"total":1})", "Joko|3201010101900077|-|-|-|-|-|none"},
      {"a header of other names is skipped; columns go by position",
       "name,id,dob,sex,hp,addr,card,plan,extra\nKartika,,2000-01-01,P,,Jl. A,,bpjs,ignored\n", 200,
       R"({"imported":1,"failed":0,"total":1})", "Kartika|-|2000-01-01|female|-|Jl. A|-|bpjs"},
      {"a header of fewer columns than the rows", "nama,nik,tanggal_lahir\nLina,,2000-01-01,P,,,,\n", 400,
       "Invalid CSV format: record on line 2: expected 3 fields, found 8", ""},
      {"a row of fewer fields", kHeader + "Maya,,,P,,,,\nNina,,,P\n", 400,
       "Invalid CSV format: record on line 3: expected 8 fields, found 4", ""},
      {"a stray quote", kHeader + "Oki \"O\",,,L,,,,\n", 400,
       "Invalid CSV format: line 2, column 5: a quote inside a field that is not quoted", ""},
      {"text after a closing quote", kHeader + "\"Putri\" A,,,P,,,,\n", 400,
       "Invalid CSV format: line 2, column 8: text after the closing quote of a field", ""},
      {"a quote never closed", kHeader + "\"Rudi,,,L,,,,\n", 400,
       "Invalid CSV format: line 3, column 1: a quoted field is not closed", ""},
      {"failed rows beside imported ones",
       kHeader + "Sari,,,P,,,,\n"
                 "Tono,,,x,,,,\n"
                 "Umar,,,L,,,,\n"
                 "  ,3201010101900055,,L,,,,\n"
                 "Vina,,,P,,Jl. \x01\x00\xff,,\n"s  // a NUL and a byte that is no UTF-8
                 "Wati,,,,,,,\n",
       200,
       R"({"imported":3,"failed":3,"total":6,"errors":["Baris 3: gender harus salah satu dari: male female","Baris 5: Nama lengkap wajib diisi","Baris 6: Kolom tidak valid"]})",
       "Sari|-|-|female|-|-|-|none\nUmar|-|-|male|-|-|-|none\nWati|-|-|-|-|-|-|none"},
      {"a header alone", kHeader, 200, R"({"imported":0,"failed":0,"total":0})", ""},
      {"an empty file", "", 200, R"({"imported":0,"failed":0,"total":0})", ""},
      {"more than 10,000 data rows", rows_10001, 422, "The file holds 10001 data rows; at most 10000 are imported", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string centre = NewCentre();
    auto res = Import(centre, Form(c.csv));
    EXPECT_EQ(res.status, c.status) << res.body;
    auto body = Body(res);
    if (c.status == 200) {
      EXPECT_EQ(testsupport::Str(body, "message"), "Import completed");
      EXPECT_EQ(json::serialize(body["data"]), c.answer);
    } else {
      EXPECT_EQ(testsupport::Str(body, "message"), c.answer);
      auto errors = body["errors"].as_array();
      ASSERT_EQ(errors.size(), 1u) << res.body;
      EXPECT_EQ(testsupport::Str(errors[0].as_object(), "code"), c.status == 400 ? "BAD_REQUEST" : "VALIDATION_ERROR");
    }
    EXPECT_EQ(Register(centre), c.stored);
  }
}

// A NIK already in the register fails its row; each imported row is a
// registration of its own, with its own medical record number.
TEST_F(PatientImportTest, RowsGoThroughTheRegistration) {
  const std::string centre = NewCentre();
  auto res = srv->Post("/api/v1/patients", R"({"full_name":"Yusuf Lama","nik":"3201010101900100"})", Auth(centre));
  ASSERT_EQ(res.status, 201) << res.body;
  res = Import(centre, Form(kHeader + "Yusuf Baru,3201010101900100,,L,,,,\nZaki,,,L,,,,\nZahra,,,P,,,,\n"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::serialize(Body(res)["data"]),
            R"({"imported":2,"failed":1,"total":3,"errors":["Baris 2: NIK already registered"]})");
  EXPECT_EQ(testsupport::DbRow(*srv,
                               "SELECT count(DISTINCT medical_record_number)::text || ' ' || "
                               "bool_and(created_by = $2::uuid AND is_active)::text FROM patients "
                               "WHERE puskesmas_id = $1",
                               {centre, kUser}),
            "3 true");
}

TEST_F(PatientImportTest, FormsThatCarryNoFile) {
  const std::string centre = NewCentre();
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string message;
  };
  const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  const Case cases[] = {
      {"not multipart", "nama\nAndi\n", "text/csv", "Invalid form or file too large"},
      {"no closing boundary", Form("nama\nAndi\n").substr(0, 60), multipart, "Invalid form or file too large"},
      {"another field", Form("nama\nAndi\n", "upload"), multipart, "File is required"},
      {"a value, not a file",
       std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nnama\nAndi\r\n--" +
           kBoundary + "--\r\n",
       multipart, "File is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Import(centre, c.body, c.content_type);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(testsupport::Str(Body(res), "message"), c.message);
  }
  EXPECT_EQ(Register(centre), "");
}

}  // namespace

namespace {

// The NIK of data row i of a generated file.
std::string NikOf(int i) {
  std::string n = std::to_string(i);
  return "8800000000" + std::string(6 - n.size(), '0') + n;
}

// A name the register's indexes cannot hold (3,200 characters that do not
// compress): the database refuses its row.
std::string UnstorableName() {
  std::string name;
  uint32_t x = 12345;
  for (int i = 0; i < 3200; ++i) {
    x = x * 1103515245u + 12345u;
    name += "0123456789abcdef"[(x >> 16) & 15];
  }
  return name;
}

}  // namespace

// A file of several batches answers as its rows registered one after the
// other would: each row's checks see the register and every row before it
// that was registered (in its batch or an earlier one), a row that failed
// takes no number, and a row the database refuses fails alone while the
// rows around it are registered. Record numbers and creation times follow
// the file, and the refused row used up a number, as a registration does.
TEST_F(PatientImportTest, BatchesAnswerAsOneRowAfterTheOther) {
  const std::string centre = NewCentre();
  ASSERT_EQ(srv->Post("/api/v1/patients", R"({"full_name":"Lama Satu","nik":"7700000000000001"})", Auth(centre)).status,
            201);
  ASSERT_EQ(
      srv->Post("/api/v1/patients", R"({"full_name":"Lama Dua","bpjs_number":"9200000002100"})", Auth(centre)).status,
      201);

  constexpr int kRows = 2500;
  std::vector<std::string> nik(kRows), bpjs(kRows), name(kRows), gender(kRows, "L");
  for (int i = 0; i < kRows; ++i) {
    nik[i] = NikOf(i);
    name[i] = "Pasien Batch " + std::to_string(i);
  }
  nik[5] = "7700000000000001";   // held by the register
  nik[20] = NikOf(15);           // a row before it, same batch
  nik[1500] = NikOf(10);         // a row of an earlier batch
  bpjs[1501] = "9200000002100";  // held by the register
  bpjs[30] = bpjs[31] = "5500000000030";
  bpjs[50] = "9200000002100";     // fails, so its NIK stays free ...
  nik[51] = NikOf(50);            // ... for this row
  name[1200] = UnstorableName();  // refused by the database ...
  nik[1201] = NikOf(1200);        // ... so its NIK stays free too
  gender[2400] = "x";
  name[2450] = " ";
  const std::map<int, std::string> failures = {
      {5, "NIK already registered"},          {20, "NIK already registered"},
      {1500, "NIK already registered"},       {1501, "BPJS number already registered"},
      {31, "BPJS number already registered"}, {50, "BPJS number already registered"},
      {1200, "Internal server error"},        {2400, "gender harus salah satu dari: male female"},
      {2450, "Nama lengkap wajib diisi"},
  };
  std::string csv = kHeader;
  for (int i = 0; i < kRows; ++i)
    csv += name[i] + "," + nik[i] + ",1990-01-01," + gender[i] + ",0812,Jl. A," + bpjs[i] + ",bpjs\n";

  auto res = Import(centre, Form(csv));
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 500);
  std::string errors;
  for (const auto& [i, message] : failures)
    errors += std::string(errors.empty() ? "" : ",") + "\"Baris " + std::to_string(i + 2) + ": " + message + "\"";
  EXPECT_EQ(json::serialize(Body(res)["data"]),
            R"({"imported":2491,"failed":9,"total":2500,"errors":[)" + errors + "]}");

  // The imported rows in the order of creation: the file's rows that did not
  // fail, each number one above the one before, but past the refused row.
  std::string expected;
  int number = 3;  // after the two registrations
  for (int i = 0; i < kRows; ++i) {
    if (i == 1200) ++number;
    if (failures.contains(i)) continue;
    expected += name[i] + "|" + std::to_string(number++) + "\n";
  }
  EXPECT_EQ(testsupport::DbRow(*srv,
                               "SELECT string_agg(full_name || '|' || right(medical_record_number, 6)::int, E'\\n' "
                               "ORDER BY created_at, id) || E'\\n' FROM patients WHERE puskesmas_id = $1 AND "
                               "full_name LIKE 'Pasien Batch %'",
                               {centre}),
            expected);
  EXPECT_EQ(testsupport::DbRow(*srv,
                               "SELECT count(DISTINCT created_at)::text || ' ' || bool_and(created_at = updated_at "
                               "AND created_by = $2::uuid AND is_active AND nik IS NOT NULL)::text FROM patients WHERE "
                               "puskesmas_id = $1 AND full_name LIKE 'Pasien Batch %'",
                               {centre, kUser}),
            "2491 true");
}

// The import has a time limit of its own: a file of the most rows is
// answered with its counts where the general limit is far shorter.
class PatientImportTimeLimitTest : public PatientImportTest {
 protected:
  static void SetUpTestSuite() {
    StartServer([](config::Config& c) { c.Server.WriteTimeout = std::chrono::seconds(2); });
  }
};

TEST_F(PatientImportTimeLimitTest, ALargeFileIsAnsweredWithItsCounts) {
  const std::string centre = NewCentre();
  std::string csv = kHeader;
  for (int i = 0; i < 10000; ++i)
    csv += "Pasien Besar " + std::to_string(i) + "," + NikOf(i) + ",1980-02-03,P,081234,\"Jl. B, No. 1\",,bpjs\n";
  auto res = Import(centre, Form(csv));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::serialize(Body(res)["data"]), R"({"imported":10000,"failed":0,"total":10000})");
  EXPECT_EQ(testsupport::DbRow(*srv, "SELECT count(*)::text FROM patients WHERE puskesmas_id = $1", {centre}), "10000");
}

namespace {

// A 10,000-row import whose client resets the connection while the rows are
// being stored: the rows not stored are told in one log line with the
// import's counts, not in a line each.
TEST_F(PatientImportTest, AResetImportLogsOneLine) {
  const std::string centre = NewCentre();
  std::string csv = kHeader;
  for (int i = 0; i < 10000; ++i)
    csv += "Pasien Putus " + std::to_string(i) + "," + NikOf(i) + ",1980-02-03,P,081234,Jl. C,,bpjs\n";
  // Each batch's insert takes a while, so that the reset comes between them.
  testsupport::DbExec(*srv,
                      "CREATE FUNCTION slow_patient_batch() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(0.3); "
                      "RETURN NULL; END; $$ LANGUAGE plpgsql");
  testsupport::DbExec(*srv,
                      "CREATE TRIGGER trg_slow_patient_batch AFTER INSERT ON patients FOR EACH STATEMENT EXECUTE "
                      "FUNCTION slow_patient_batch()");
  auto stored = [&] {
    return std::stoll(
        testsupport::DbRow(*srv, "SELECT count(*)::text FROM patients WHERE puskesmas_id = $1", {centre}));
  };

  std::string sink;
  platform::log::CaptureForTesting(&sink);
  {
    const std::string body = Form(csv);
    std::string req = "POST /api/v1/patients/import HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : Auth(centre)) req += h + "\r\n";
    req += "Content-Type: multipart/form-data; boundary="s + kBoundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    testsupport::RawConn conn(srv->Port());
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send(req));
    // The first batch is stored; then the client resets the connection.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stored() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    linger reset{1, 0};
    setsockopt(conn.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    conn.Close();
  }
  // The import has ended once the register stops growing.
  int64_t last = -1;
  for (int i = 0; i < 600; ++i) {
    const int64_t now = stored();
    if (now == last) break;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  platform::log::CaptureForTesting(nullptr);
  testsupport::DbExec(*srv, "DROP TRIGGER trg_slow_patient_batch ON patients");
  testsupport::DbExec(*srv, "DROP FUNCTION slow_patient_batch()");

  ASSERT_GT(last, 0);
  ASSERT_LT(last, 10000) << "the import ended before the reset";
  int cancelled = 0, per_row = 0;
  for (const auto& line : testsupport::Lines(sink)) {
    const std::string message = testsupport::Str(line, "message");
    if (message == "Failed to create patient") ++per_row;
    if (message != "Patient import cancelled") continue;
    ++cancelled;
    EXPECT_EQ(testsupport::Int(line, "total"), 10000);
    EXPECT_EQ(testsupport::Int(line, "imported"), last);
    EXPECT_EQ(testsupport::Int(line, "not_stored"), 10000 - last);
    EXPECT_EQ(testsupport::Str(line, "error"), "context canceled");
  }
  EXPECT_EQ(cancelled, 1) << sink.substr(0, 2000);
  EXPECT_EQ(per_row, 0);
}

}  // namespace
