// Staff accounts over real HTTP against the whole server and PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "area/auth/repository.hpp"
#include "area/user/repository.hpp"
#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/json/encode.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::StaffToken;

namespace {

namespace json = boost::json;

// Most tests run in this shared centre, and the accounts they create stay in the database for the
// whole suite. A new test here needs usernames no other test uses, or a centre of its own as in
// the list test.
constexpr const char* kCentreA = "00000000-0000-4000-8000-000000000001";  // seeded
constexpr const char* kCentreB = "0b000000-0000-4000-8000-00000000000b";
// The caller ids exist only inside the staff tokens; the fixture inserts no account row for them.
// They show up in the database as created_by, updated_by and assigned_by.
constexpr const char* kCallerA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kCallerB = "bbbbbbbb-0000-4000-8000-000000000001";
// System roles seeded with the schema.
constexpr const char* kRoleDoctor = "00000000-0000-4000-9000-000000000003";
constexpr const char* kRoleNurse = "00000000-0000-4000-9000-000000000004";
constexpr const char* kRoleCashier = "00000000-0000-4000-9000-000000000009";
// Has to pass both the request rule and the service's check for special characters, since Create
// sends it for every account. A stricter password policy would make every Create answer 422.
constexpr const char* kPassword = "Secret#123";

using testsupport::Quote;

// Fixture whose server and database are shared by the whole suite. Tests write through the HTTP
// helpers and check the stored rows with Exec and Count. The helpers are static because the suite
// set-up is static and runs before any test object exists.
class UserTest : public testsupport::ServerTest {
 protected:
  // Hides the base class's set-up, so it has to start the server itself. StartServer comes first
  // because Exec works through srv, and the centre is inserted before the role that names it.
  static void SetUpTestSuite() {
    StartServer();
    Exec(std::string("INSERT INTO puskesmas (id, code, name, type) VALUES ('") + kCentreB +
         "', 'PKM-B', 'Puskesmas B', 'Rawat Inap')");
    // A role of centre B, out of reach of centre A's callers.
    Exec(std::string("INSERT INTO roles (id, puskesmas_id, code, name, description) VALUES "
                     "('0b000000-0000-4000-9000-0000000000b1', '") +
         kCentreB + "', 'b_only', 'Peran B', '')");
  }

  static void Exec(const std::string& sql) { testsupport::DbExec(*srv, sql); }
  // Runs a query whose first column is a 64-bit integer, which COUNT(*) is in PostgreSQL. A failed
  // query or a missing row fails the expectation and gives -1, which no count can equal, so the
  // caller's comparison fails as well.
  static int64_t Count(const std::string& sql) {
    auto row = srv->DB()->Pool->QueryRow(*platform::Context::Background(), sql);
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? (*row)->Get<int64_t>(0) : -1;
  }

  // The centre, the caller and the permissions travel in the token, not in the request body.
  // Changing the centre argument is therefore all a test needs to act as staff of another centre.
  static std::vector<std::string> Auth(const std::string& centre = kCentreA, const std::string& caller = kCallerA,
                                       std::vector<std::string> perms = {"*"}) {
    return testsupport::StaffHeaders(srv->Config(), perms, caller, centre);
  }

  // Builds the create body by joining text. The named fields are quoted here, but extra is pasted
  // in raw: it has to be complete JSON members without a leading comma, such as
  // "sip_number":"SIP-1". An empty role list gives "role_ids":[].
  static std::string UserBody(const std::string& username, const std::string& email,
                              const std::vector<std::string>& role_ids, const std::string& extra = "") {
    std::string roles;
    for (const auto& r : role_ids) {
      if (!roles.empty()) roles += ',';
      roles += Quote(r);
    }
    // The full name is the username behind a fixed prefix, so "alpha" becomes "Nama alpha".
    // Sorting by full name then gives the same order as sorting by username, which the list test
    // relies on.
    std::string b = "{\"username\":" + Quote(username) + ",\"email\":" + Quote(email) +
                    ",\"password\":" + Quote(kPassword) + ",\"full_name\":" + Quote("Nama " + username) +
                    ",\"role_ids\":[" + roles + "]";
    if (!extra.empty()) b += "," + extra;
    return b + "}";
  }

  // Creates a user in the caller's centre and gives its answer data.
  static json::value Create(const std::string& username, const std::vector<std::string>& role_ids = {kRoleNurse},
                            const std::string& extra = "", const std::string& centre = kCentreA,
                            const std::string& caller = kCallerA) {
    auto res =
        srv->Post("/api/v1/users", UserBody(username, username + "@pkm.go.id", role_ids, extra), Auth(centre, caller));
    // EXPECT is used because ASSERT can't return from a function that gives a value. After a
    // refusal the code runs on, and at("data") throws if the answer has no such member.
    EXPECT_EQ(res.status, 201) << res.body;
    return json::parse(res.body).at("data");
  }

  // Keeps the order of the answer, so comparing the result checks the order of the roles as well
  // as their presence. A user without a roles member gives an empty list.
  static std::vector<std::string> RoleCodes(const json::value& user) {
    std::vector<std::string> out;
    if (!user.as_object().contains("roles")) return out;
    for (const auto& r : user.at("roles").as_array()) out.emplace_back(r.at("code").as_string());
    return out;
  }
};

TEST_F(UserTest, CreateAnswersTheAccountWithItsRoles) {
  auto res = srv->Post("/api/v1/users",
                       UserBody("dokterandi", "andi@pkm.go.id", {kRoleDoctor, kRoleNurse},
                                "\"sip_number\":\"SIP-1\",\"specialization\":\"Umum\""),
                       Auth());
  ASSERT_EQ(res.status, 201) << res.body;
  auto doc = json::parse(res.body);
  EXPECT_EQ(doc.at("message"), "User created successfully");
  const auto& d = doc.at("data").as_object();
  // Boost.JSON objects iterate in insertion order, so this comparison fixes the order of the
  // members as well as their names. It also proves that no password field is answered and that the
  // nip, which was not sent, is left out.
  std::vector<std::string> keys;
  for (const auto& kv : d) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "puskesmas_id", "username", "email", "full_name", "sip_number",
                                            "specialization", "status", "created_at", "updated_at", "roles"}));
  EXPECT_EQ(d.at("puskesmas_id"), kCentreA);
  EXPECT_EQ(d.at("status"), "active");
  EXPECT_EQ(RoleCodes(doc.at("data")), (std::vector<std::string>{"doctor", "nurse"}));
  // The roles of a user carry no permissions.
  EXPECT_FALSE(d.at("roles").at(0).as_object().contains("permissions"));

  // Stored with an argon2id hash, the creator and the links' assigner.
  std::string id(d.at("id").as_string());
  // All conditions sit in one query, so a count of 1 means the same row has the hash prefix and
  // the creator. The % is the only wildcard in the pattern; the dollar signs match themselves.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = '" + id +
                  "' AND password_hash LIKE '$argon2id$%' "
                  "AND created_by = '" +
                  kCallerA + "'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles WHERE user_id = '" + id + "' AND assigned_by = '" + kCallerA + "'"),
            2);

  auto got = srv->Get("/api/v1/users/" + id, Auth());
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body).at("message"), "User retrieved successfully");
  // Compares the whole record, timestamps included, so the create answer has to carry the values
  // as a later read gives them and not an approximation made before the insert.
  EXPECT_EQ(json::parse(got.body).at("data"), doc.at("data"));
}

TEST_F(UserTest, CreateRefusals) {
  // Has to run before the table below: its first two cases collide with this account, one by
  // username and one by the e-mail address Create derived.
  Create("dupeuser");
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string message;
    std::string field;  // of the first validation error
  };
  // Each case breaks one thing and keeps the rest valid, so the answer can be traced to it. A role
  // id that is no UUID fails as a malformed body with 400, while a well-formed but unusable one is
  // a validation error with 422. In the last case the four backslashes in the source are two in
  // the JSON and one in the password itself.
  std::vector<Case> cases = {
      {"username taken", UserBody("dupeuser", "other1@pkm.go.id", {kRoleNurse}), 409, "Username already exists", ""},
      {"email taken", UserBody("dupeuser2", "dupeuser@pkm.go.id", {kRoleNurse}), 409, "Email already exists", ""},
      {"no roles", UserBody("noroles", "noroles@pkm.go.id", {}), 422, "Validation failed", "role_ids"},
      {"role of another centre",
       UserBody("foreignrole", "foreign@pkm.go.id", {kRoleNurse, "0b000000-0000-4000-9000-0000000000b1"}), 422,
       "Validation failed", "role_ids"},
      {"unknown role", UserBody("unknownrole", "unknown@pkm.go.id", {"12345678-1234-4234-8234-123456789abc"}), 422,
       "Validation failed", "role_ids"},
      {"role id not a uuid", UserBody("baduuid", "baduuid@pkm.go.id", {"not-a-uuid"}), 400, "Invalid request body", ""},
      {"short username", UserBody("ab", "ab@pkm.go.id", {kRoleNurse}), 422, "Validation failed", "username"},
      // Passes the request rule but not the service's list of special characters.
      {"backslash only special",
       "{\"username\":\"weakpw\",\"email\":\"weakpw@pkm.go.id\",\"password\":\"Secret\\\\123\",\"full_name\":\"Weak "
       "Pw\","
       "\"role_ids\":[\"" +
           std::string(kRoleNurse) + "\"]}",
       422, "password must contain at least one special character", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = srv->Post("/api/v1/users", tc.body, Auth());
    EXPECT_EQ(res.status, tc.status) << res.body;
    auto doc = json::parse(res.body);
    EXPECT_EQ(doc.at("message"), tc.message.c_str());
    // An empty field marks a case that expects no list of validation errors; reading errors there
    // would throw if the member is absent.
    if (!tc.field.empty()) {
      EXPECT_EQ(doc.at("errors").at(0).at("field"), tc.field.c_str()) << res.body;
    }
  }
  // The refused role ids: the validation-error form, and nothing stored.
  auto foreign = srv->Post(
      "/api/v1/users", UserBody("foreignrole", "foreign@pkm.go.id", {"0b000000-0000-4000-9000-0000000000b1"}), Auth());
  auto err = json::parse(foreign.body).at("errors").at(0);
  EXPECT_EQ(err.at("code"), "invalid_role");
  EXPECT_FALSE(std::string(err.at("message").as_string()).empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username IN ('foreignrole', 'unknownrole', 'noroles', "
                  "'weakpw', 'dupeuser2')"),
            0);

  // Exact comparison: a username differing only in case is free.
  Create("DupeUser");
}

TEST_F(UserTest, OtherCentresAccountsAnswerAsMissing) {
  // The nurse role is seeded with the system and can be given in centre B too, unlike the b_only
  // role, which belongs to one centre.
  auto b_user = Create("centrebuser", {kRoleNurse}, "", kCentreB, kCallerB);
  std::string id(b_user.at("id").as_string());
  std::string path = "/api/v1/users/" + id;

  // The answer is the same 404 as for an id that doesn't exist, and not 403, so centre A can't
  // tell from it that the account exists elsewhere.
  auto get = srv->Get(path, Auth());
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(json::parse(get.body).at("message"), "User not found");
  auto put = srv->Put(path, "{\"full_name\":\"Diubah\"}", Auth());
  EXPECT_EQ(put.status, 404);
  EXPECT_EQ(json::parse(put.body).at("message"), "User not found");
  auto del = srv->Delete(path, Auth());
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(json::parse(del.body).at("message"), "User not found");

  // Unchanged, and still there for its own centre.
  auto own = srv->Get(path, Auth(kCentreB, kCallerB));
  ASSERT_EQ(own.status, 200);
  // The comparison includes updated_at, so even a refused PUT that only touched the row would be
  // noticed.
  EXPECT_EQ(json::parse(own.body).at("data"), b_user);
  // Centre A's list does not show it.
  auto list = srv->Get("/api/v1/users?search=centrebuser", Auth());
  // The search term matches the account's username exactly, so a total of 0 can only come from the
  // limit to the caller's centre. The total matters as well as the rows, because it would
  // otherwise give the account away.
  EXPECT_EQ(json::parse(list.body).at("meta").at("total"), 0);
}

TEST_F(UserTest, UpdateChangesFieldsAndRoles) {
  auto u = Create("perawatsari", {kRoleNurse});
  Create("perawatlain");
  std::string path = "/api/v1/users/" + std::string(u.at("id").as_string());
  auto before = platform::Time::ParseRFC3339(std::string(u.at("updated_at").as_string()));

  // The unknown member "code" is ignored and doesn't make the request fail. The username is not
  // sent and has to come back unchanged.
  auto res = srv->Put(path,
                      "{\"email\":\"sari.baru@pkm.go.id\",\"full_name\":\"Sari Baru\",\"status\":\"suspended\","
                      "\"sip_number\":\"SIP-9\",\"code\":\"ignored\",\"role_ids\":[\"" +
                          std::string(kRoleDoctor) + "\",\"" + kRoleCashier + "\"]}",
                      Auth());
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = json::parse(res.body);
  EXPECT_EQ(doc.at("message"), "User updated successfully");
  const auto& d = doc.at("data");
  EXPECT_EQ(d.at("email"), "sari.baru@pkm.go.id");
  EXPECT_EQ(d.at("full_name"), "Sari Baru");
  EXPECT_EQ(d.at("status"), "suspended");
  EXPECT_EQ(d.at("sip_number"), "SIP-9");
  EXPECT_EQ(d.at("username"), "perawatsari");
  // The new list replaces the old one, so nurse is gone. The request named doctor first and
  // cashier second, which shows that the answer orders roles by code and not by the order sent.
  EXPECT_EQ(RoleCodes(d), (std::vector<std::string>{"cashier", "doctor"}));
  // The times are parsed before comparing because RFC 3339 text doesn't sort by time when
  // fractions differ in length: "10:00:00.5Z" sorts before "10:00:00Z", as a dot comes before Z.
  auto after = platform::Time::ParseRFC3339(std::string(d.at("updated_at").as_string()));
  ASSERT_TRUE(before && after);
  EXPECT_TRUE(*before < *after);

  // An empty role list, or none, keeps the roles; the stored e-mail again is no conflict.
  res = srv->Put(path, "{\"email\":\"sari.baru@pkm.go.id\",\"role_ids\":[]}", Auth());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(RoleCodes(json::parse(res.body).at("data")), (std::vector<std::string>{"cashier", "doctor"}));

  // Another account's e-mail.
  res = srv->Put(path, "{\"email\":\"perawatlain@pkm.go.id\"}", Auth());
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(json::parse(res.body).at("message"), "Email already exists");

  // A role of another centre: refused on role_ids, and nothing is written.
  res = srv->Put(path, "{\"full_name\":\"Tidak Tersimpan\",\"role_ids\":[\"0b000000-0000-4000-9000-0000000000b1\"]}",
                 Auth());
  EXPECT_EQ(res.status, 422) << res.body;
  EXPECT_EQ(json::parse(res.body).at("message"), "Validation failed");
  EXPECT_EQ(json::parse(res.body).at("errors").at(0).at("field"), "role_ids");
  auto got = json::parse(srv->Get(path, Auth()).body).at("data");
  EXPECT_EQ(got.at("full_name"), "Sari Baru");
  EXPECT_EQ(RoleCodes(got), (std::vector<std::string>{"cashier", "doctor"}));

  // A repeated role id fails the second link insert: rolled back, roles kept.
  res = srv->Put(path, "{\"role_ids\":[\"" + std::string(kRoleNurse) + "\",\"" + kRoleNurse + "\"]}", Auth());
  EXPECT_EQ(res.status, 500) << res.body;
  got = json::parse(srv->Get(path, Auth()).body).at("data");
  EXPECT_EQ(RoleCodes(got), (std::vector<std::string>{"cashier", "doctor"}));

  // Unknown account and malformed identifiers.
  EXPECT_EQ(srv->Put("/api/v1/users/12345678-1234-4234-8234-123456789abc", "{}", Auth()).status, 404);
  // An id that can't be parsed is a bad request, whereas the well-formed unknown id just above is
  // a missing account.
  auto bad = srv->Put("/api/v1/users/xyz", "{}", Auth());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body).at("message"), "Invalid user ID");
  EXPECT_EQ(json::parse(srv->Put(path, "{\"status\":", Auth()).body).at("message"), "Invalid request body");
}

TEST_F(UserTest, UpdateRefusesPresentEmptyFields) {
  auto u = Create("kosongkan");
  std::string path = "/api/v1/users/" + std::string(u.at("id").as_string());
  struct Case {
    std::string body;
    // An empty message means that only the field name is checked; the wording and code of ordinary
    // rule failures are left open.
    std::vector<std::pair<std::string, std::string>> errors;  // field, message
  };
  // The case with three errors sends status, full_name and email but expects email, full_name and
  // status, so the order of the errors doesn't follow the request. The sip_number beside an empty
  // full_name is valid and must still not be stored.
  std::vector<Case> cases = {
      {"{\"status\":\"\"}", {{"status", "status wajib diisi"}}},
      {"{\"email\":\"\"}", {{"email", "email wajib diisi"}}},
      {"{\"full_name\":\"\",\"sip_number\":\"X\"}", {{"full_name", "full_name wajib diisi"}}},
      // Several at once, in member order, beside an ordinary rule failure.
      {"{\"status\":\"\",\"full_name\":\"A\",\"email\":\"\"}",
       {{"email", "email wajib diisi"}, {"full_name", ""}, {"status", "status wajib diisi"}}},
      {"{\"status\":\"retired\"}", {{"status", ""}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto res = srv->Put(path, tc.body, Auth());
    ASSERT_EQ(res.status, 422) << res.body;
    auto doc = json::parse(res.body);
    EXPECT_EQ(doc.at("message"), "Validation failed");
    const auto& errs = doc.at("errors").as_array();
    // Has to be an ASSERT: the loop indexes both lists with the same i, and a shorter expected
    // list would be read past its end.
    ASSERT_EQ(errs.size(), tc.errors.size()) << res.body;
    for (size_t i = 0; i < errs.size(); ++i) {
      EXPECT_EQ(errs[i].at("field"), tc.errors[i].first.c_str());
      if (!tc.errors[i].second.empty()) {
        EXPECT_EQ(errs[i].at("message"), tc.errors[i].second.c_str());
        EXPECT_EQ(errs[i].at("code"), "required");
      }
    }
  }
  // Nothing was stored.
  auto got = json::parse(srv->Get(path, Auth()).body).at("data");
  // One comparison covers all cases above, since they all went to this account. It includes
  // updated_at, so a write without visible changes would fail it too.
  EXPECT_EQ(got, u);
  // Null keys leave the fields as they are.
  auto res = srv->Put(path, "{\"status\":null,\"email\":null,\"full_name\":null}", Auth());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::parse(res.body).at("data").at("status"), "active");
  EXPECT_EQ(json::parse(res.body).at("data").at("email"), u.at("email"));
}

TEST_F(UserTest, SoftDelete) {
  auto self = Create("hapusdiri");
  std::string self_id(self.at("id").as_string());
  // The token carries the account's own id as the caller, which is what makes this a deletion of
  // oneself. The permissions are the full default set, so the refusal doesn't come from a missing
  // permission.
  auto res = srv->Delete("/api/v1/users/" + self_id, Auth(kCentreA, self_id));
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(json::parse(res.body).at("message"), "Cannot delete your own account");

  auto victim = Create("dihapus", {kRoleDoctor});
  std::string path = "/api/v1/users/" + std::string(victim.at("id").as_string());
  res = srv->Delete(path, Auth());
  EXPECT_EQ(res.status, 204);
  EXPECT_TRUE(res.body.empty());

  // Hidden from every read and write, the row kept with its mark.
  EXPECT_EQ(srv->Get(path, Auth()).status, 404);
  EXPECT_EQ(srv->Put(path, "{\"full_name\":\"Lagi\"}", Auth()).status, 404);
  EXPECT_EQ(srv->Delete(path, Auth()).status, 404);
  EXPECT_EQ(json::parse(srv->Get("/api/v1/users?search=dihapus", Auth()).body).at("meta").at("total"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = 'dihapus' AND deleted_at IS NOT NULL AND "
                  "updated_by = '" +
                  std::string(kCallerA) + "'"),
            1);
  // Its username and e-mail are free again.
  Create("dihapus");
}

TEST_F(UserTest, ListFiltersSortsAndPages) {
  // A centre of its own, so that other tests' accounts do not interfere.
  const std::string centre = "0c000000-0000-4000-8000-00000000000c";
  const std::string caller = "cccccccc-0000-4000-8000-000000000001";
  Exec("INSERT INTO puskesmas (id, code, name, type) VALUES ('" + centre + "', 'PKM-C', 'Puskesmas C', 'Rawat Inap')");
  auto auth = Auth(centre, caller);
  auto list = [&](const std::string& query) {
    auto res = srv->Get("/api/v1/users" + query, auth);
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body);
  };
  // Keeps the order of the page, so the same helper serves the filter cases and the sort cases.
  auto names = [](const json::value& doc) {
    std::vector<std::string> out;
    for (const auto& u : doc.at("data").as_array()) out.emplace_back(u.at("username").as_string());
    return out;
  };

  // Empty centre: [] data, total 0, one page.
  auto empty = list("");
  EXPECT_EQ(empty.at("message"), "Users retrieved successfully");
  EXPECT_TRUE(empty.at("data").as_array().empty());
  // The whole meta object is compared, which also fixes the default page size of 20.
  EXPECT_EQ(empty.at("meta"), json::parse("{\"page\":1,\"per_page\":20,\"total\":0,\"total_pages\":1}"));

  // The creation order charlie, alpha, bravo is neither alphabetical nor its reverse. Newest first
  // gives bravo, alpha, charlie, while username descending gives charlie, bravo, alpha, so a wrong
  // sort key can't pass by chance. The nip is there for the search by number.
  auto charlie = Create("charlie", {kRoleDoctor}, "\"nip\":\"199001012020121001\"", centre, caller);
  Create("alpha", {kRoleNurse}, "", centre, caller);
  Create("bravo", {kRoleNurse, kRoleDoctor}, "", centre, caller);
  // Makes one account differ in status. Descending order puts "inactive" before "active", so bravo
  // leads that sort; the other two tie, which is why that case asks for a single row.
  Exec("UPDATE users SET status = 'inactive' WHERE username = 'bravo'");

  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Unknown sort keys, sort orders and malformed role ids fall back or are ignored and never give
  // an error, while an unknown status simply matches nobody. In the search cases %25 decodes to a
  // single percent sign, which matches all three accounts, and 19900101 is the start of charlie's
  // nip.
  std::vector<Case> cases = {
      // Newest first by default; "ascending" is not "asc".
      {"", {"bravo", "alpha", "charlie"}},
      {"?sort_order=ascending", {"bravo", "alpha", "charlie"}},
      {"?sort_by=username&sort_order=AsC", {"alpha", "bravo", "charlie"}},
      {"?sort_by=username", {"charlie", "bravo", "alpha"}},
      {"?sort_by=full_name&sort_order=asc", {"alpha", "bravo", "charlie"}},
      {"?sort_by=email&sort_order=desc", {"charlie", "bravo", "alpha"}},
      {"?sort_by=status&sort_order=desc&per_page=1", {"bravo"}},
      // A key outside the table sorts by creation time.
      {"?sort_by=password_hash&sort_order=asc", {"charlie", "alpha", "bravo"}},
      {"?sort_by=u.id%3BDROP%20TABLE%20users&sort_order=asc", {"charlie", "alpha", "bravo"}},
      {"?search=ALP", {"alpha"}},
      {"?search=%25", {"bravo", "alpha", "charlie"}},
      {"?search=19900101", {"charlie"}},
      {"?status=inactive", {"bravo"}},
      {"?status=nothing", {}},
      {"?role_id=" + std::string(kRoleDoctor) + "&sort_by=username&sort_order=asc", {"bravo", "charlie"}},
      {"?role_id=not-a-uuid&sort_by=username&sort_order=asc", {"alpha", "bravo", "charlie"}},
      {"?per_page=2&page=2&sort_by=username&sort_order=asc", {"charlie"}},
      {"?per_page=2&page=5", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    EXPECT_EQ(names(list(tc.query)), tc.want);
  }
  // Three accounts at two a page make two pages. The requested page 5 is echoed and not clamped to
  // the last one, and the total stays correct although the page is empty.
  EXPECT_EQ(list("?per_page=2&page=5").at("meta"),
            json::parse("{\"page\":5,\"per_page\":2,\"total\":3,\"total_pages\":2}"));
  // Listed users carry their roles, without permissions.
  auto one = list("?search=charlie").at("data").at(0);
  EXPECT_EQ(one, charlie);
  // The trailing slash reaches the same route.
  EXPECT_EQ(srv->Get("/api/v1/users/", auth).status, 200);
}

// The account row and its role links are one write: a link that fails (the
// same role twice) leaves neither a new account nor a changed profile.
TEST_F(UserTest, FailedRoleLinksLeaveNothingWritten) {
  auto res = srv->Post("/api/v1/users", UserBody("terulang", "terulang@pkm.go.id", {kRoleNurse, kRoleNurse}), Auth());
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = 'terulang'"), 0);
  auto u = Create("terulang");  // the name and address are still free
  std::string path = "/api/v1/users/" + std::string(u.at("id").as_string());
  std::string twice = "[" + Quote(kRoleDoctor) + "," + Quote(kRoleDoctor) + "]";
  // The new full name is valid and differs from the stored one, so finding the old name afterwards
  // shows that the profile change was undone together with the failed links.
  res = srv->Put(path, "{\"full_name\":\"Tidak Tersimpan\",\"role_ids\":" + twice + "}", Auth());
  EXPECT_EQ(res.status, 500) << res.body;
  auto after = json::parse(srv->Get(path, Auth()).body).at("data");
  EXPECT_EQ(after.at("full_name"), "Nama terulang");
  EXPECT_EQ(RoleCodes(after), (std::vector<std::string>{"nurse"}));
}

TEST_F(UserTest, PermissionGates) {
  // The body of the create is valid and its username is free, so the 403 can only come from the
  // missing permission.
  auto read_only = Auth(kCentreA, kCallerA, {"users:read"});
  EXPECT_EQ(srv->Get("/api/v1/users", read_only).status, 200);
  EXPECT_EQ(srv->Post("/api/v1/users", UserBody("gated", "gated@pkm.go.id", {kRoleNurse}), read_only).status, 403);
  // The write permission doesn't include deletion. The id belongs to no account, yet the answer is
  // 403 and not 404, so the permission is checked before the lookup.
  EXPECT_EQ(srv->Delete("/api/v1/users/12345678-1234-4234-8234-123456789abc", Auth(kCentreA, kCallerA, {"users:write"}))
                .status,
            403);
  EXPECT_EQ(srv->Get("/api/v1/users").status, 401);
}

// The reads the account flows rely on.
TEST_F(UserTest, RepositoryReadsForTheAccountFlows) {
  // Works on the server's own pool without HTTP, so it sees the accounts the API calls create.
  area::auth::AuthRepository repo(srv->DB()->Pool);
  auto ctx = platform::Context::Background();
  auto u = Create("login1", {kRoleDoctor, kRoleNurse});
  auto id = *platform::Uuid::Parse(std::string(u.at("id").as_string()));

  auto by_name = repo.FindByUsername(*ctx, "login1");
  // These reads answer in two layers: the outer one tells whether the query worked, the inner one
  // whether a row was found. Both have to be checked before the record is used.
  ASSERT_TRUE(by_name && *by_name);
  EXPECT_EQ((*by_name)->id, id);
  EXPECT_TRUE((*by_name)->IsActive());
  EXPECT_FALSE((*by_name)->IsLocked());
  EXPECT_TRUE((*by_name)->roles.empty());  // not loaded here
  auto by_mail = repo.FindByEmail(*ctx, "login1@pkm.go.id");
  ASSERT_TRUE(by_mail && *by_mail);
  // Usernames are compared exactly, so the upper-case form finds nothing. That is a successful
  // query with an empty result, not an error.
  auto missing = repo.FindByUsername(*ctx, "LOGIN1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // Doctor and nurse share permissions: each code once.
  auto codes = repo.UserRolesAndPermissions(*ctx, id);
  ASSERT_TRUE(codes) << codes.error().Text();
  EXPECT_EQ(codes->first, (std::vector<std::string>{"doctor", "nurse"}));
  auto perms = repo.UserPermissions(*ctx, id);
  ASSERT_TRUE(perms);
  // Two separate reads have to agree on the number of permissions; if only one of them dropped
  // duplicates, the sizes would differ.
  EXPECT_EQ(perms->size(), codes->second.size());
  EXPECT_NE(std::find(codes->second.begin(), codes->second.end(), "patients:read"), codes->second.end());
  EXPECT_EQ(std::count(codes->second.begin(), codes->second.end(), "patients:read"), 1);

  // Login bookkeeping: every wrong password counts, the fifth sets the
  // lock, and a locked account checks none.
  using area::auth::Checked;
  // Counts how often the password callback really runs. Six attempts follow but only five checks
  // are expected, which proves that the locked account is refused without looking at the password.
  int checks = 0;
  auto wrong = [&] {
    ++checks;
    return false;
  };
  for (int i = 1; i <= 4; ++i) {
    auto attempt = repo.CheckAttempt(*ctx, id, wrong);
    ASSERT_TRUE(attempt) << attempt.error().Text();
    EXPECT_EQ(*attempt, Checked::kWrong) << i;
  }
  auto fifth = repo.CheckAttempt(*ctx, id, wrong);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(*fifth, Checked::kLocks);
  auto refused = repo.CheckAttempt(*ctx, id, wrong);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, Checked::kLocked);
  EXPECT_EQ(checks, 5);
  auto locked = repo.FindByID(*ctx, id);
  ASSERT_TRUE(locked && *locked);
  EXPECT_EQ((*locked)->failed_login_attempts, 5);
  EXPECT_TRUE((*locked)->IsLocked());
  // Reading by id loads the roles, unlike the read by username above.
  EXPECT_EQ((*locked)->roles.size(), 2u);
  // Once the lock ran out, the right password sets the count back to 0.
  testsupport::DbExec(*srv,
                      "UPDATE users SET locked_until = NOW() - interval '1 second', failed_login_attempts = 4 "
                      "WHERE id = '" +
                          id.String() + "'");
  auto right = repo.CheckAttempt(*ctx, id, [] { return true; });
  ASSERT_TRUE(right) << right.error().Text();
  EXPECT_EQ(*right, Checked::kRight);
  auto released = repo.FindByID(*ctx, id);
  ASSERT_TRUE(released && *released);
  // The row was set to 4 failed attempts just before, so 0 here can only come from the successful
  // attempt.
  EXPECT_EQ((*released)->failed_login_attempts, 0);
  // Sets a lock that is still running, so that the check after the password change means
  // something; with an expired lock IsLocked would be false whatever UpdatePassword did.
  testsupport::DbExec(*srv,
                      "UPDATE users SET locked_until = NOW() + interval '1 minute' WHERE id = '" + id.String() + "'");
  ASSERT_TRUE(repo.UpdatePassword(*ctx, id, "$argon2id$v=19$m=65536,t=3,p=2$x$y"));
  auto after = repo.FindByID(*ctx, id);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->failed_login_attempts, 0);
  EXPECT_TRUE((*after)->IsLocked());  // the lock stays
  EXPECT_TRUE((*after)->last_login_at.has_value());
  EXPECT_TRUE((*after)->password_changed_at.has_value());
  // The JSON form of the record never shows the secret or the lock.
  std::string text = platform::json::ToJSON(**after);
  EXPECT_EQ(text.find("password_hash"), std::string::npos);
  EXPECT_EQ(text.find("locked_until"), std::string::npos);
  EXPECT_EQ(text.find("failed_login_attempts"), std::string::npos);
  EXPECT_NE(text.find("\"last_login_at\""), std::string::npos);

  // The doctors of a centre, by full name, without roles or last login.
  area::user::UserRepository users(srv->DB()->Pool);
  // The scope joins the context with the centre the search is limited to.
  auto doctors = users.FindByRoleCode(platform::Scope{*ctx, *platform::Uuid::Parse(kCentreA)}, "doctor");
  ASSERT_TRUE(doctors);
  // Centre A also holds doctors made by other tests, so the list is searched for this account and
  // not compared as a whole.
  bool found = false;
  for (const auto& d : *doctors)
    if (d.id == id) {
      found = true;
      // The account has two roles and a last login at this point, so empty values show that this
      // read leaves them out.
      EXPECT_TRUE(d.roles.empty());
      EXPECT_FALSE(d.last_login_at.has_value());
    }
  EXPECT_TRUE(found);
  auto unknown = repo.UpdatePassword(*ctx, platform::Uuid::New(), "x");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);  // no such account
}

// Sixteen creates of one username at once, then sixteen of one e-mail
// address: one account each time, the conflict answer of a later create for
// the others, never a 5xx. A taken username is still answered before a
// refused role.
TEST_F(UserTest, SimultaneousCreatesOfOneNameMakeOneAccount) {
  // Sends each body from its own thread and gives the answers in the order of the bodies.
  auto all_at_once = [](const std::vector<std::string>& bodies) {
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed. Growing the vector while they run would move the elements under them.
    std::vector<testsupport::HttpResponse> out(bodies.size());
    // Opens once as many threads have arrived as there are bodies, so the requests leave together
    // and not one by one as the threads start. The count has to equal the number of threads, or
    // they would wait forever.
    std::latch start(static_cast<std::ptrdiff_t>(bodies.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < bodies.size(); ++i) {
      // The index is captured by value because the loop changes it while the thread runs. The rest
      // is captured by reference, which holds only because the threads are joined before this
      // function returns.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        out[i] = srv->Post("/api/v1/users", bodies[i], Auth());
      });
    }
    for (auto& t : threads) t.join();
    return out;
  };
  struct Race {
    const char* name;
    std::string count_sql;
    std::function<std::string(int)> body;
  };
  // In each race only one field is shared and the other carries the index, so a conflict can come
  // from that field alone.
  std::vector<Race> races = {
      {"one username", "SELECT count(*) FROM users WHERE username = 'raceuser' AND deleted_at IS NULL",
       [](int i) { return UserBody("raceuser", "raceuser" + std::to_string(i) + "@pkm.go.id", {kRoleNurse}); }},
      {"one email", "SELECT count(*) FROM users WHERE email = 'racemail@pkm.go.id' AND deleted_at IS NULL",
       [](int i) { return UserBody("racemail" + std::to_string(i), "racemail@pkm.go.id", {kRoleNurse}); }},
  };
  for (const auto& race : races) {
    SCOPED_TRACE(race.name);
    std::vector<std::string> bodies;
    for (int i = 0; i < 16; ++i) bodies.push_back(race.body(i));
    auto answers = all_at_once(bodies);
    // The answer a create of the taken name gets once the race is over.
    auto later = srv->Post("/api/v1/users", race.body(99), Auth());
    EXPECT_EQ(later.status, 409) << later.body;
    int created = 0;
    for (const auto& res : answers) {
      EXPECT_LT(res.status, 500) << res.body;
      if (res.status == 201) {
        ++created;
      } else {
        EXPECT_EQ(res.status, 409) << res.body;
        // The losers' bodies have to equal the later answer byte for byte, so a client can't tell
        // a lost race from a name taken long ago.
        EXPECT_EQ(res.body, later.body);
      }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(Count(race.count_sql), 1);
  }
  // Breaks two rules at once, a taken username and a role of another centre, with a free e-mail
  // address. The 409 shows which one is answered first; the role alone would give 422.
  auto foreign = srv->Post(
      "/api/v1/users", UserBody("raceuser", "foreign2@pkm.go.id", {"0b000000-0000-4000-9000-0000000000b1"}), Auth());
  EXPECT_EQ(foreign.status, 409) << foreign.body;
  EXPECT_EQ(json::parse(foreign.body).at("message"), "Username already exists");
}

}  // namespace
