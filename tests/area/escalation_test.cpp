// Granting rights over real HTTP: a caller assigns only roles whose
// permissions it holds and puts into a role only codes it holds ("*" only a
// holder of "*"), for create and update of users and of roles; it changes or
// deletes only accounts whose permissions it holds; and the seeded centre
// administrator, which holds every code but "*", staffs its centre.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "frame/db/postgres.hpp"
#include "frame/db/redis.hpp"
#include "frame/session/sessions.hpp"
#include "platform/auth/password.hpp"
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
// Inserted by SetUpTestSuite. Tokens from Auth name centre A, so rows of this centre lie outside
// what those callers may assign.
constexpr const char* kCentreB = "0b000000-0000-4000-8000-00000000000b";
// Default account of the tokens. Because no user has this id, a case that uses it can't touch the
// rules about editing or deleting one's own account.
constexpr const char* kCaller = "aaaaaaaa-0000-4000-8000-0000000000e1";
// System roles seeded with the schema.
constexpr const char* kSuperAdmin = "00000000-0000-4000-9000-000000000001";
constexpr const char* kAdmin = "00000000-0000-4000-9000-000000000002";
constexpr const char* kDoctor = "00000000-0000-4000-9000-000000000003";
// A well-formed UUID, so it is answered as an unknown id and not as bad input: 422 among role ids,
// 404 as a user in the path.
constexpr const char* kNoSuchID = "12345678-1234-4234-8234-123456789abc";
// Compared as a whole string, final newline included, so any change to the envelope's wording or
// layout shows up in every 403 case.
constexpr const char* kForbidden = "{\"success\":false,\"message\":\"Insufficient permissions\"}\n";

using testsupport::Quote;

// Writes a JSON array of strings: {a, b} becomes ["a","b"] and an empty vector becomes []. The
// opening bracket makes the size 1 before the first item, which is why a comma is due only when
// the size is above 1.
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& i : items) {
    if (out.size() > 1) out += ',';
    out += Quote(i);
  }
  return out + "]";
}

// Fixture whose helpers are static and share one server and database. Centre B is inserted once
// for the suite, so the tests give their users and roles names that differ from one test to the
// next; a repeated name could collide with rows left by an earlier test.
class EscalationTest : public testsupport::ServerTest {
 protected:
  // StartServer has to come first, since Exec reaches the database through srv.
  static void SetUpTestSuite() {
    StartServer();
    Exec(std::string("INSERT INTO puskesmas (id, code, name, type) VALUES ('") + kCentreB +
         "', 'PKM-B', 'Puskesmas B', 'Rawat Inap')");
  }

  static void Exec(const std::string& sql) { testsupport::DbExec(*srv, sql); }
  // The first column of the first row as text ("" for NULL or no row).
  static std::string Text(const std::string& sql) {
    auto row = srv->DB()->Pool->QueryRow(*platform::Context::Background(), sql);
    // This fails for a query that could not run, not for one that found no row. A missing row
    // reads as "", so a caller that needs the row must compare the text.
    EXPECT_TRUE(row.has_value()) << sql;
    return row && *row && !(*row)->IsNull(0) ? std::string((*row)->Text(0)) : std::string();
  }
  static std::vector<std::string> Column(const std::string& sql) {
    auto rows = srv->DB()->Pool->Select<std::string>(*platform::Context::Background(), sql);
    // Records a broken query as a failure. Without it the empty list returned below would pass in
    // a comparison that expects no rows.
    EXPECT_TRUE(rows.has_value()) << sql;
    return rows ? *rows : std::vector<std::string>{};
  }

  // The role endpoints take permission ids while the tests speak in codes, so each code is looked
  // up here, in the order given. An unknown code fails the test and leaves an empty string in its
  // place, so the positions still match.
  static std::vector<std::string> PermissionIDs(const std::vector<std::string>& codes) {
    std::vector<std::string> out;
    for (const auto& c : codes) {
      auto row = srv->DB()->Pool->QueryRow(*platform::Context::Background(),
                                           "SELECT id::text FROM permissions WHERE code = $1", c);
      EXPECT_TRUE(row && *row) << c;
      out.push_back(row && *row ? std::string((*row)->Text(0)) : std::string());
    }
    return out;
  }

  // The codes go into the token as given and need not match any role of the account in the
  // database. That lets a case give a caller exactly the permissions it wants to try. The token's
  // centre is always A.
  static std::vector<std::string> Auth(const std::vector<std::string>& perms, const std::string& caller = kCaller) {
    return testsupport::StaffHeaders(srv->Config(), perms, caller, kCentreA);
  }

  // A role of centre A with these permission codes, made by a holder of "*".
  static std::string MakeRole(const std::string& code, const std::vector<std::string>& perms) {
    // Sent with "*" so that any set of codes is accepted, including "*" itself, whatever the rule
    // under test allows other callers.
    auto res = srv->Post("/api/v1/roles",
                         "{\"code\":" + Quote(code) + ",\"name\":" + Quote("Peran " + code) +
                             ",\"permission_ids\":" + List(PermissionIDs(perms)) + "}",
                         Auth({"*"}));
    // Reports the response before it is parsed. The test goes on after a failure here, and at()
    // then throws if the body has no data.id.
    EXPECT_EQ(res.status, 201) << res.body;
    return std::string(json::parse(res.body).at("data").at("id").as_string());
  }

  // A user of centre A with these roles, made by a holder of "*".
  static std::string MakeUser(const std::string& username, const std::vector<std::string>& role_ids) {
    // The account gets the password written in UserBody, which the login in
    // TheCentreAdministratorStaffsItsCentre repeats.
    auto res = srv->Post("/api/v1/users", UserBody(username, role_ids), Auth({"*"}));
    EXPECT_EQ(res.status, 201) << res.body;
    return std::string(json::parse(res.body).at("data").at("id").as_string());
  }

  static std::string UserBody(const std::string& username, const std::vector<std::string>& role_ids) {
    // Email and full name are derived from the username, so a new username gives a new email too.
    // The expected states later rely on the "Nama " prefix: user kelola5 is named "Nama kelola5".
    return "{\"username\":" + Quote(username) + ",\"email\":" + Quote(username + "@pkm.go.id") +
           ",\"password\":\"Secret#123\",\"full_name\":" + Quote("Nama " + username) +
           ",\"role_ids\":" + List(role_ids) + "}";
  }

  // Queries of what a refused request must leave as it was.
  static std::string UserState(const std::string& id) {
    // Gives sorted role codes and name, such as "admin|Nama adminsendiri". Sorting keeps the text
    // equal whatever order the rows come in. For a user without roles string_agg is NULL, which
    // makes the whole concatenation NULL, and Text returns "".
    return "SELECT string_agg(r.code, ',' ORDER BY r.code) || '|' || u.full_name FROM users u "
           "LEFT JOIN user_roles ur ON ur.user_id = u.id LEFT JOIN roles r ON r.id = ur.role_id "
           "WHERE u.id = '" +
           id + "' GROUP BY u.full_name";
  }
  static std::string RoleState(const std::string& id) {
    // COALESCE keeps the name visible for a role without codes: "Biasa Saja|" instead of NULL. The
    // LEFT JOINs keep such a role in the result at all.
    return "SELECT r.name || '|' || COALESCE(string_agg(p.code, ',' ORDER BY p.code), '') FROM roles r "
           "LEFT JOIN role_permissions rp ON rp.role_id = r.id LEFT JOIN permissions p ON p.id = rp.permission_id "
           "WHERE r.id = '" +
           id + "' GROUP BY r.name";
  }
  static std::string Count(const std::string& table, const std::string& column, const std::string& value) {
    // Table and column names can't be bound as parameters, so the query is put together from text.
    // The arguments are literals of this file.
    return "SELECT COUNT(*)::text FROM " + table + " WHERE " + column + " = '" + value + "'";
  }

  // One request and its expected answer. The cases are filled in by position, so the order of
  // these fields is part of every table below; a new field belongs at the end or in each row.
  struct Case {
    const char* name;
    std::vector<std::string> holds;  // the caller's token
    std::string caller;              // the token's account; empty: one that is no account
    std::string method, path, body;
    long status;
    std::string state;  // a query whose answer a refusal leaves unchanged
  };

  // Each case in turn: the status, the gate's 403 envelope, and on any
  // refusal the state as it was.
  static void Run(const std::vector<Case>& cases) {
    // Cases share the database and are not rolled back, so an accepted change is the starting
    // point of the next case on the same row. Reordering a table can change what its cases prove.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Read before the request, so that the same query can be compared afterwards. For an
      // accepted case the value is read but not used.
      std::string before = Text(c.state);
      const std::string caller = c.caller.empty() ? kCaller : c.caller;
      // A change of the caller's own roles ends its earlier tokens: the next
      // one is issued after that, as a login issues it.
      session::Sessions(srv->Redis(), std::chrono::hours(1)).AwaitCutoff(*platform::Context::Background(), caller);
      // Auth is called here, after the wait, so that the token is issued past the cutoff. A token
      // built together with the case table could already have been ended by an earlier case that
      // changed this account's roles.
      auto res = srv->Do({c.method, c.path, c.body, Auth(c.holds, caller)});
      EXPECT_EQ(res.status, c.status) << res.body;
      // The other refusals, 404 and 422, are checked by status alone, as their bodies differ by
      // cause.
      if (c.status == 403) {
        EXPECT_EQ(res.body, kForbidden);
      }
      // Covers 404 and 422 as well as 403: a refused create must leave the count at 0, and a
      // refused update must not have saved part of its fields.
      if (c.status >= 400) {
        EXPECT_EQ(Text(c.state), before) << c.state;
      }
    }
  }
};

TEST_F(EscalationTest, UsersGetOnlyRolesWithinTheCallersPermissions) {
  // What the seeded administrator role holds, as its token would carry it.
  const auto admin = Column(
      "SELECT p.code FROM permissions p JOIN role_permissions rp ON rp.permission_id = p.id "
      "WHERE rp.role_id = '" +
      std::string(kAdmin) + "' ORDER BY p.code");
  // Stops the test here because an empty list would not even carry users:write. The admin cases
  // that expect 403 would then pass for the wrong reason.
  ASSERT_FALSE(admin.empty());
  // users:write lets the caller use the create and update routes and grants nothing else, so a 403
  // in its cases comes from the roles being assigned. The reader differs by one code, which turns
  // the same assignment of read_role into a success.
  const std::vector<std::string> users_only = {"users:write"};
  const std::vector<std::string> reader = {"users:write", "patients:read"};

  const std::string empty_role = MakeRole("tanpa_hak", {});
  const std::string read_role = MakeRole("baca_pasien", {"patients:read"});
  // Holds "*" without being the seeded super administrator, so the cases show that a role is
  // judged by its codes and not by its id.
  const std::string wild_role = MakeRole("serba_bisa", {"*"});
  // Inserted with SQL because MakeRole sends a centre A token, while this role has to belong to
  // centre B.
  const std::string foreign_role = "0b000000-0000-4000-9000-0000000000e1";
  Exec(std::string("INSERT INTO roles (id, puskesmas_id, code, name) VALUES ('") + foreign_role + "', '" + kCentreB +
       "', 'milik_b', 'Milik B')");

  // Starts with a role without permissions, so a caller holding just users:write is allowed to
  // change this account, and a refusal comes from the roles it tries to add.
  const std::string staff = MakeUser("stafbiasa", {empty_role});
  const std::string chief = MakeUser("kepalasuper", {kSuperAdmin});
  // An administrator that edits its own account.
  const std::string self = MakeUser("adminsendiri", {kAdmin});

  // Returns the query and not its answer, so that Run can ask it both before and after the
  // request. Each create case has its own username: the count stays 0 when refused and is 1 when
  // granted.
  auto made = [](const std::string& username) { return Count("users", "username", username); };
  auto create = [](const std::string& username, const std::vector<std::string>& role_ids) {
    return UserBody(username, role_ids);
  };
  // Names no other field. The list replaces the roles the account had, so a role to be kept must
  // be sent again.
  auto roles = [](const std::vector<std::string>& ids) { return "{\"role_ids\":" + List(ids) + "}"; };
  const std::string users = "/api/v1/users";
  const std::string staff_path = users + "/" + staff;
  const std::string chief_path = users + "/" + chief;
  const std::string self_path = users + "/" + self;

  // The staff account moves through its cases: three refusals leave it with empty_role, then it is
  // renamed, loses its roles and receives read_role. The refusal for patients:read must come
  // before that last step. The self account goes from admin to admin plus doctor and back to
  // admin, and each accepted change ends its earlier tokens.
  std::vector<Case> cases = {
      // Create.
      {"* assigns super_admin", {"*"}, "", "POST", users, create("usuper", {kSuperAdmin}), 201, made("usuper")},
      {"admin assigns super_admin", admin, "", "POST", users, create("uesc1", {kSuperAdmin}), 403, made("uesc1")},
      {"admin assigns a role holding *", admin, "", "POST", users, create("uesc2", {wild_role}), 403, made("uesc2")},
      {"admin assigns admin", admin, "", "POST", users, create("uadmin", {kAdmin}), 201, made("uadmin")},
      // The administrator holds every code but "*".
      {"admin assigns doctor", admin, "", "POST", users, create("udoctor", {kDoctor}), 201, made("udoctor")},
      {"admin assigns admin and doctor", admin, "", "POST", users, create("uadmdoc", {kAdmin, kDoctor}), 201,
       made("uadmdoc")},
      {"users:write assigns a role without permissions", users_only, "", "POST", users, create("uempty", {empty_role}),
       201, made("uempty")},
      {"users:write assigns patients:read", users_only, "", "POST", users, create("uesc5", {read_role}), 403,
       made("uesc5")},
      {"holder of patients:read assigns it", reader, "", "POST", users, create("uread", {read_role}), 201,
       made("uread")},
      // Ids outside the caller's reach answer as before, ahead of the rule.
      {"unknown role id beside super_admin", admin, "", "POST", users, create("uesc6", {kSuperAdmin, kNoSuchID}), 422,
       made("uesc6")},
      {"another centre's role beside super_admin", admin, "", "POST", users,
       create("uesc7", {kSuperAdmin, foreign_role}), 422, made("uesc7")},

      // Update of another account.
      {"admin adds super_admin with a new name", admin, "", "PUT", staff_path,
       "{\"full_name\":\"Tidak Tersimpan\",\"role_ids\":" + List({empty_role, kSuperAdmin}) + "}", 403,
       UserState(staff)},
      {"admin adds admin and super_admin", admin, "", "PUT", staff_path, roles({kAdmin, kSuperAdmin}), 403,
       UserState(staff)},
      {"users:write replaces with patients:read", users_only, "", "PUT", staff_path, roles({read_role}), 403,
       UserState(staff)},
      {"users:write changes fields only", users_only, "", "PUT", staff_path, "{\"full_name\":\"Staf Biasa\"}", 200,
       UserState(staff)},
      {"users:write sends an empty role list", users_only, "", "PUT", staff_path, roles({}), 200, UserState(staff)},
      {"holder of patients:read replaces with it", reader, "", "PUT", staff_path, roles({read_role}), 200,
       UserState(staff)},
      // An account holding "*" is changed only by a holder of "*".
      {"admin keeps super_admin and adds admin", admin, "", "PUT", chief_path, roles({kSuperAdmin, kAdmin}), 403,
       UserState(chief)},

      // An account that edits its own roles.
      {"admin gives itself super_admin", admin, self, "PUT", self_path, roles({kAdmin, kSuperAdmin}), 403,
       UserState(self)},
      {"admin gives itself a role holding *", admin, self, "PUT", self_path, roles({wild_role}), 403, UserState(self)},
      {"admin gives itself doctor", admin, self, "PUT", self_path, roles({kAdmin, kDoctor}), 200, UserState(self)},
      {"admin re-sends its own roles", admin, self, "PUT", self_path, roles({kAdmin}), 200, UserState(self)},
  };
  Run(cases);

  // The granted ones took effect.
  EXPECT_EQ(Text(UserState(staff)), "baca_pasien|Staf Biasa");
  // The one request against this account was refused, so it still has the role and name it was
  // made with.
  EXPECT_EQ(Text(UserState(chief)), "super_admin|Nama kepalasuper");
  EXPECT_EQ(Text(UserState(self)), "admin|Nama adminsendiri");
  // Run compares states for refusals only, so the rows that accepted creates should have left are
  // checked here.
  for (const char* u : {"usuper", "uadmin", "udoctor", "uadmdoc", "uempty", "uread"})
    EXPECT_EQ(Text(made(u)), "1") << u;
}

TEST_F(EscalationTest, RolesGetOnlyCodesTheCallerHolds) {
  // roles:write lets the caller use the role routes and is also the one code this caller can pass
  // on. The clerk adds two read codes, enough to mix held and unheld codes in one request.
  const std::vector<std::string> roles_only = {"roles:write"};
  const std::vector<std::string> clerk = {"roles:write", "users:read", "patients:read"};

  const std::string plain = MakeRole("biasa", {"patients:read"});
  const std::string wild = MakeRole("bebas", {"*"});
  // A role the caller holds itself: the clerk's token carries its codes.
  const std::string own = MakeRole("milik_sendiri", clerk);

  auto made = [](const std::string& code) { return Count("roles", "code", code); };
  auto create = [](const std::string& code, const std::vector<std::string>& codes) {
    return "{\"code\":" + Quote(code) + ",\"name\":" + Quote("Peran " + code) +
           ",\"permission_ids\":" + List(PermissionIDs(codes)) + "}";
  };
  // The list is the full set the role should have afterwards. A code left out is taken away, and
  // an empty list clears the role.
  auto perms = [](const std::vector<std::string>& codes) {
    return "{\"permission_ids\":" + List(PermissionIDs(codes)) + "}";
  };
  const std::string roles = "/api/v1/roles";
  const std::string plain_path = roles + "/" + plain;
  const std::string wild_path = roles + "/" + wild;
  const std::string own_path = roles + "/" + own;

  // An update is judged by the codes it adds. Sending {*, users:write} to a role that has {*} adds
  // users:write, which a roles:write caller lacks, so it is refused; sending {*} alone adds
  // nothing and passes. The order matters: plain is renamed, keeps its code and is then emptied,
  // and own must lose users:read before it can get it back.
  std::vector<Case> cases = {
      // Create.
      {"* puts * into a role", {"*"}, "", "POST", roles, create("r_wild", {"*"}), 201, made("r_wild")},
      {"roles:write puts * into a role", roles_only, "", "POST", roles, create("r_esc1", {"*"}), 403, made("r_esc1")},
      {"roles:write puts users:write into a role", roles_only, "", "POST", roles, create("r_esc2", {"users:write"}),
       403, made("r_esc2")},
      {"roles:write puts roles:write into a role", roles_only, "", "POST", roles, create("r_same", {"roles:write"}),
       201, made("r_same")},
      {"held codes and one more", clerk, "", "POST", roles,
       create("r_esc3", {"users:read", "patients:read", "patients:write"}), 403, made("r_esc3")},
      {"held codes only", clerk, "", "POST", roles, create("r_held", {"users:read", "patients:read"}), 201,
       made("r_held")},
      {"no codes", roles_only, "", "POST", roles, "{\"code\":\"r_bare\",\"name\":\"Tanpa Hak\"}", 201, made("r_bare")},

      // Update of a role the caller does not hold.
      {"roles:write adds *", roles_only, "", "PUT", plain_path, perms({"patients:read", "*"}), 403, RoleState(plain)},
      {"roles:write adds users:write with a new name", roles_only, "", "PUT", plain_path,
       "{\"name\":\"Tidak Tersimpan\",\"permission_ids\":" + List(PermissionIDs({"patients:read", "users:write"})) +
           "}",
       403, RoleState(plain)},
      {"roles:write renames only", roles_only, "", "PUT", plain_path, "{\"name\":\"Biasa Saja\"}", 200,
       RoleState(plain)},
      {"roles:write keeps the role's codes", roles_only, "", "PUT", plain_path, perms({"patients:read"}), 200,
       RoleState(plain)},
      {"roles:write removes the role's codes", roles_only, "", "PUT", plain_path, perms({}), 200, RoleState(plain)},
      // Codes the role already has are not granted again.
      {"roles:write keeps * of a role", roles_only, "", "PUT", wild_path, perms({"*"}), 200, RoleState(wild)},
      {"roles:write keeps * and adds users:write", roles_only, "", "PUT", wild_path, perms({"*", "users:write"}), 403,
       RoleState(wild)},

      // The caller's own role.
      {"own role gets *", clerk, "", "PUT", own_path, perms({"roles:write", "users:read", "patients:read", "*"}), 403,
       RoleState(own)},
      {"own role gets users:write", clerk, "", "PUT", own_path,
       perms({"roles:write", "users:read", "patients:read", "users:write"}), 403, RoleState(own)},
      {"own role loses users:read", clerk, "", "PUT", own_path, perms({"roles:write", "patients:read"}), 200,
       RoleState(own)},
      // What the caller holds is its token's list, not the role as it is now.
      {"own role gets users:read back", clerk, "", "PUT", own_path,
       perms({"roles:write", "patients:read", "users:read"}), 200, RoleState(own)},
  };
  Run(cases);

  // Nothing follows the bar because the last accepted update removed the role's one code. The new
  // name comes from the rename before it; the name sent along with users:write was refused and
  // must not appear.
  EXPECT_EQ(Text(RoleState(plain)), "Biasa Saja|");
  EXPECT_EQ(Text(RoleState(wild)), "Peran bebas|*");
  // The codes come back in alphabetical order, not in the order the last request sent them.
  EXPECT_EQ(Text(RoleState(own)), "Peran milik_sendiri|patients:read,roles:write,users:read");
  for (const char* r : {"r_wild", "r_same", "r_held", "r_bare"}) EXPECT_EQ(Text(made(r)), "1") << r;
}

// Changing and deleting accounts: only those whose permissions the caller
// holds itself ("*" accounts only by a holder of "*"); any other answers the
// gate's 403 and stays as it was. Each case has an account of its own.
TEST_F(EscalationTest, AccountsAreChangedOnlyWithinTheCallersPermissions) {
  const auto admin = Column(
      "SELECT p.code FROM permissions p JOIN role_permissions rp ON rp.permission_id = p.id "
      "WHERE rp.role_id = '" +
      std::string(kAdmin) + "' ORDER BY p.code");
  // Both codes are needed, as the rows use PUT as well as DELETE. With them a 403 comes from what
  // the target account holds and not from a missing code for the route.
  std::vector<std::string> clerk = {"users:write", "users:delete"};
  std::vector<std::string> reader = {"users:write", "users:delete", "patients:read"};
  const std::vector<std::string> everything = {"*"};

  // A short form of Case. The loop below makes a role and an account from target, then turns
  // action into a method and body.
  struct Row {
    const char* name;
    std::vector<std::string> caller;  // the caller's token
    std::vector<std::string> target;  // the codes of the account's one role; {} a role without any
    const char* action;               // rename, deactivate or delete
    long status;
  };
  // A caller passes when its codes cover all of the target's. Equal sets are enough, as when an
  // administrator deactivates another; one code more on the target refuses it, as when a holder of
  // patients:read meets an account that also has patients:write.
  const std::vector<Row> rows = {
      {"admin renames a * account", admin, everything, "rename", 403},
      {"admin deactivates a * account", admin, everything, "deactivate", 403},
      {"admin deletes a * account", admin, everything, "delete", 403},
      {"* renames a * account", everything, everything, "rename", 200},
      {"* deletes a * account", everything, everything, "delete", 204},
      {"admin renames a doctor", admin, {"patients:read", "medical_records:write"}, "rename", 200},
      {"admin deactivates a doctor", admin, {"patients:read", "medical_records:write"}, "deactivate", 200},
      {"admin deletes a doctor", admin, {"patients:read", "medical_records:write"}, "delete", 204},
      {"users:write renames a doctor", clerk, {"patients:read", "medical_records:write"}, "rename", 403},
      {"users:write deactivates a doctor", clerk, {"patients:read", "medical_records:write"}, "deactivate", 403},
      {"users:delete deletes a doctor", clerk, {"patients:read", "medical_records:write"}, "delete", 403},
      {"holder of patients:read renames its like", reader, {"patients:read"}, "rename", 200},
      {"holder of patients:read deletes its like", reader, {"patients:read"}, "delete", 204},
      {"holder of patients:read renames one with more", reader, {"patients:read", "patients:write"}, "rename", 403},
      {"users:write renames an account without rights", clerk, {}, "rename", 200},
      {"users:write deletes an account without rights", clerk, {}, "delete", 204},
      {"users:write renames an administrator", clerk, admin, "rename", 403},
      {"admin deactivates an administrator", admin, admin, "deactivate", 200},
  };
  std::vector<Case> cases;
  int n = 0;
  for (const auto& r : rows) {
    // Numbering starts at 1, so rows[i] belongs to user "kelola" + (i + 1). The check after Run
    // finds the accounts by this name, so both places must count alike.
    const std::string tag = std::to_string(++n);
    const std::string role = MakeRole("kelola_" + tag, r.target);
    const std::string id = MakeUser("kelola" + tag, {role});
    const std::string path = "/api/v1/users/" + id;
    // Reads as name, status and whether the account is still undeleted, for example "Nama
    // kelola1|active|true". A delete sets deleted_at and keeps the row, so the row count would not
    // show it.
    const std::string state =
        "SELECT full_name || '|' || status || '|' || (deleted_at IS NULL)::text FROM users "
        "WHERE id = '" +
        id + "'";
    // Copied into a std::string so that == compares the text; on the const char* it would compare
    // addresses.
    const std::string action = r.action;
    if (action == "rename") {
      cases.push_back({r.name, r.caller, "", "PUT", path, "{\"full_name\":\"Nama Lain\"}", r.status, state});
    } else if (action == "deactivate") {
      cases.push_back({r.name, r.caller, "", "PUT", path, "{\"status\":\"inactive\"}", r.status, state});
    } else {
      cases.push_back({r.name, r.caller, "", "DELETE", path, "", r.status, state});
    }
  }
  Run(cases);
  // What was allowed took effect.
  for (size_t i = 0; i < rows.size(); ++i) {
    // For refused rows Run has already shown that nothing changed.
    if (rows[i].status >= 400) continue;
    SCOPED_TRACE(rows[i].name);
    // The query does not filter on deleted_at, so it finds deleted accounts too.
    const std::string id = Text("SELECT id::text FROM users WHERE username = 'kelola" + std::to_string(i + 1) + "'");
    const std::string action = rows[i].action;
    // Each action changes one part and leaves the other two: row 4, a rename, gives "Nama
    // Lain|active|true"; row 5, a delete, "Nama kelola5|active|false"; row 7, a deactivation,
    // "Nama kelola7|inactive|true".
    const std::string want = action == "rename"       ? "Nama Lain|active|true"
                             : action == "deactivate" ? "Nama kelola" + std::to_string(i + 1) + "|inactive|true"
                                                      : "Nama kelola" + std::to_string(i + 1) + "|active|false";
    EXPECT_EQ(Text("SELECT full_name || '|' || status || '|' || (deleted_at IS NULL)::text FROM users WHERE id = '" +
                   id + "'"),
              want);
  }

  // Deleting one's own account stays refused as such, whatever it holds; an
  // unknown account is missing for every caller.
  const std::string chief = MakeUser("kelolasendiri", {kSuperAdmin});
  // In the first case the token lacks "*" while its own account holds it, so the permission rule
  // alone would answer 403. The expected 422 shows that the check for one's own account comes
  // first. The unknown id has no row to watch, so the number of users stands in as the state.
  std::vector<Case> own = {
      {"own * account with users:delete", clerk, chief, "DELETE", "/api/v1/users/" + chief, "", 422,
       "SELECT (deleted_at IS NULL)::text FROM users WHERE id = '" + chief + "'"},
      {"unknown account", clerk, "", "DELETE", std::string("/api/v1/users/") + kNoSuchID, "", 404,
       "SELECT COUNT(*)::text FROM users"},
      {"unknown account renamed", clerk, "", "PUT", std::string("/api/v1/users/") + kNoSuchID,
       "{\"full_name\":\"Nama Lain\"}", 404, "SELECT COUNT(*)::text FROM users"},
  };
  Run(own);
}

// The seeded centre administrator holds every code but "*" and
// "puskesmas:write" (the registry of every centre), so it gives every role of
// its centre but the super administrator's; signed in with its own token, it
// makes a doctor.
TEST_F(EscalationTest, TheCentreAdministratorStaffsItsCentre) {
  // Lists the codes the role lacks apart from the two exceptions, so a permission added to the
  // schema but not to this role is named in the failure. The next check covers the other side,
  // that neither exception is held; together they fix the exact set.
  EXPECT_EQ(Column("SELECT p.code FROM permissions p WHERE p.code NOT IN ('*', 'puskesmas:write') AND NOT EXISTS "
                   "(SELECT 1 FROM role_permissions rp WHERE rp.permission_id = p.id AND rp.role_id = '" +
                   std::string(kAdmin) + "')"),
            std::vector<std::string>{});
  EXPECT_EQ(Text("SELECT COUNT(*)::text FROM role_permissions rp JOIN permissions p ON p.id = rp.permission_id "
                 "WHERE p.code IN ('*', 'puskesmas:write') AND rp.role_id = '" +
                 std::string(kAdmin) + "'"),
            "0");

  MakeUser("kepalapkm", {kAdmin});
  // Signs in instead of calling Auth, so the permissions in the token are those the server derives
  // from the seeded role and not a list chosen by the test.
  auto login = srv->Post("/api/v1/auth/login", "{\"username\":\"kepalapkm\",\"password\":\"Secret#123\"}");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token(json::parse(login.body).at("data").at("access_token").as_string());
  const std::vector<std::string> auth = {Bearer(token)};

  auto doctor = srv->Post("/api/v1/users", UserBody("dokterbaru", {kDoctor}), auth);
  EXPECT_EQ(doctor.status, 201) << doctor.body;
  // Every other system role too, but the super administrator's.
  const auto roles = Column("SELECT id::text FROM roles WHERE is_system AND code NOT IN ('super_admin', 'doctor')");
  // With no rows the loop would run zero times and prove nothing.
  ASSERT_FALSE(roles.empty());
  int n = 0;
  for (const auto& r : roles) {
    // The counter gives each account its own username and email, so a refusal can't stem from a
    // duplicate.
    auto res = srv->Post("/api/v1/users", UserBody("stafpkm" + std::to_string(++n), {r}), auth);
    EXPECT_EQ(res.status, 201) << r << ": " << res.body;
  }
  auto chief = srv->Post("/api/v1/users", UserBody("superbaru", {kSuperAdmin}), auth);
  EXPECT_EQ(chief.status, 403) << chief.body;
  EXPECT_EQ(chief.body, kForbidden);
}

// The administrator of one centre changes neither the registry of centres
// nor the code lists every centre shares; the super administrator does.
TEST_F(EscalationTest, TheCentreAdministratorKeepsToItsCentre) {
  // An administrator of centre B, signed in with its own token.
  auto hash = auth::HashPassword("Secret#123");
  ASSERT_TRUE(hash.has_value());
  // One statement inserts the user and hands its generated id to the role assignment, so no second
  // query is needed to find it.
  testsupport::DbExec(*srv,
                      "WITH u AS (INSERT INTO users (puskesmas_id, username, email, password_hash, full_name, status) "
                      "VALUES ($1, 'adminpkmb', 'adminpkmb@pkm.go.id', $2, 'Admin B', 'active') RETURNING id) "
                      "INSERT INTO user_roles (user_id, role_id) SELECT id, $3 FROM u",
                      {kCentreB, *hash, kAdmin});
  auto login = srv->Post("/api/v1/auth/login", "{\"username\":\"adminpkmb\",\"password\":\"Secret#123\"}");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::vector<std::string> admin_b = {
      Bearer(std::string(json::parse(login.body).at("data").at("access_token").as_string()))};
  const std::string insufficient = "{\"success\":false,\"message\":\"Insufficient permissions\"}\n";
  // Holds both fields that the request against centre A tries to change, so either one getting
  // through would show in the comparison after the loop.
  const std::string centre_a =
      Text(std::string("SELECT name || '|' || is_active::text FROM puskesmas WHERE id = '") + kCentreA + "'");
  // COALESCE turns an empty table into "", so the comparison also works when no codes are loaded.
  const std::string icd = Text("SELECT COALESCE(string_agg(code || name, ','), '') FROM icd10_codes");

  // Hides the fixture's Case inside this test. Caller and status are left out because every
  // request here uses the same token and must answer 403.
  struct Case {
    const char* what;
    std::string method, path, body;
  };
  const Case cases[] = {
      {"create a centre", "POST", "/api/v1/puskesmas",
       R"({"code":"PKM-X","name":"Puskesmas Baru","type":"non_rawat_inap"})"},
      {"rename another centre", "PUT", std::string("/api/v1/puskesmas/") + kCentreA,
       R"({"name":"Diambil Alih","is_active":false})"},
      {"its own centre's registry entry", "PUT", std::string("/api/v1/puskesmas/") + kCentreB,
       R"({"name":"Diambil Alih"})"},
      {"the shared ICD-10 list", "POST", "/api/v1/master/icd10/import",
       R"({"items":[{"code":"A09","name":"Diganti"}]})"},
      {"the shared ICD-9-CM list", "POST", "/api/v1/master/icd9cm/import",
       R"({"items":[{"code":"99.99","name":"Diganti"}]})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto res = srv->Json(tc.method, tc.path, tc.body, admin_b);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, insufficient);
  }
  // The refused requests must also have had no effect: no new centre, and centre A and the ICD-10
  // list as they were read before the loop.
  EXPECT_EQ(Text(Count("puskesmas", "code", "PKM-X")), "0");
  EXPECT_EQ(Text(std::string("SELECT name || '|' || is_active::text FROM puskesmas WHERE id = '") + kCentreA + "'"),
            centre_a);
  EXPECT_EQ(Text("SELECT COALESCE(string_agg(code || name, ','), '') FROM icd10_codes"), icd);

  // The super administrator passes every one of these gates.
  auto super = Auth({"*"});
  // An empty list gets past the permission gate and is accepted, without putting codes into a list
  // that all centres share.
  EXPECT_EQ(srv->Post("/api/v1/master/icd9cm/import", R"({"items":[]})", super).status, 200);
  EXPECT_EQ(srv->Post("/api/v1/master/icd10/import", R"({"items":[]})", super).status, 200);
  auto renamed = srv->Put(std::string("/api/v1/puskesmas/") + kCentreB,
                          R"({"code":"PKM-B","name":"Puskesmas B Baru","type":"Rawat Inap"})", super);
  EXPECT_EQ(renamed.status, 200) << renamed.body;
}

}  // namespace
