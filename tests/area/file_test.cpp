// File attachments over real HTTP against the whole server, PostgreSQL and a
// temporary upload directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "area/file/service.hpp"
#include "frame/db/postgres.hpp"
#include "platform/auth/jwt.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/log/log.hpp"
#include "platform/storage/storage.hpp"
#include "platform/time.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::Data;
using testsupport::StaffToken;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The centre that Auth and the fixture's records use by default. SetUpTestSuite inserts a row for
// kCentreB alone, not for this one.
constexpr const char* kCentreA = "00000000-0000-4000-8000-000000000001";
constexpr const char* kCentreB = "5b1d7c3e-8f2a-4c61-9d0e-2a7b4f6c8e10";
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
// MultipartBody puts two more hyphens in front, so a delimiter line starts with six. The value
// must not occur after a line break inside a part's data, or the part would end there.
constexpr const char* kBoundary = "----FormBoundary7MA4YWxkTrZu0gW";
// One megabyte as the size rule counts it: SizeLimit sends exactly this many bytes and then one
// more, against MaxSizeMB = 1.
constexpr size_t kMiB = 1024 * 1024;

// One part of a multipart form, written out as given. Nothing is checked or escaped, so a test can
// send raw bytes, a filename* parameter or a part that lacks a file name.
struct FormPart {
  std::string disposition;                  // the Content-Disposition value
  std::optional<std::string> content_type;  // no header when absent
  std::string data;
};

// Builds the body by hand so that the tests control each byte. The CRLF before a delimiter belongs
// to the delimiter, not to the data: a part with data "x" is sent as "x\r\n" and still counts as
// one byte.
std::string MultipartBody(const std::vector<FormPart>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += std::string("--") + kBoundary + "\r\n";
    b += "Content-Disposition: " + p.disposition + "\r\n";
    if (p.content_type) b += "Content-Type: " + *p.content_type + "\r\n";
    b += "\r\n" + p.data + "\r\n";
  }
  // The two hyphens after the boundary mark the end of the form; RefusedUploads cuts into this
  // line to get a body that never ends.
  return b + "--" + kBoundary + "--\r\n";
}

// The form field "file" with the name as it goes between the quotes.
FormPart FilePart(const std::string& quoted_name, std::string data,
                  std::optional<std::string> content_type = std::string("application/pdf")) {
  // The name is not escaped here: a quote inside it must arrive with its backslash, or it would
  // close the parameter early.
  return {"form-data; name=\"file\"; filename=\"" + quoted_name + "\"", std::move(content_type), std::move(data)};
}

// Bytes that are not all the same, so a shifted copy shows.
std::string Bytes(size_t n) {
  // The values run 7, 138, 18, 149 and so on. As 251 is prime, they repeat after 251 bytes and not
  // sooner, and that period does not divide a buffer size such as 4096, so a block that is
  // repeated, lost or swapped changes the content.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// One server, one database and one upload directory serve the whole suite, so rows and files of
// one test are still there in the next. Each test that stores files for the default centre
// therefore has an entity id of its own, and totals are compared with a count taken earlier in the
// same test. The helpers send requests through the server, while StoredFiles, ReadAll and RowCount
// look behind it at the disk and the table.
class FileTest : public testsupport::ServerTest {
 protected:
  // Runs once, before the first test. The directory comes first because the server's configuration
  // names it, and the rows come last because they are inserted through the started server's pool.
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the six X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/file-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The upload directory itself is made on demand, below the temporary one.
    upload_dir = std::string(tmpl) + "/uploads";
    // The lambda needs no capture, since upload_dir is a static member. A limit of 1 MB lets
    // SizeLimit cross it with small bodies.
    StartServer([](config::Config& c) {
      c.Storage.UploadPath = upload_dir;
      c.Storage.MaxSizeMB = 1;
    });
    auto ctx = platform::Context::Background();
    // The second centre, whose tokens and records the cross-centre tests use.
    auto r = srv->DB()->Pool->Exec(*ctx, "INSERT INTO puskesmas (id, code, name, type) VALUES ($1, $2, $3, $4)",
                                   std::string(kCentreB), std::string("FILE-B"), std::string("Puskesmas B"),
                                   std::string("Rawat Jalan"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // The records the tests attach files to, one of each kind under each id.
    for (const char* id : {"3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f", "4a5b6c7d-8e9f-4a0b-8c1d-2e3f4a5b6c7d",
                           "5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e", "6c7d8e9f-0a1b-4c2d-8e3f-4a5b6c7d8e9f",
                           "7d8e9f0a-1b2c-4d3e-8f4a-5b6c7d8e9f0a", "8e9f0a1b-2c3d-4e4f-8a5b-6c7d8e9f0a1b",
                           "1b2c3d4e-5f6a-4b7c-8d8e-9f0a1b2c3d4e", "9f0a1b2c-3d4e-4f5a-8b6c-7d8e9f0a1b2c",
                           "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"})
      Records(id, kCentreA);
  }
  // A patient, a visit of theirs, a lab order and a prescription of the
  // visit, all with the id, in the centre.
  static void Records(const std::string& id, const std::string& centre) {
    auto ctx = platform::Context::Background();
    // The first eight characters differ between the ids used here, which keeps the numbers built
    // from them apart: 3f2a9c1e gives RM-3f2a9c1e, K-3f2a9c1e and L-3f2a9c1e.
    const std::string code = id.substr(0, 8);
    // The order matters: the visit names the patient and the poli, and the lab order and the
    // prescription name the visit. The loop below binds the same three values to each statement,
    // so each one uses $1, $2 and $3; the prescription, which has no centre column here, takes $2
    // into its number, as in R-3f2a9c1e00000000.
    const std::vector<std::string> statements = {
        "INSERT INTO polis (id, puskesmas_id, code, name) VALUES ($1, $2, 'F' || $3, 'Poli Berkas')",
        "INSERT INTO patients (id, puskesmas_id, medical_record_number, full_name) "
        "VALUES ($1, $2, 'RM-' || $3, 'Pasien Berkas')",
        "INSERT INTO visits (id, puskesmas_id, patient_id, poli_id, visit_number, visit_date) "
        "VALUES ($1, $2, $1, $1, 'K-' || $3, CURRENT_DATE)",
        "INSERT INTO lab_orders (id, visit_id, puskesmas_id, order_number) VALUES ($1, $1, $2, 'L-' || $3)",
        "INSERT INTO prescriptions (id, visit_id, prescription_number) VALUES ($1, $1, 'R-' || $3 || left($2::text, "
        "8))",
    };
    for (const auto& sql : statements) {
      auto r = srv->DB()->Pool->Exec(*ctx, sql, id, centre, code);
      // A failed assertion leaves this function alone, not its caller: the remaining statements
      // for the id are skipped, and the failure is still reported.
      ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Text();
    }
  }
  // The base class tears down first and the directory goes afterwards. Its parent is removed,
  // which is the directory mkdtemp made, with uploads inside it. The error_code form keeps a
  // failed removal from throwing.
  static void TearDownTestSuite() {
    ServerTest::TearDownTestSuite();
    std::error_code ec;
    fs::remove_all(fs::path(upload_dir).parent_path(), ec);
  }

  // Gives a whole header line, ready for a request's header list. The user is the same in each
  // token, so two calls differ just in the centre or the permissions, and a changed answer can be
  // put down to those.
  static std::string Auth(const char* centre = kCentreA,
                          std::vector<std::string> perms = {"patients:read", "patients:write"}) {
    return Bearer(StaffToken(srv->Config(), perms, kUser, centre));
  }

  // The default arguments are evaluated at each call, so an upload without an explicit auth gets a
  // newly made token. The content type can be set apart from the body, which is how a wrong
  // boundary is sent.
  static testsupport::HttpResponse Upload(
      const std::string& query, const std::string& body, const std::string& auth = Auth(),
      const std::string& content_type = std::string("multipart/form-data; boundary=") + kBoundary) {
    // The query is appended as it stands: it must bring its own question mark, and percent escapes
    // such as lab%00x reach the server unchanged.
    return srv->Do({"POST", "/api/v1/files/upload" + query, body, {auth, "Content-Type: " + content_type}});
  }
  // Nothing is encoded, so "../../etc" goes out literally. An empty category leaves the parameter
  // out altogether instead of sending it without a value.
  static std::string Query(const std::string& entity_type, const std::string& entity_id,
                           const std::string& category = "") {
    std::string q = "?entity_type=" + entity_type + "&entity_id=" + entity_id;
    if (!category.empty()) q += "&category=" + category;
    return q;
  }

  // A body that is not JSON, or has no message, throws here and so fails the test.
  static std::string Message(const testsupport::HttpResponse& res) {
    return std::string(json::parse(res.body).as_object().at("message").as_string());
  }
  // The API answers errors in two shapes: with an errors array that carries a code, or with a
  // message alone. The second gives an empty string, which the case tables use for "no code".
  static std::string FirstCode(const testsupport::HttpResponse& res) {
    auto v = json::parse(res.body);
    // A reference into v, which therefore has to stay alive in a variable of its own.
    auto& o = v.as_object();
    if (!o.contains("errors")) return "";
    return std::string(o.at("errors").as_array().at(0).as_object().at("code").as_string());
  }

  // Every regular file below the upload directory.
  static std::vector<fs::path> StoredFiles() {
    std::vector<fs::path> out;
    std::error_code ec;
    // The directory does not exist until the first upload makes it, and iterating over a missing
    // one would throw. The order of the result is unspecified, so callers count the paths or check
    // each one.
    if (!fs::exists(upload_dir, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(upload_dir))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  // The condition goes into the SQL text as it is, so the caller puts the quotes around an id.
  static int64_t RowCount(const std::string& where = "TRUE") {
    auto ctx = platform::Context::Background();
    auto row = srv->DB()->Pool->QueryRow(*ctx, "SELECT COUNT(*) FROM file_attachments WHERE " + where);
    // A failed query gives -1, which no real count can equal, so it cannot pass for an empty
    // table.
    return row && *row ? (*row)->Get<int64_t>(0) : -1;
  }
  // Read in binary, so no byte is translated. A file that cannot be opened gives an empty string,
  // which then fails the comparison with the expected content.
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::string upload_dir;
};
// Static because SetUpTestSuite sets it before a fixture object exists; the tests and the teardown
// then read the same value.
std::string FileTest::upload_dir;

// Follows one attachment from upload to deletion, checking the answer, the row and the disk at
// each stage. The steps build on each other, so their order cannot be changed freely.
TEST_F(FileTest, UploadListDownloadDelete) {
  const std::string entity = "3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f";
  const std::string bytes = Bytes(70000);  // more than one write and one read chunk
  auto up = Upload(Query("patient", entity, "lab"), MultipartBody({FilePart("SCAN.PDF", bytes)}));
  ASSERT_EQ(up.status, 201) << up.body;
  EXPECT_EQ(Message(up), "File uploaded");
  auto d = Data(up);
  const std::string id(d.at("id").as_string());
  EXPECT_EQ(d.at("entity_type").as_string(), "patient");
  EXPECT_EQ(d.at("entity_id").as_string(), entity);
  EXPECT_EQ(d.at("original_filename").as_string(), "SCAN.PDF");
  EXPECT_EQ(d.at("content_type").as_string(), "application/pdf");
  EXPECT_EQ(d.at("file_size").as_int64(), 70000);
  EXPECT_EQ(d.at("category").as_string(), "lab");
  // No description was sent, and the key is then absent, not null.
  EXPECT_FALSE(d.contains("description"));
  // The centre, the stored name and the creator are not part of the answer; the query below reads
  // them from the row instead.
  EXPECT_FALSE(d.contains("puskesmas_id") || d.contains("stored_filename") || d.contains("created_by"));

  // The row as stored, and the file under entity type / entity id / stored name.
  auto ctx = platform::Context::Background();
  auto row = srv->DB()->Pool->QueryRow(
      *ctx,
      "SELECT stored_filename, created_at, puskesmas_id::text, created_by::text FROM file_attachments WHERE id = $1",
      id);
  ASSERT_TRUE(row && *row);
  const std::string stored((*row)->Text(0));
  // Thirty-two hex digits and then the extension in the case the client wrote it: SCAN.PDF keeps
  // .PDF. Nothing else of the client's name appears.
  EXPECT_TRUE(std::regex_match(stored, std::regex("[0-9a-f]{32}\\.PDF"))) << stored;
  // The answer has to carry the time as the column holds it, so a value rounded on one side and
  // not on the other would show here.
  EXPECT_EQ(d.at("created_at").as_string(), (*row)->Get<platform::Time>(1).Format());
  EXPECT_EQ((*row)->Text(2), kCentreA);
  EXPECT_EQ((*row)->Text(3), kUser);
  const fs::path on_disk = fs::path(upload_dir) / "patient" / entity / stored;
  EXPECT_EQ(ReadAll(on_disk), bytes);
  // An absolute count: it holds while no earlier test has stored a file, so this test has to stay
  // the first of the suite that uploads successfully.
  EXPECT_EQ(StoredFiles().size(), 1u);  // no temporary file left behind
  // That is mode 0755. The upload made this directory itself, as the setup created just its
  // parent; the mask leaves out the bits beyond the nine permission bits.
  EXPECT_EQ(fs::status(upload_dir).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                       fs::perms::group_exec | fs::perms::others_read |
                                                                       fs::perms::others_exec);

  // A second upload of the same name: another attachment, another stored name, listed first.
  auto up2 = Upload(Query("patient", entity), MultipartBody({FilePart("SCAN.PDF", "second")}));
  ASSERT_EQ(up2.status, 201) << up2.body;
  EXPECT_FALSE(Data(up2).contains("category"));
  auto list = srv->Get("/api/v1/files" + Query("patient", entity), {Auth()});
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Message(list), "Files retrieved");
  auto items = json::parse(list.body).as_object().at("data").as_array();
  ASSERT_EQ(items.size(), 2u);
  // Newest first: the second upload stands before the first although both have the same original
  // name.
  EXPECT_EQ(items[0].as_object().at("id"), Data(up2).at("id"));
  EXPECT_EQ(items[1].as_object().at("id").as_string(), id);
  EXPECT_EQ(StoredFiles().size(), 2u);

  // Another kind of record with the same id, and a record without files.
  for (const auto& q : {Query("visit", entity), Query("patient", "0b1c2d3e-4f50-4617-8829-3a4b5c6d7e8f")}) {
    // The second id belongs to no patient at all. The list still answers 200 with an empty array,
    // whereas an upload for an unknown record answers 404.
    auto empty = srv->Get("/api/v1/files" + q, {Auth()});
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "{\"success\":true,\"message\":\"Files retrieved\",\"data\":[]}\n");
  }

  // The first attachment still gives its own 70000 bytes after the second upload of the same name,
  // so one did not overwrite the other.
  auto dl = srv->Get("/api/v1/files/" + id + "/download", {Auth()});
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, bytes);
  EXPECT_EQ(dl.Header("content-type"), "application/pdf");
  EXPECT_EQ(dl.Header("content-length"), "70000");
  EXPECT_EQ(dl.Header("content-disposition"), "attachment; filename=\"SCAN.PDF\"");
  // Tells the browser to keep to the declared type and not to guess another from the content.
  EXPECT_EQ(dl.Header("x-content-type-options"), "nosniff");

  auto del = srv->Delete("/api/v1/files/" + id, {Auth()});
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  // The row itself is gone, not merely marked as deleted.
  EXPECT_EQ(RowCount("id = '" + id + "'"), 0);
  EXPECT_FALSE(fs::exists(on_disk));
  EXPECT_TRUE(fs::exists(on_disk.parent_path()));  // directories stay

  auto gone = srv->Get("/api/v1/files/" + id + "/download", {Auth()});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body,
            "{\"success\":false,\"message\":\"File not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":"
            "\"File not found\"}]}\n");
  // Deleting twice is not silently accepted: the second attempt answers like an id that never
  // existed.
  EXPECT_EQ(srv->Delete("/api/v1/files/" + id, {Auth()}).status, 404);
}

// Three outcomes by size: stored up to the limit, 422 from the route's size rule above it, and 413
// once the body itself is too long to be read.
TEST_F(FileTest, SizeLimit) {
  const std::string entity = "4a5b6c7d-8e9f-4a0b-8c1d-2e3f4a5b6c7d";
  // The limit is inclusive and counts the file, not the request: with the delimiters and headers
  // this body is longer than 1 MiB and is still accepted.
  auto at_limit = Upload(Query("lab_order", entity), MultipartBody({FilePart("exact.png", Bytes(kMiB), "image/png")}));
  ASSERT_EQ(at_limit.status, 201) << at_limit.body;
  EXPECT_EQ(Data(at_limit).at("file_size").as_int64(), static_cast<int64_t>(kMiB));
  // Counted after the accepted upload, so that the refusals below must leave both totals exactly
  // as they are.
  size_t files_before = StoredFiles().size();
  int64_t rows_before = RowCount();

  // One byte over: refused by the size rule, nothing stored.
  auto over = Upload(Query("lab_order", entity), MultipartBody({FilePart("over.png", Bytes(kMiB + 1), "image/png")}));
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(over.body,
            "{\"success\":false,\"message\":\"File too large (max 1 MB)\",\"errors\":[{\"code\":\"VALIDATION_ERROR\","
            "\"message\":\"File too large (max 1 MB)\"}]}\n");

  // A body beyond the limit and the framing room is refused while it is read.
  auto huge =
      Upload(Query("lab_order", entity), MultipartBody({FilePart("huge.png", Bytes(2 * kMiB + 10), "image/png")}));
  // The file alone has 2 * 1048576 + 10 = 2097162 bytes. The 1.5 MiB body further down still
  // reaches the size rule, so the limit on the body lies between the two.
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, "{\"success\":false,\"message\":\"Request body too large\"}\n");

  // A file over 1 MiB from a caller whose token has expired: 401 as on every
  // staff route (not 413), so that the client renews its token; sent again
  // with the new one it reaches the route, whose size rule answers.
  const auto& cfg = srv->Config();
  // Same secret and issuer as the server, but a lifetime of minus one minute: the token is
  // correctly signed and already expired when made, so its expiry is the one reason to refuse it.
  auth::JWTManager expired_maker(
      {cfg.JWT.SecretKey, -std::chrono::minutes(1), cfg.JWT.RefreshTokenExpiry, cfg.JWT.Issuer});
  // The wildcard permission keeps a missing permission from being the cause of the refusal.
  auto expired = expired_maker.GenerateTokenPair(kUser, kCentreA, "u", "e", std::vector<std::string>{"*"}, {});
  ASSERT_TRUE(expired);
  // Over the file limit but under the body limit, so with a valid token the route gets to answer.
  const std::string big = MultipartBody({FilePart("big.png", Bytes(kMiB + kMiB / 2), "image/png")});
  auto stale = Upload(Query("lab_order", entity), big, Bearer((*expired)->access_token));
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, "{\"success\":false,\"message\":\"Invalid or expired token\"}\n");
  // The same bytes with a valid token: 422 instead of 401 shows that the expired token was noticed
  // before the size.
  auto renewed = Upload(Query("lab_order", entity), big);
  EXPECT_EQ(renewed.status, 422) << renewed.body;

  // Covers all four refusals: over, huge, stale and renewed.
  EXPECT_EQ(StoredFiles().size(), files_before);
  EXPECT_EQ(RowCount(), rows_before);
}

TEST_F(FileTest, RefusedUploads) {
  const std::string entity = "5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e";
  // An acceptable form in itself, so that in the cases which send it unchanged the query or the
  // content type is what gets refused.
  const std::string good = MultipartBody({FilePart("ok.pdf", "x")});
  const std::string mp = std::string("multipart/form-data; boundary=") + kBoundary;
  struct Case {
    const char* what;
    std::string query;
    std::string body;
    std::string content_type;
    long status;
    std::string message;
    std::string code;  // of the errors entry; empty: none
  };
  // A value that is understood but not allowed answers 422 with a code; a request that cannot be
  // used as sent answers 400 with a message alone. Entity types are case-sensitive, and
  // archive.tar.gz is judged by .gz. Cutting ten characters takes the CRLF, the two closing
  // hyphens and the last six characters of the boundary, so the form has no end. A part called
  // file without a file name does not count as a file.
  std::vector<Case> cases = {
      {"entity type with a capital", Query("Patient", entity), good, mp, 422, "Invalid entity type",
       "VALIDATION_ERROR"},
      {"unknown entity type", Query("invoice", entity), good, mp, 422, "Invalid entity type", "VALIDATION_ERROR"},
      {"double extension", Query("visit", entity), MultipartBody({FilePart("archive.tar.gz", "x")}), mp, 422,
       "File type not allowed", "VALIDATION_ERROR"},
      {"no extension", Query("visit", entity), MultipartBody({FilePart("README", "x")}), mp, 422,
       "File type not allowed", "VALIDATION_ERROR"},
      {"script", Query("visit", entity), MultipartBody({FilePart("x.html", "<script>", "text/html")}), mp, 422,
       "File type not allowed", "VALIDATION_ERROR"},
      {"no entity type", "?entity_id=" + entity, good, mp, 400, "entity_type and entity_id are required", ""},
      {"no entity id", "?entity_type=patient", good, mp, 400, "entity_type and entity_id are required", ""},
      {"entity id not a UUID", Query("patient", "../../etc"), good, mp, 400, "Invalid entity_id", ""},
      {"not multipart", Query("patient", entity), "{\"file\":1}", "application/json", 400, "Failed to parse form", ""},
      {"no closing boundary", Query("patient", entity), good.substr(0, good.size() - 10), mp, 400,
       "Failed to parse form", ""},
      {"another boundary", Query("patient", entity), good, "multipart/form-data; boundary=other", 400,
       "Failed to parse form", ""},
      {"no file field", Query("patient", entity),
       MultipartBody({{"form-data; name=\"document\"; filename=\"a.pdf\"", std::nullopt, "x"}}), mp, 400,
       "file is required", ""},
      {"file field without a file name", Query("patient", entity),
       MultipartBody({{"form-data; name=\"file\"", std::nullopt, "x"}}), mp, 400, "file is required", ""},
  };
  int64_t rows_before = RowCount();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The caller is valid and has the permissions in each case, so the refusal comes from the
    // request's content.
    auto res = Upload(tc.query, tc.body, Auth(), tc.content_type);
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_EQ(Message(res), tc.message);
    EXPECT_EQ(FirstCode(res), tc.code);
  }
  EXPECT_EQ(RowCount(), rows_before);
  // The visit cases fail on their extension, so a directory here would mean that it was made
  // before the name was checked.
  EXPECT_FALSE(fs::exists(fs::path(upload_dir) / "visit" / entity));

  // The list checks the same query rules.
  struct ListCase {
    std::string query;
    long status;
    std::string message;
  };
  // The rules for type and id give the same status and message as for an upload, although no form
  // is involved.
  for (const auto& tc : std::vector<ListCase>{{Query("Patient", entity), 422, "Invalid entity type"},
                                              {"?entity_type=patient", 400, "entity_type and entity_id are required"},
                                              {Query("patient", "nope"), 400, "Invalid entity_id"}}) {
    SCOPED_TRACE(tc.query);
    auto res = srv->Get("/api/v1/files" + tc.query, {Auth()});
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(Message(res), tc.message);
  }
  for (const char* path : {"/api/v1/files/not-a-uuid/download", "/api/v1/files/not-a-uuid"}) {
    // Chooses the method by the path: a download is a GET, the bare id a DELETE.
    auto res = std::string(path).ends_with("download") ? srv->Get(path, {Auth()}) : srv->Delete(path, {Auth()});
    // An id that is not a UUID answers 400, apart from the 404 of a well-formed id that is not
    // found.
    EXPECT_EQ(res.status, 400) << path;
    EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Invalid file ID\"}\n");
  }
}

// An upload names the record it belongs to: of another centre, unknown, or
// of a deleted patient, it answers as absent (the same bytes), and neither a
// row nor a file is left.
TEST_F(FileTest, UploadsAttachOnlyToTheCallersRecords) {
  // Three ids for three kinds of absence: foreign exists in centre B, deleted in centre A under a
  // deleted patient, and unknown is never inserted.
  const std::string foreign = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
  const std::string deleted = "3d4e5f6a-7b8c-4d9e-8f0a-2b3c4d5e6f7a";
  const std::string unknown = "4e5f6a7b-8c9d-4e0f-9a1b-3c4d5e6f7a8b";
  Records(foreign, kCentreB);
  Records(deleted, kCentreA);
  // Just the patient's row is marked. The visit and the prescription under the same id are
  // expected to vanish with it, because they belong to that patient.
  ASSERT_TRUE(
      srv->DB()
          ->Pool
          ->Exec(*platform::Context::Background(), "UPDATE patients SET deleted_at = NOW() WHERE id = $1", deleted)
          .has_value());
  // The answer is built from the type's label alone and not from the reason, so a caller cannot
  // tell another centre's record from one that does not exist.
  auto not_found = [](const std::string& what) {
    return "{\"success\":false,\"message\":\"" + what +
           " not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":\"" + what + " not found\"}]}\n";
  };
  struct Case {
    const char* type;
    const char* what;
    std::vector<std::string> ids;  // all answered as absent
  };
  const std::vector<Case> cases = {
      {"patient", "Patient", {unknown, foreign, deleted}},
      {"visit", "Visit", {unknown, foreign, deleted}},
      {"lab_order", "Lab order", {unknown, foreign}},
      {"prescription", "Prescription", {unknown, foreign, deleted}},
  };
  // Earlier tests have left rows and files behind, so the check at the end is on the difference.
  const int64_t rows = RowCount();
  const size_t files = StoredFiles().size();
  for (const auto& tc : cases) {
    for (const auto& id : tc.ids) {
      SCOPED_TRACE(std::string(tc.type) + " " + id);
      auto res = Upload(Query(tc.type, id), MultipartBody({FilePart("ref.pdf", "x")}));
      EXPECT_EQ(res.status, 404);
      EXPECT_EQ(res.body, not_found(tc.what));
    }
    // Its own centre attaches to the record.
    EXPECT_EQ(Upload(Query(tc.type, foreign), MultipartBody({FilePart("own.pdf", "x")}), Auth(kCentreB)).status, 201)
        << tc.type;
  }
  // Eleven refused uploads add nothing; centre B's own upload, one for each of the four types,
  // adds four rows and four files.
  EXPECT_EQ(RowCount(), rows + static_cast<int64_t>(cases.size()));
  EXPECT_EQ(StoredFiles().size(), files + cases.size());
  // A file's parent directory is named after its entity id. The foreign id is left out of the
  // check, since centre B's own uploads are stored under it.
  for (const auto& p : StoredFiles()) {
    EXPECT_NE(p.parent_path().filename(), unknown) << p;
    EXPECT_NE(p.parent_path().filename(), deleted) << p;
  }
}

// Follows a name through both directions: from the form's quoting to the stored original name, and
// from there to the header of the download.
TEST_F(FileTest, DownloadNamesAndTypes) {
  const std::string entity = "6c7d8e9f-0a1b-4c2d-8e3f-4a5b6c7d8e9f";
  struct Case {
    std::string quoted;  // the name as it goes between the form's quotes
    std::string original;
    std::optional<std::string> content_type;
    std::string disposition;
    std::string download_type;
  };
  // In the plain filename each character outside ASCII becomes one underscore, so Ñoño turns into
  // _o_o, and filename* carries the real name as percent-encoded UTF-8, with Ñ as %C3%91. A quote
  // or backslash gets a backslash in front. A slash separates path elements and a backslash does
  // not, so the Windows path stays whole. The download type follows the extension in each case,
  // even where the part declares text/html.
  std::vector<Case> cases = {
      {"Hasil \\\"lab\\\" \xC3\x91o\xC3\xB1o \xC3\xBC.pdf", "Hasil \"lab\" \xC3\x91o\xC3\xB1o \xC3\xBC.pdf",
       std::string("application/pdf"),
       "attachment; filename=\"Hasil \\\"lab\\\" _o_o _.pdf\"; "
       "filename*=UTF-8''Hasil%20%22lab%22%20%C3%91o%C3%B1o%20%C3%BC.pdf",
       "application/pdf"},
      // A path sent by the client keeps only its last element; no part of it reaches the disk.
      {"../../../etc/evil.pdf", "evil.pdf", std::string("application/pdf"), "attachment; filename=\"evil.pdf\"",
       "application/pdf"},
      {"C:\\Users\\x.webp", "C:\\Users\\x.webp", std::string("image/webp"),
       "attachment; filename=\"C:\\\\Users\\\\x.webp\"", "image/webp"},
      // A part without its own type: the type of its extension, whatever its case.
      {"photo.JPG", "photo.JPG", std::nullopt, "attachment; filename=\"photo.JPG\"", "image/jpeg"},
      // The type a client declares is never stored nor served back: the extension's is.
      {"ok.pdf", "ok.pdf", std::string("text/html"), "attachment; filename=\"ok.pdf\"", "application/pdf"},
      {"page.docx", "page.docx", std::string("text/html; charset=utf-8"), "attachment; filename=\"page.docx\"",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"scan.jpeg", "scan.jpeg", std::string("image/svg+xml"), "attachment; filename=\"scan.jpeg\"", "image/jpeg"},
      {"old.doc", "old.doc", std::string("application/pdf"), "attachment; filename=\"old.doc\"", "application/msword"},
      {"a.gif", "a.gif", std::string("application/octet-stream"), "attachment; filename=\"a.gif\"", "image/gif"},
      {"b.png", "b.png", std::string("image/png"), "attachment; filename=\"b.png\"", "image/png"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.original);
    auto up = Upload(Query("prescription", entity), MultipartBody({FilePart(tc.quoted, "data", tc.content_type)}));
    ASSERT_EQ(up.status, 201) << up.body;
    auto d = Data(up);
    EXPECT_EQ(d.at("original_filename").as_string(), tc.original);
    // Already at upload the answer names the type that the download will carry, not the one the
    // client declared.
    EXPECT_EQ(d.at("content_type").as_string(), tc.download_type);
    auto dl = srv->Get("/api/v1/files/" + std::string(d.at("id").as_string()) + "/download", {Auth()});
    ASSERT_EQ(dl.status, 200);
    EXPECT_EQ(dl.body, "data");
    EXPECT_EQ(dl.Header("content-disposition"), tc.disposition);
    EXPECT_EQ(dl.Header("content-type"), tc.download_type);
    EXPECT_EQ(dl.Header("x-content-type-options"), "nosniff");
  }
  // Everything was stored below the record's own directory.
  for (const auto& p : StoredFiles()) {
    // The tree holds files of other tests too, so those under other ids are passed over.
    if (p.parent_path().filename() != entity) continue;
    EXPECT_EQ(p.parent_path().parent_path(), fs::path(upload_dir) / "prescription");
    // The stored name is made of hex digits and an extension, so neither the client's path nor its
    // special characters can appear on the disk.
    EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex("[0-9a-f]{32}\\.[A-Za-z]+"))) << p;
  }
}

TEST_F(FileTest, OtherCentresSeeNothing) {
  const std::string entity = "7d8e9f0a-1b2c-4d3e-8f4a-5b6c7d8e9f0a";
  auto up = Upload(Query("patient", entity), MultipartBody({FilePart("a.pdf", "mine")}));
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string id(Data(up).at("id").as_string());
  // Same user and same permissions, another centre: the centre in the token is the single
  // difference.
  const std::string other = Auth(kCentreB);

  auto list = srv->Get("/api/v1/files" + Query("patient", entity), {other});
  // The list hides the files behind an empty result, while download and delete answer the 404 of
  // an unknown id; neither confirms that the attachment exists.
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"success\":true,\"message\":\"Files retrieved\",\"data\":[]}\n");
  const std::string not_found =
      "{\"success\":false,\"message\":\"File not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":\"File not "
      "found\"}]}\n";
  auto dl = srv->Get("/api/v1/files/" + id + "/download", {other});
  EXPECT_EQ(dl.status, 404);
  EXPECT_EQ(dl.body, not_found);
  auto del = srv->Delete("/api/v1/files/" + id, {other});
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(del.body, not_found);

  // Still there for its own centre.
  EXPECT_EQ(RowCount("id = '" + id + "'"), 1);
  // The content is read back as well, since a refused delete could have spared the row and still
  // removed the file.
  EXPECT_EQ(srv->Get("/api/v1/files/" + id + "/download", {Auth()}).body, "mine");
}

// The two ways in which disk and table can come apart: a row whose file is missing, and a file
// whose row could not be written.
TEST_F(FileTest, VanishedFileAndFailedInsert) {
  const std::string entity = "8e9f0a1b-2c3d-4e4f-8a5b-6c7d8e9f0a1b";
  auto up = Upload(Query("visit", entity), MultipartBody({FilePart("v.gif", "GIF89a", "image/gif")}));
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string id(Data(up).at("id").as_string());
  // Removes the file behind the server's back; the row and the directory stay.
  for (const auto& p : StoredFiles())
    if (p.parent_path().filename() == entity) fs::remove(p);

  // A row without its file counts as not found, not as a server error.
  EXPECT_EQ(srv->Get("/api/v1/files/" + id + "/download", {Auth()}).status, 404);
  // Deletion still succeeds, because the storage takes a file that is already gone as deleted.
  // Without that, such a row could not be removed through the API.
  EXPECT_EQ(srv->Delete("/api/v1/files/" + id, {Auth()}).status, 204);
  EXPECT_EQ(RowCount("id = '" + id + "'"), 0);

  // An insert that fails removes the file it stored.
  auto ctx = platform::Context::Background();
  // Makes the insert fail for this one category. Existing rows are checked when the constraint is
  // added, and IS DISTINCT FROM is true for those without a category, so they pass.
  ASSERT_TRUE(srv->DB()
                  ->Pool
                  ->Exec(*ctx,
                         "ALTER TABLE file_attachments ADD CONSTRAINT file_test_no_boom "
                         "CHECK (category IS DISTINCT FROM 'boom')")
                  .has_value());
  auto failed = Upload(Query("visit", entity, "boom"), MultipartBody({FilePart("w.gif", "GIF89a", "image/gif")}));
  // Dropped before the answer is looked at, so that a failed check below does not leave the
  // constraint to later tests.
  ASSERT_TRUE(
      srv->DB()->Pool->Exec(*ctx, "ALTER TABLE file_attachments DROP CONSTRAINT file_test_no_boom").has_value());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            "{\"success\":false,\"message\":\"Internal server error\",\"errors\":[{\"code\":\"INTERNAL_ERROR\","
            "\"message\":\"Internal server error\"}]}\n");
  // Nothing may be left under this id: the first file was removed by hand above, and the second
  // has to be removed by the server after its failed insert.
  for (const auto& p : StoredFiles()) EXPECT_NE(p.parent_path().filename(), entity) << p;
}

// A query that fails and a query that finds nothing must not look alike: a 404 or an empty list
// here would tell the client that its files are gone.
TEST_F(FileTest, FailingDatabaseIsNeverAbsence) {
  const std::string entity = "1b2c3d4e-5f6a-4b7c-8d8e-9f0a1b2c3d4e";
  auto up = Upload(Query("patient", entity), MultipartBody({FilePart("db.pdf", "kept")}));
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string id(Data(up).at("id").as_string());

  // The table gone for a moment: every statement of the area fails.
  auto ctx = platform::Context::Background();
  // A table name cannot be a bound parameter, so the statement is put together as text.
  auto rename = [&](const char* from, const char* to) {
    return srv->DB()->Pool->Exec(*ctx, std::string("ALTER TABLE ") + from + " RENAME TO " + to).has_value();
  };
  ASSERT_TRUE(rename("file_attachments", "file_attachments_away"));
  std::string sink;
  // From here until the call with nullptr the log goes into sink, which has to outlive that
  // stretch.
  platform::log::CaptureForTesting(&sink);
  // The elements of a braced list are evaluated from left to right, so the requests run in this
  // order, all while the table is away and the log is captured.
  const std::vector<std::pair<std::string, testsupport::HttpResponse>> answers = {
      {"download", srv->Get("/api/v1/files/" + id + "/download", {Auth()})},
      {"delete", srv->Delete("/api/v1/files/" + id, {Auth()})},
      {"list", srv->Get("/api/v1/files" + Query("patient", entity), {Auth()})},
  };
  platform::log::CaptureForTesting(nullptr);
  // Renamed back before the answers are checked, since the later tests and the checks at the end
  // need the table.
  ASSERT_TRUE(rename("file_attachments_away", "file_attachments"));

  const std::string internal =
      "{\"success\":false,\"message\":\"Internal server error\",\"errors\":[{\"code\":\"INTERNAL_ERROR\","
      "\"message\":\"Internal server error\"}]}\n";
  for (const auto& [name, res] : answers) {
    EXPECT_EQ(res.status, 500) << name;
    EXPECT_EQ(res.body, internal) << name;
  }
  // The cause is logged, never answered.
  EXPECT_NE(sink.find("Failed to get file"), std::string::npos) << sink;
  // The message for a single file serves the download and the delete; the list has one of its own.
  EXPECT_NE(sink.find("Failed to list files"), std::string::npos) << sink;
  // The table's name shows that the log holds the cause, whereas the answers compared above hold a
  // general text.
  EXPECT_NE(sink.find("file_attachments"), std::string::npos) << sink;

  // Nothing was removed while the database failed.
  EXPECT_EQ(RowCount("id = '" + id + "'"), 1);
  // The delete sent during the failure must not have touched the file before finding its row, so
  // the content is read back too.
  EXPECT_EQ(srv->Get("/api/v1/files/" + id + "/download", {Auth()}).body, "kept");
}

TEST_F(FileTest, PermissionCodes) {
  const std::string entity = "9f0a1b2c-3d4e-4f5a-8b6c-7d8e9f0a1b2c";
  auto up = Upload(Query("patient", entity), MultipartBody({FilePart("p.png", "png", "image/png")}));
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string id(Data(up).at("id").as_string());
  const std::string read_only = Auth(kCentreA, {"patients:read"});
  // A permission that sounds right for deleting but gives no access here: delete goes by
  // patients:write and download by patients:read.
  const std::string delete_only = Auth(kCentreA, {"patients:delete"});

  EXPECT_EQ(Upload(Query("patient", entity), MultipartBody({FilePart("q.png", "png")}), read_only).status, 403);
  EXPECT_EQ(srv->Get("/api/v1/files" + Query("patient", entity), {read_only}).status, 200);
  EXPECT_EQ(srv->Get("/api/v1/files/" + id + "/download", {delete_only}).status, 403);
  EXPECT_EQ(srv->Delete("/api/v1/files/" + id, {delete_only}).status, 403);
  EXPECT_EQ(srv->Delete("/api/v1/files/" + id, {read_only}).status, 403);
  // Comes after the refused deletes because it removes the attachment. Write permission is enough
  // without read.
  EXPECT_EQ(srv->Delete("/api/v1/files/" + id, {Auth(kCentreA, {"patients:write"})}).status, 204);
  // Without a token the answer is 401, who are you, and not the 403 of a known caller who lacks
  // the permission.
  EXPECT_EQ(srv->Get("/api/v1/files" + Query("patient", entity)).status, 401);
}

// Whatever bytes a client sends as name or type, the upload must end in a row the database accepts
// or in a 4xx, not in a 500.
TEST_F(FileTest, StoredNamesAndTypesAreAlwaysStorable) {
  const std::string entity = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
  // 12 + 70000 = 70012 bytes, far longer than a real media type.
  const std::string long_type = "application/" + std::string(70000, 'x');
  struct Case {
    const char* name;
    std::string disposition;                  // of the form part
    std::optional<std::string> content_type;  // of the form part
    std::string stored_name;
    std::string stored_type;
  };
  // Each bad byte is replaced by itself: the two bytes E2 82 of a cut sequence become two U+FFFD,
  // not one. In sc%00an%01%7F%1B.pdf the four control characters drop out and scan.pdf remains.
  // The lengths 256 and 255 come from "image/", which has six characters, plus 250 or 249.
  const std::vector<Case> cases = {
      // Bytes that are no UTF-8 become U+FFFD (the database refused them: 500).
      {"latin-1 name", "form-data; name=\"file\"; filename=\"r\xE9sum\xE9.pdf\"", std::string("application/pdf"),
       "r\xEF\xBF\xBDsum\xEF\xBF\xBD.pdf", "application/pdf"},
      {"cut sequence", "form-data; name=\"file\"; filename=\"\xE2\x82.pdf\"", std::string("application/pdf"),
       "\xEF\xBF\xBD\xEF\xBF\xBD.pdf", "application/pdf"},
      // Control characters, NUL included (it cut the stored name), are left out.
      {"nul and controls", "form-data; name=\"file\"; filename*=UTF-8''sc%00an%01%7F%1B.pdf",
       std::string("application/pdf"), "scan.pdf", "application/pdf"},
      // Whatever Content-Type the part carries, the extension's type is stored.
      {"70,000-byte type", "form-data; name=\"file\"; filename=\"big.png\"", long_type, "big.png", "image/png"},
      {"256 bytes", "form-data; name=\"file\"; filename=\"a.png\"", "image/" + std::string(250, 'p'), "a.png",
       "image/png"},
      {"255 bytes", "form-data; name=\"file\"; filename=\"b.png\"", "image/" + std::string(249, 'p'), "b.png",
       "image/png"},
      {"no subtype", "form-data; name=\"file\"; filename=\"c.png\"", std::string("image"), "c.png", "image/png"},
      {"non-ASCII", "form-data; name=\"file\"; filename=\"d.png\"", std::string("image/p\xC3\xA9ng"), "d.png",
       "image/png"},
      {"parameters", "form-data; name=\"file\"; filename=\"e.pdf\"",
       std::string("application/pdf; charset=\"utf-8\"; q=1"), "e.pdf", "application/pdf"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto up = Upload(Query("patient", entity), MultipartBody({{tc.disposition, tc.content_type, "bytes"}}));
    // The printed body is cut short, as it could contain the very long type.
    ASSERT_EQ(up.status, 201) << up.body.substr(0, 300);
    auto d = Data(up);
    EXPECT_EQ(d.at("original_filename").as_string(), tc.stored_name);
    EXPECT_EQ(d.at("content_type").as_string(), tc.stored_type);
    auto dl = srv->Get("/api/v1/files/" + std::string(d.at("id").as_string()) + "/download", {Auth()});
    ASSERT_EQ(dl.status, 200);
    EXPECT_EQ(dl.body, "bytes");
    EXPECT_EQ(dl.Header("content-type"), tc.stored_type);
  }
  // The list gives back every stored name and type.
  auto list = srv->Get("/api/v1/files" + Query("patient", entity), {Auth()});
  ASSERT_EQ(list.status, 200);
  // One attachment for each case; a single row that could not be written out as JSON would spoil
  // the whole list.
  EXPECT_EQ(json::parse(list.body).at("data").as_array().size(), cases.size());

  // The extension is read from the name as stored.
  auto hidden = Upload(Query("patient", entity),
                       MultipartBody({{"form-data; name=\"file\"; filename*=UTF-8''a.pdf%00.exe", std::nullopt, "x"}}));
  // Without its NUL the name is a.pdf.exe, and .exe is refused. Judged on the text before the NUL,
  // it would have passed as a PDF.
  EXPECT_EQ(hidden.status, 422);
  EXPECT_EQ(Message(hidden), "File type not allowed");

  // The category is stored as text too: bytes that are no UTF-8 answer 400,
  // and a NUL is refused before any handler runs.
  for (const char* category : {"lab%00x", "lab%FF"}) {
    SCOPED_TRACE(category);
    auto res = Upload(Query("patient", entity, category), MultipartBody({FilePart("f.pdf", "x")}));
    EXPECT_EQ(res.status, 400);
    // The exact body is compared for the invalid UTF-8 alone, as the NUL is answered elsewhere,
    // before the handler.
    if (std::string_view(category) == "lab%FF") {
      EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Invalid category\"}\n");
    }
  }
  // Neither the refused name nor the two refused categories added a row.
  EXPECT_EQ(RowCount("entity_id = '" + entity + "'"), static_cast<int64_t>(cases.size()));
}

// Calls the function directly and needs neither server nor database, hence a plain TEST without
// the fixture.
TEST(FileMediaType, OnlyWellFormedTypesAreKept) {
  struct Case {
    std::string sent;
    std::string stored;
  };
  // A type is kept byte for byte or replaced as a whole, never repaired: odd spacing and a
  // trailing semicolon survive, while a parameter without a value, an open quote or text after the
  // closing quote turns everything into application/octet-stream. Empty stays empty. The NUL is
  // appended as a character because a literal would end at it.
  const std::vector<Case> cases = {
      {"", ""},
      {"image/png", "image/png"},
      {"text/plain;charset=utf-8", "text/plain;charset=utf-8"},
      {"text/plain ; charset=utf-8 ;", "text/plain ; charset=utf-8 ;"},
      {"text/plain; name=\"a \\\"b\\\" c\"", "text/plain; name=\"a \\\"b\\\" c\""},
      {"application/vnd.ms-excel+xml", "application/vnd.ms-excel+xml"},
      {"image/", "application/octet-stream"},
      {"/png", "application/octet-stream"},
      {"image/png/x", "application/octet-stream"},
      {"image /png", "application/octet-stream"},
      {"image/png; charset", "application/octet-stream"},
      {"image/png; charset=", "application/octet-stream"},
      {"image/png; a=b c", "application/octet-stream"},
      {"image/png; a=\"open", "application/octet-stream"},
      {"image/png; a=\"x\"y", "application/octet-stream"},
      {"image/png\r\nSet-Cookie: a=b", "application/octet-stream"},
      {"image/png; a=\"\x01\"", "application/octet-stream"},
      {std::string("image/png") + '\0', "application/octet-stream"},
  };
  for (const auto& tc : cases) EXPECT_EQ(area::file::StorableContentType(tc.sent), tc.stored) << tc.sent;
}

TEST(FileDisposition, EscapesAndEncodesTheName) {
  struct Case {
    std::string name;
    std::string header;
  };
  // Two Chinese characters of three bytes each give two underscores, one per character and not per
  // byte, and bring in filename*. A name in plain ASCII gets no filename*, even with a percent
  // sign or a semicolon, which may stand between quotes as they are.
  std::vector<Case> cases = {
      {"scan.pdf", "attachment; filename=\"scan.pdf\""},
      {"a\"b\\c.pdf", "attachment; filename=\"a\\\"b\\\\c.pdf\""},
      // Control characters never reach the header.
      {"x\r\nSet-Cookie: a=b\t.pdf", "attachment; filename=\"xSet-Cookie: a=b.pdf\""},
      {"\xE6\x96\x87\xE4\xBB\xB6.pdf", "attachment; filename=\"__.pdf\"; filename*=UTF-8''%E6%96%87%E4%BB%B6.pdf"},
      {"50% off;.pdf", "attachment; filename=\"50% off;.pdf\""},
  };
  for (const auto& tc : cases) EXPECT_EQ(area::file::AttachmentDisposition(tc.name), tc.header) << tc.name;
}

TEST(FileStorage, PathsStayInsideTheBase) {
  struct Clean {
    const char* in;
    const char* out;
  };
  // A pair such as c/.. cancels out, so a//b/./c/.. gives a/b. A rooted path cannot climb above
  // the root, so /a/../../b ends at /b, while a relative one keeps the steps it cannot cancel:
  // ../x/../../y becomes ../../y. Empty input gives the current directory.
  for (const auto& tc : std::vector<Clean>{{"", "."},
                                           {"./uploads", "uploads"},
                                           {"a//b/./c/..", "a/b"},
                                           {"/a/../../b", "/b"},
                                           {"../x/../../y", "../../y"},
                                           {"/", "/"}})
    EXPECT_EQ(storage::CleanPath(tc.in), tc.out) << tc.in;
  // The base counts as inside itself.
  EXPECT_TRUE(storage::WithinBase("/srv/up", "/srv/up"));
  EXPECT_TRUE(storage::WithinBase("/srv/up", "/srv/up/a"));
  // Whole path elements are compared: /srv/uploads begins with the text /srv/up but is another
  // directory.
  EXPECT_FALSE(storage::WithinBase("/srv/up", "/srv/uploads/a"));
  EXPECT_FALSE(storage::WithinBase("/srv/up", "/srv"));
  // The root already ends in a slash, so appending one before comparing prefixes would look for //
  // and match nothing.
  EXPECT_TRUE(storage::WithinBase("/", "/etc"));
  EXPECT_EQ(storage::Ext("archive.tar.gz"), ".gz");
  // A dot in a directory name does not count, and the extension keeps its case, which is why
  // stored names can end in .PDF.
  EXPECT_EQ(storage::Ext("dir.d/README"), "");
  EXPECT_EQ(storage::Ext("SCAN.PDF"), ".PDF");

  char tmpl[] = "/tmp/file-storage-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Not created here; the first save below has to make it together with the directories under it.
  const std::string base = std::string(tmpl) + "/base";
  storage::LocalStorage s(base);
  // Each pair leaves the base once joined and cleaned: the first ends beside it in outside/x.pdf,
  // the second at /tmp/etc/passwd and the third at /tmp/b. The steps up may sit in the directory,
  // in the name or in both.
  for (const auto& [sub, name] : std::vector<std::pair<std::string, std::string>>{
           {"../outside", "x.pdf"}, {"patient", "../../../etc/passwd"}, {"a/../../..", "b"}}) {
    SCOPED_TRACE(sub + " " + name);
    auto r = s.Read(sub, name);
    // A path outside the base is an error, unlike a missing file, which is a successful read
    // without content.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid path");
    auto d = s.Delete(sub, name);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "invalid path");
  }
  auto saved = s.Save("visit/abc", "hello", "x.PNG");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->size, 5);
  // The file is found under the name that Save returned, not under x.PNG.
  auto opened = s.Read("visit/abc", saved->stored_filename);
  ASSERT_TRUE(opened && *opened);
  char buf[16];
  auto n = (*opened)->file.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_EQ((*opened)->path, base + "/visit/abc/" + saved->stored_filename);
  EXPECT_TRUE(s.Delete("visit/abc", saved->stored_filename));
  EXPECT_TRUE(s.Delete("visit/abc", saved->stored_filename));  // already gone
  auto missing = s.Read("visit/abc", saved->stored_filename);
  // Two levels: the read itself succeeded, and it holds no file. This is what lets a caller tell a
  // vanished file from a failing disk.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // A base that is a plain file: the save fails and leaves nothing.
  const std::string blocked = std::string(tmpl) + "/blocked";
  { std::ofstream(blocked) << "x"; }
  // The base is an ordinary file, so no directory can be made below it and the save stops before
  // writing any data.
  auto bad = storage::LocalStorage(blocked).Save("visit/abc", "hello", "x.png");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match just at the start, so this checks the prefix;
  // what follows it is left open.
  EXPECT_EQ(bad.error().Text().rfind("failed to create dir: mkdir ", 0), 0u) << bad.error().Text();
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

}  // namespace
