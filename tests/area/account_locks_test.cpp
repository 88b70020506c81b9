// Roles and the accounts that hold them, changed at once over real HTTP
// against the whole server, PostgreSQL and Redis: changes of the roles'
// permissions, deletions of roles, changes of the accounts' roles and logins
// of the holders, all together, meet no deadlock in PostgreSQL (each takes
// the roles before the accounts) and all answer.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/auth/password.hpp"
#include "platform/db/db.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

namespace json = boost::json;

using testsupport::HttpResponse;
using testsupport::Quote;

constexpr const char* kCentre = "00000000-0000-4000-8000-000000000001";  // seeded
constexpr const char* kPassword = "Rahasia#123";

const platform::Context& Ctx() {
  static auto ctx = platform::Context::Background();
  return *ctx;
}

class AccountLocksTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }

  static std::vector<std::string> Super() {
    return testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"},
                                     "11111111-1111-4111-8111-111111111111", kCentre);
  }
  static std::string One(const std::string& sql, const std::string& arg = "") {
    auto row = arg.empty() ? srv->DB()->Pool->QueryRow(Ctx(), sql) : srv->DB()->Pool->QueryRow(Ctx(), sql, arg);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? std::string((*row)->Text(0)) : "";
  }
  // A role of the centre with the permission; its id.
  static std::string MakeRole(const std::string& code, const std::string& permission) {
    auto res = srv->Post("/api/v1/roles",
                         "{\"code\":" + Quote(code) + ",\"name\":" + Quote("Peran " + code) +
                             ",\"permission_ids\":[\"" + permission + "\"]}",
                         Super());
    EXPECT_EQ(res.status, 201) << res.body;
    if (res.status != 201) return "";
    return std::string(json::parse(res.body).at("data").at("id").as_string());
  }
  // An account of the centre holding the role; its id.
  static std::string MakeUser(const std::string& username, const std::string& role) {
    auto hash = auth::HashPassword(kPassword);
    EXPECT_TRUE(hash.has_value());
    auto row = srv->DB()->Pool->QueryRow(Ctx(),
                                         "INSERT INTO users (puskesmas_id, username, email, password_hash, full_name, "
                                         "status) VALUES ($1, $2, $3, $4, $5, 'active') RETURNING id::text",
                                         std::string(kCentre), username, username + "@puskesmas.test", *hash,
                                         "Pengguna " + username);
    EXPECT_TRUE(row && *row);
    std::string id(row && *row ? (*row)->Text(0) : "");
    testsupport::DbExec(*srv, "INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", {id, role});
    return id;
  }
  // The deadlocks PostgreSQL has counted in the test's database, once the
  // counts of the sessions that ended are in (they are sent at intervals).
  static int64_t Deadlocks() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto tx = srv->DB()->Pool->Begin(Ctx());
    EXPECT_TRUE(tx);
    if (!tx) return -1;
    (void)tx->Exec(Ctx(), "SELECT pg_stat_clear_snapshot()");
    auto row = tx->QueryRow(Ctx(), "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()");
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->Get<int64_t>(0) : -1;
  }
};

// A role's change of permissions waits for its role's row while an account
// joins the role and a second change of that account's roles waits for the
// account's row (both rows held from test connections): once both rows are
// let go, the role's change takes its holders and the account's change the
// role, and neither waits for the other. No deadlock is counted, and both
// answer 200.
TEST_F(AccountLocksTest, AJoiningHolderAndTheRolesChangeMeetNoDeadlock) {
  const std::string read = One("SELECT id::text FROM permissions WHERE code = 'users:read'");
  const std::string patients = One("SELECT id::text FROM permissions WHERE code = 'patients:read'");
  const std::string role = MakeRole("kunci_gabung", read);
  const std::string doctor = One("SELECT id::text FROM roles WHERE code = 'doctor' AND is_system");
  const std::string user = MakeUser("kunci.gabung", doctor);
  auto waiters = [] {
    auto row = srv->DB()->Pool->QueryRow(
        Ctx(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
    return row && *row ? (*row)->Get<int64_t>(0) : -1;
  };
  // Until done or one more session waits for a lock than before.
  auto settle = [&](const std::atomic<bool>& done, int64_t before) {
    for (int i = 0; i < 2000 && !done.load() && waiters() <= before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  const int64_t deadlocks = Deadlocks();
  const int64_t idle = waiters();

  // The role's row held so that a change of it waits, while accounts may
  // still take it in share.
  auto role_row = srv->DB()->Pool->Begin(Ctx());
  ASSERT_TRUE(role_row);
  ASSERT_TRUE(role_row->Exec(Ctx(), "SELECT id FROM roles WHERE id = $1::uuid FOR KEY SHARE", role));
  HttpResponse changed, joined, moved;
  std::atomic<bool> changed_done{false}, joined_done{false}, moved_done{false};
  std::thread change([&] {
    changed =
        srv->Put("/api/v1/roles/" + role, "{\"permission_ids\":[\"" + read + "\",\"" + patients + "\"]}", Super());
    changed_done = true;
  });
  settle(changed_done, idle);
  // The account joins the role.
  std::thread join([&] {
    joined = srv->Put("/api/v1/users/" + user, "{\"role_ids\":[\"" + role + "\"]}", Super());
    joined_done = true;
  });
  settle(joined_done, idle + 1);
  join.join();
  // The account's row held, and a second change of its roles waiting for it.
  auto user_row = srv->DB()->Pool->Begin(Ctx());
  ASSERT_TRUE(user_row);
  ASSERT_TRUE(user_row->Exec(Ctx(), "SELECT id FROM users WHERE id = $1::uuid FOR UPDATE", user));
  const int64_t waiting = waiters();
  std::thread move([&] {
    moved = srv->Put("/api/v1/users/" + user, "{\"role_ids\":[\"" + role + "\",\"" + doctor + "\"]}", Super());
    moved_done = true;
  });
  settle(moved_done, waiting);
  ASSERT_TRUE(role_row->Commit(Ctx()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(user_row->Commit(Ctx()));
  change.join();
  move.join();
  EXPECT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(Deadlocks(), deadlocks);
}

// Two roles and four holders; at once: the roles' permissions changed back
// and forth, a third role made, given to a holder and deleted, the holders'
// roles moved between the roles, and the holders logging in. No deadlock, and
// every answer is one the change may give (no 500, no time limit).
TEST_F(AccountLocksTest, RoleAndAccountChangesAtOnceMeetNoDeadlock) {
  const std::string read = One("SELECT id::text FROM permissions WHERE code = 'users:read'");
  const std::string patients = One("SELECT id::text FROM permissions WHERE code = 'patients:read'");
  const std::vector<std::string> roles = {MakeRole("kunci_satu", read), MakeRole("kunci_dua", patients)};
  std::vector<std::string> users, names;
  for (int i = 0; i < 4; ++i) {
    names.push_back("kunci.user" + std::to_string(i));
    users.push_back(MakeUser(names.back(), roles[i % 2]));
  }
  const int64_t before = Deadlocks();

  constexpr int kRounds = 25;
  std::atomic<int> failed{0};
  auto expect = [&](const HttpResponse& res, std::initializer_list<long> ok, const char* what) {
    for (long s : ok)
      if (res.status == s) return;
    ++failed;
    ADD_FAILURE() << what << ": " << res.status << " " << res.body;
  };
  std::vector<std::function<void()>> work;
  // Three of them, two on one role at a time.
  for (int r = 0; r < 3; ++r)
    work.emplace_back([&, r] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string perms = i % 2 ? "[\"" + read + "\",\"" + patients + "\"]" : "[\"" + read + "\"]";
        expect(srv->Put("/api/v1/roles/" + roles[(i + r) % 2], "{\"permission_ids\":" + perms + "}", Super()), {200},
               "role update");
      }
    });
  work.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string gone = MakeRole("kunci_hapus" + std::to_string(i), read);
      expect(
          srv->Put("/api/v1/users/" + users[i % 4], "{\"role_ids\":[\"" + gone + "\",\"" + roles[0] + "\"]}", Super()),
          {200}, "user update to a role then deleted");
      expect(srv->Delete("/api/v1/roles/" + gone, Super()), {204}, "role deletion");
    }
  });
  for (int u = 0; u < 4; ++u)
    work.emplace_back([&, u] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string ids = i % 3 == 0   ? "[\"" + roles[0] + "\"]"
                                : i % 3 == 1 ? "[\"" + roles[1] + "\"]"
                                             : "[\"" + roles[0] + "\",\"" + roles[1] + "\"]";
        expect(srv->Put("/api/v1/users/" + users[u], "{\"role_ids\":" + ids + "}", Super()), {200}, "user update");
        expect(srv->Post("/api/v1/auth/login",
                         "{\"username\":" + Quote(names[u]) + ",\"password\":" + Quote(kPassword) + "}"),
               {200}, "login");
      }
    });
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& w : work) threads.emplace_back(w);
  for (auto& t : threads) t.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::printf("%zu threads of %d rounds in %lld ms\n", work.size(), kRounds, static_cast<long long>(took.count()));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Deadlocks(), before);
}

}  // namespace
