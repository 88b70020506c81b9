// Roles and permissions over real HTTP against the whole server and PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstddef>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::StaffToken;

namespace {

namespace json = boost::json;

constexpr const char* kCentreA = "00000000-0000-4000-8000-000000000001";  // seeded
// Not seeded: SetUpTestSuite inserts this centre. Its id also serves as a well-formed identifier
// that exists but names no permission.
constexpr const char* kCentreB = "0b000000-0000-4000-8000-00000000000b";
constexpr const char* kRoleDoctor = "00000000-0000-4000-9000-000000000003";  // a system role
// A valid UUID, so it passes the format check and reaches the lookup; a malformed id is answered
// 400 instead.
constexpr const char* kNoSuchID = "12345678-1234-4234-8234-123456789abc";
// The answer to a permission id that names no permission.
constexpr const char* kNoSuchPermissionBody =
    "{\"success\":false,\"message\":\"Validation failed\",\"errors\":[{\"field\":\"permission_ids\",\"code\":"
    "\"invalid_permission\",\"message\":\"permission_ids hanya boleh berisi permission yang terdaftar\"}]}\n";

// One server and database serve the whole suite, and roles made by one test are still there for
// the next. Each test therefore uses role codes that are free in its centre, and the test that
// compares a complete list creates a centre of its own.
class RoleTest : public testsupport::ServerTest {
 protected:
  // The server has to be started first, because the second centre is inserted through its
  // connection pool.
  static void SetUpTestSuite() {
    StartServer();
    auto r = srv->DB()->Pool->Exec(*platform::Context::Background(),
                                   std::string("INSERT INTO puskesmas (id, code, name, type) VALUES ('") + kCentreB +
                                       "', 'PKM-B', 'Puskesmas B', 'Rawat Inap')");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // The centre decides which roles the caller can reach, the permissions which routes. The default
  // "*" opens all the routes used here, so a refusal in those tests comes from the rule under test
  // and not from a missing permission.
  static std::vector<std::string> Auth(const std::string& centre = kCentreA, std::vector<std::string> perms = {"*"}) {
    return testsupport::StaffHeaders(srv->Config(), perms, "aaaaaaaa-0000-4000-8000-000000000001", centre);
  }

  // The id of the permission with that code.
  static std::string PermissionID(const std::string& code) {
    auto row = srv->DB()->Pool->QueryRow(*platform::Context::Background(),
                                         "SELECT id::text FROM permissions WHERE code = $1", code);
    EXPECT_TRUE(row && *row) << code;
    return row && *row ? std::string((*row)->Text(0)) : std::string();
  }

  // Builds a JSON array from permission codes. The text is just "[" before the first element, so a
  // length above 1 means that a comma is needed: two codes give ["id1","id2"], none gives [].
  static std::string IDs(const std::vector<std::string>& codes) {
    std::string out = "[";
    for (const auto& c : codes) out += (out.size() > 1 ? ",\"" : "\"") + PermissionID(c) + "\"";
    return out + "]";
  }

  // The expectation only records a wrong status, as a function that returns a value cannot use
  // ASSERT. An error answer without a data key then makes at() throw, which ends the calling test.
  static json::value CreateRole(const std::string& body, const std::string& centre = kCentreA) {
    auto res = srv->Post("/api/v1/roles", body, Auth(centre));
    EXPECT_EQ(res.status, 201) << res.body;
    return json::parse(res.body).at("data");
  }

  static int64_t Count(const std::string& sql) {
    auto row = srv->DB()->Pool->QueryRow(*platform::Context::Background(), sql);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (*row)->Get<int64_t>(0) : -1;
  }

  // Keeps the order of the answer, so comparisons also check the sorting. A role without a
  // permissions key gives an empty list, which is why tests about removed permissions look at the
  // key itself.
  static std::vector<std::string> Codes(const json::value& role) {
    std::vector<std::string> out;
    if (!role.as_object().contains("permissions")) return out;
    for (const auto& p : role.at("permissions").as_array()) out.emplace_back(p.at("code").as_string());
    return out;
  }

  static json::value Get(const std::string& id, const std::string& centre = kCentreA) {
    auto res = srv->Get("/api/v1/roles/" + id, Auth(centre));
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body).at("data");
  }
};

TEST_F(RoleTest, CreateAndReplacePermissions) {
  auto role = CreateRole(
      "{\"code\":\"gizi\",\"name\":\"Petugas Gizi\",\"description\":\"Konseling gizi\","
      "\"permission_ids\":" +
      IDs({"patients:read", "program_khusus:write"}) + "}");
  // Boost.JSON keeps the keys of a parsed object in the order of the text, so this comparison
  // fixes their order as well as their names. Comparing two JSON values, as done further down,
  // ignores key order.
  std::vector<std::string> keys;
  for (const auto& kv : role.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "puskesmas_id", "code", "name", "description", "is_system",
                                            "created_at", "updated_at", "permissions"}));
  EXPECT_EQ(role.at("puskesmas_id"), kCentreA);
  EXPECT_EQ(role.at("is_system"), false);
  EXPECT_EQ(Codes(role), (std::vector<std::string>{"patients:read", "program_khusus:write"}));
  // Permission answers carry no creation time.
  EXPECT_FALSE(role.at("permissions").at(0).as_object().contains("created_at"));
  std::string id(role.at("id").as_string());
  std::string path = "/api/v1/roles/" + id;
  // Reading the role back gives the same value as the create answer, timestamps and permissions
  // included.
  EXPECT_EQ(Get(id), role);

  // Absent permission_ids, or null, keep them; the code cannot change.
  auto res = srv->Put(path, "{\"name\":\"Ahli Gizi\",\"code\":\"other\"}", Auth());
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = json::parse(res.body);
  EXPECT_EQ(doc.at("message"), "Role updated successfully");
  EXPECT_EQ(doc.at("data").at("name"), "Ahli Gizi");
  // The request asked for the code "other": it is ignored, not refused, and the rest of the update
  // goes through.
  EXPECT_EQ(doc.at("data").at("code"), "gizi");
  EXPECT_EQ(doc.at("data").at("description"), "Konseling gizi");
  EXPECT_EQ(Codes(doc.at("data")), Codes(role));
  res = srv->Put(path, "{\"permission_ids\":null}", Auth());
  // Compared with the codes from the creation, so neither of the two updates so far has touched
  // the links.
  EXPECT_EQ(Codes(json::parse(res.body).at("data")), Codes(role));

  // A list replaces them.
  res = srv->Put(path, "{\"permission_ids\":" + IDs({"visits:read", "patients:write", "medical_records:read"}) + "}",
                 Auth());
  ASSERT_EQ(res.status, 200) << res.body;
  // Sent as visits, patients, medical_records and answered in order of code, so the answer does
  // not echo the request.
  EXPECT_EQ(Codes(json::parse(res.body).at("data")),
            (std::vector<std::string>{"medical_records:read", "patients:write", "visits:read"}));

  // An identifier of no permission fails the replacement as a whole, as a
  // failed validation of the list: the previous links and the name stay.
  res = srv->Put(path,
                 "{\"name\":\"Tidak Tersimpan\",\"permission_ids\":[\"" + PermissionID("users:read") + "\",\"" +
                     std::string(kNoSuchID) + "\"]}",
                 Auth());
  EXPECT_EQ(res.status, 422) << res.body;
  EXPECT_EQ(res.body, kNoSuchPermissionBody);
  // The refused list also held the valid users:read. Had the links been replaced one by one, that
  // code would show up here or the old three would be gone.
  EXPECT_EQ(Codes(Get(id)), (std::vector<std::string>{"medical_records:read", "patients:write", "visits:read"}));
  EXPECT_EQ(Get(id).at("name"), "Ahli Gizi");

  // An identifier given twice is linked once.
  res = srv->Put(path,
                 "{\"permission_ids\":[\"" + PermissionID("users:read") + "\",\"" + PermissionID("users:read") + "\"]}",
                 Auth());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Codes(json::parse(res.body).at("data")), (std::vector<std::string>{"users:read"}));
  EXPECT_EQ(Codes(Get(id)), (std::vector<std::string>{"users:read"}));

  // [] removes every permission: the answer has no permissions key.
  res = srv->Put(path, "{\"permission_ids\":[]}", Auth());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(json::parse(res.body).at("data").as_object().contains("permissions"));
  // Read back with a separate request, so that the stored state is checked and not only the answer
  // to the update.
  EXPECT_FALSE(Get(id).as_object().contains("permissions"));
}

TEST_F(RoleTest, CreateRulesAndRefusals) {
  // Without description and permissions: an empty description, no list.
  auto bare = CreateRole("{\"code\":\"kader\",\"name\":\"Kader\"}");
  // The name was the only other key sent, so the empty string is what the server answers for a
  // missing description.
  EXPECT_EQ(bare.at("description"), "");
  EXPECT_FALSE(bare.as_object().contains("permissions"));

  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string message;
  };
  // The cases depend on the "kader" role created just above, which makes the first one a conflict.
  // They separate three kinds of refusal: 409 for a code already held, 422 for a field that breaks
  // a rule, and 400 for a body that cannot be read into the request, which includes a permission
  // id that is not a UUID.
  std::vector<Case> cases = {
      {"code taken in the centre", "{\"code\":\"kader\",\"name\":\"Kader Lain\"}", 409, "Role code already exists"},
      {"short code", "{\"code\":\"ab\",\"name\":\"Kader\"}", 422, "Validation failed"},
      {"missing name", "{\"code\":\"abcd\"}", 422, "Validation failed"},
      {"permission id not a uuid", "{\"code\":\"abcd\",\"name\":\"Abcd\",\"permission_ids\":[\"x\"]}", 400,
       "Invalid request body"},
      {"not an object", "[1]", 400, "Invalid request body"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = srv->Post("/api/v1/roles", tc.body, Auth());
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_EQ(json::parse(res.body).at("message"), tc.message.c_str());
  }
  // Case counts, and another centre may hold the same code.
  CreateRole("{\"code\":\"Kader\",\"name\":\"Kader Besar\"}");
  // The same code as the first role of this test, accepted because codes are unique within a
  // centre and not across them.
  CreateRole("{\"code\":\"kader\",\"name\":\"Kader B\"}", kCentreB);
  // So may a centre hold the code of a system role.
  CreateRole("{\"code\":\"doctor\",\"name\":\"Dokter Tamu\"}");
}

// The role row and its permission links are one write: a permission id of
// no permission (unknown, or not a permission at all) is answered 422 on
// permission_ids and leaves neither a new role nor a changed name.
TEST_F(RoleTest, UnknownPermissionIdsAreRefusedWithNothingWritten) {
  // The first id is not expected in any table, the second belongs to a centre. Both must get the
  // same answer, so existing elsewhere does not help an id.
  for (const std::string& unknown : {std::string(kNoSuchID), std::string(kCentreB)}) {
    SCOPED_TRACE(unknown);
    // The valid id comes first, so a server that wrote links as it went would already have stored
    // something when it met the bad one.
    std::string bad = "[\"" + PermissionID("users:read") + "\",\"" + unknown + "\"]";
    auto res = srv->Post("/api/v1/roles",
                         "{\"code\":\"sanitarian\",\"name\":\"Sanitarian\",\"permission_ids\":" + bad + "}", Auth());
    EXPECT_EQ(res.status, 422) << res.body;
    EXPECT_EQ(res.body, kNoSuchPermissionBody);
    // Counts over all centres and straight in the table, so a leftover row would be found
    // whichever centre it was stored under.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM roles WHERE code = 'sanitarian'"), 0);
  }
  auto role = CreateRole("{\"code\":\"sanitarian\",\"name\":\"Sanitarian\"}");  // the code is still free
  std::string id(role.at("id").as_string());
  std::string bad = "[\"" + PermissionID("users:read") + "\",\"" + std::string(kNoSuchID) + "\"]";
  auto res = srv->Put("/api/v1/roles/" + id, "{\"name\":\"Tidak Tersimpan\",\"permission_ids\":" + bad + "}", Auth());
  EXPECT_EQ(res.status, 422) << res.body;
  EXPECT_EQ(res.body, kNoSuchPermissionBody);
  // The update carried a valid new name next to the bad list, so the old name shows that the role
  // row was not written either.
  EXPECT_EQ(Get(id).at("name"), "Sanitarian");
  EXPECT_FALSE(Get(id).as_object().contains("permissions"));
}

TEST_F(RoleTest, ListShowsOwnAndSystemRoles) {
  // A centre used by no other test, so its list can be compared in full whatever roles the other
  // tests have left in centres A and B.
  const std::string centre = "0c000000-0000-4000-8000-00000000000c";
  auto r =
      srv->DB()->Pool->Exec(*platform::Context::Background(), "INSERT INTO puskesmas (id, code, name, type) VALUES ('" +
                                                                  centre + "', 'PKM-C', 'Puskesmas C', 'Rawat Inap')");
  ASSERT_TRUE(r) << r.error().Text();
  CreateRole("{\"code\":\"zz_own\",\"name\":\"Milik C\",\"permission_ids\":" + IDs({"users:read"}) + "}", centre);
  // Belongs to centre B and must be missing from the list below.
  CreateRole("{\"code\":\"zz_other\",\"name\":\"Milik B\"}", kCentreB);

  auto res = srv->Get("/api/v1/roles", Auth(centre));
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = json::parse(res.body);
  EXPECT_EQ(doc.at("message"), "Roles retrieved successfully");
  std::vector<std::string> codes;
  for (const auto& role : doc.at("data").as_array()) {
    codes.emplace_back(role.at("code").as_string());
    // Listed roles carry no permissions.
    EXPECT_FALSE(role.as_object().contains("permissions"));
  }
  // An exact comparison: the ten system roles and the centre's own one, in order of code. It
  // covers the sorting, the absence of zz_other and the absence of duplicates.
  EXPECT_EQ(codes,
            (std::vector<std::string>{"admin", "cashier", "doctor", "lab_technician", "midwife", "nurse", "pharmacist",
                                      "program_officer", "registration", "super_admin", "zz_own"}));
  // System roles belong to no centre: no puskesmas_id key.
  EXPECT_FALSE(doc.at("data").at(0).as_object().contains("puskesmas_id"));
  EXPECT_EQ(doc.at("data").at(0).at("is_system"), true);

  // A system role is readable with its permissions; super_admin holds "*".
  auto super = Get("00000000-0000-4000-9000-000000000001", centre);
  EXPECT_EQ(Codes(super), (std::vector<std::string>{"*"}));
  // The contents are left open on purpose: only that a system role other than super_admin also
  // shows its permissions to this centre.
  EXPECT_FALSE(Codes(Get(kRoleDoctor, centre)).empty());
}

TEST_F(RoleTest, SystemRolesAndDeletion) {
  std::string sys_path = std::string("/api/v1/roles/") + kRoleDoctor;
  // A snapshot to compare after the two refused calls. The update would have renamed the role and
  // removed all its permissions, so any partial write would show.
  auto before = Get(kRoleDoctor);
  auto res = srv->Put(sys_path, "{\"name\":\"Dokter Baru\",\"permission_ids\":[]}", Auth());
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(json::parse(res.body).at("message"), "System roles cannot be updated");
  res = srv->Delete(sys_path, Auth());
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(json::parse(res.body).at("message"), "System roles cannot be deleted");
  EXPECT_EQ(Get(kRoleDoctor), before);

  for (const char* method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // The empty object is a readable body, so PUT gets as far as looking up the role and answers
    // 404 like the other two methods. With the malformed id below, all three stop earlier with
    // 400.
    auto r = srv->Do({method, std::string("/api/v1/roles/") + kNoSuchID, "{}", Auth()});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body).at("message"), "Role not found");
    auto bad = srv->Do({method, "/api/v1/roles/xyz", "{}", Auth()});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body).at("message"), "Invalid role ID");
  }

  // Deleted for good, links with it.
  auto role =
      CreateRole("{\"code\":\"sementara\",\"name\":\"Sementara\",\"permission_ids\":" + IDs({"users:read"}) + "}");
  std::string id(role.at("id").as_string());
  res = srv->Delete("/api/v1/roles/" + id, Auth());
  EXPECT_EQ(res.status, 204);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(srv->Get("/api/v1/roles/" + id, Auth()).status, 404);
  // Deleting again is answered as missing, not as a second success.
  EXPECT_EQ(srv->Delete("/api/v1/roles/" + id, Auth()).status, 404);
  // The API can no longer show the links of a deleted role, so they are counted in the table.
  auto links = srv->DB()->Pool->QueryRow(*platform::Context::Background(),
                                         "SELECT COUNT(*) FROM role_permissions WHERE role_id = $1::uuid", id);
  ASSERT_TRUE(links && *links);
  EXPECT_EQ((*links)->Get<int64_t>(0), 0);
}

TEST_F(RoleTest, OtherCentresRolesAnswerAsMissing) {
  auto role = CreateRole("{\"code\":\"milik_b\",\"name\":\"Milik B\",\"permission_ids\":" + IDs({"users:read"}) + "}",
                         kCentreB);
  std::string path = "/api/v1/roles/" + std::string(role.at("id").as_string());
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // The caller holds "*", so the refusal comes from the centre alone. Its status and message are
    // those of a role that does not exist, so the answer does not tell the caller that the id is
    // in use elsewhere.
    auto r = srv->Do({method, path, "{\"name\":\"Diambil Alih\",\"permission_ids\":[]}", Auth(kCentreA)});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body).at("message"), "Role not found");
  }
  // The owner still sees the identical role, which shows that neither the PUT nor the DELETE took
  // effect despite being sent to its real id.
  EXPECT_EQ(Get(std::string(role.at("id").as_string()), kCentreB), role);
}

TEST_F(RoleTest, PermissionsList) {
  // Holds only roles:read, which shows that this permission is enough for the list.
  auto res = srv->Get("/api/v1/roles/permissions", Auth(kCentreA, {"roles:read"}));
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = json::parse(res.body);
  EXPECT_EQ(doc.at("message"), "Permissions retrieved successfully");
  const auto& list = doc.at("data").as_array();
  // An exact count, so adding or removing a permission in the seed data means changing this number
  // too.
  ASSERT_EQ(list.size(), 34u);  // the 33 route codes and "*"
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& p : list) order.emplace_back(p.at("module").as_string(), p.at("code").as_string());
  // Pairs compare by module first and by code within the same module, which is the order the list
  // must have.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  std::vector<std::string> keys;
  for (const auto& kv : list[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "code", "name", "module", "description"}));

  // The gates of the group.
  EXPECT_EQ(
      srv->Post("/api/v1/roles", "{\"code\":\"gated\",\"name\":\"Gated\"}", Auth(kCentreA, {"roles:read"})).status,
      403);
  // Write permission does not include deletion. The id names no role, so 403 instead of 404 also
  // shows that the permission is checked before the lookup.
  EXPECT_EQ(srv->Delete(std::string("/api/v1/roles/") + kNoSuchID, Auth(kCentreA, {"roles:write"})).status, 403);
}

// Sixteen creates of one code in one centre at once: one role, the conflict
// answer of a later create for the others, never a 5xx.
TEST_F(RoleTest, SimultaneousCreatesOfOneCodeMakeOneRole) {
  const std::string body = "{\"code\":\"race_role\",\"name\":\"Peran Balapan\"}";
  // Sized in advance so that each thread writes only to its own element; the vector does not grow
  // while they run, and no lock is needed.
  std::vector<testsupport::HttpResponse> answers(16);
  // Holds the threads until all sixteen have arrived, so that the requests overlap. The count must
  // equal the number of threads, or arrive_and_wait would block for good.
  std::latch start(static_cast<std::ptrdiff_t>(answers.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads are already
    // running.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = srv->Post("/api/v1/roles", body, Auth());
    });
  }
  for (auto& t : threads) t.join();
  // Sent after all the threads have finished, when the role certainly exists. Its body is the
  // reference: those that lost the race must get the same bytes as a plain late duplicate.
  auto later = srv->Post("/api/v1/roles", body, Auth());
  EXPECT_EQ(later.status, 409) << later.body;
  int created = 0;
  for (const auto& res : answers) {
    EXPECT_LT(res.status, 500) << res.body;
    if (res.status == 201) {
      ++created;
    } else {
      EXPECT_EQ(res.status, 409) << res.body;
      EXPECT_EQ(res.body, later.body);
    }
  }
  EXPECT_EQ(created, 1);
  // The answers alone could hide a second row, so the table is checked too. The count is limited
  // to centre A, the one all the requests were made for.
  auto n = srv->DB()->Pool->QueryRow(
      *platform::Context::Background(),
      std::string("SELECT count(*)::text FROM roles WHERE puskesmas_id = '") + kCentreA + "' AND code = 'race_role'");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(std::string((*n)->Text(0)), "1");
}

}  // namespace
