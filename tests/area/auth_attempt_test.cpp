// A login's attempt is counted as its check came out however its request
// ends: a right password sets the count back to 0 and a wrong one raises it,
// also when the time limit answers first or the client resets meanwhile,
// and an attempt whose check never ran (it waited for a check slot of its
// account until its request ended) leaves the count as it was; for staff and
// patient portal accounts alike. A trigger holds the account's update of the
// step under test on an advisory lock the test holds until the request is
// over, and keeps a journal of the updates that went through; the waiting
// attempt finds the account's check slots held by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame/server/hash_lane_support.hpp"
#include "platform/db/described.hpp"

namespace auth_attempt_test {

using namespace hashlane;
using Clock = std::chrono::steady_clock;

constexpr int64_t kHold = 4242;

struct Case {
  const char* name;
  const char* password;
  // When the trigger holds an update of the account (NEW and OLD rows);
  // null: the test holds the account's check slots instead.
  const char* holds;
  bool reset;  // the client resets, else the time limit answers 504
  int rounds;
  int32_t after;  // the count after each round, from 2 before the first
};

void Exec(TestServer& srv, const std::string& sql) {
  auto r = srv.DB()->Pool->Exec(Ctx(), sql);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

void HoldUpdates(TestServer& srv, const std::string& table, const std::string& holds) {
  Exec(srv, "CREATE TABLE IF NOT EXISTS attempt_journal (at serial, username text, before int, after int)");
  Exec(srv,
       "CREATE OR REPLACE FUNCTION hold_attempt() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF starts_with(NEW.username, 'dipotong') AND (" +
           holds + ") THEN PERFORM pg_advisory_xact_lock(" + std::to_string(kHold) +
           "); END IF; "
           "IF NEW.failed_login_attempts IS DISTINCT FROM OLD.failed_login_attempts THEN "
           "INSERT INTO attempt_journal (username, before, after) VALUES "
           "(NEW.username, OLD.failed_login_attempts, NEW.failed_login_attempts); END IF; "
           "RETURN NEW; END $$");
  Exec(srv, "DROP TRIGGER IF EXISTS hold_attempt ON " + table);
  Exec(srv, "CREATE TRIGGER hold_attempt BEFORE UPDATE ON " + table + " FOR EACH ROW EXECUTE FUNCTION hold_attempt()");
}

// True once a statement of this database waits for the test's lock.
bool WaitHeld(TestServer& srv) {
  auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    auto n = srv.DB()->Pool->QueryRow(
        Ctx(),
        "SELECT count(*)::int FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = $1 "
        "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
        static_cast<int32_t>(kHold));
    if (n && *n && (*n)->Get<int32_t>(0) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int32_t FailedAttempts(TestServer& srv, const std::string& table, const std::string& username) {
  auto n =
      srv.DB()->Pool->QueryRow(Ctx(), "SELECT failed_login_attempts FROM " + table + " WHERE username = $1", username);
  EXPECT_TRUE(n && *n);
  return n && *n ? (*n)->Get<int32_t>(0) : -1;
}

// The account's journal: (before, after) of each change of its count.
std::vector<std::pair<int32_t, int32_t>> Journal(TestServer& srv, const std::string& username) {
  std::vector<std::pair<int32_t, int32_t>> out;
  auto rows = srv.DB()->Pool->Query(Ctx(), "SELECT before, after FROM attempt_journal WHERE username = $1 ORDER BY at",
                                    username);
  EXPECT_TRUE(rows.has_value());
  if (!rows) return out;
  for (const auto& row : *rows) out.emplace_back(row.Get<int32_t>(0), row.Get<int32_t>(1));
  return out;
}

// Waits (at most 15 s) until the account's journal has n changes.
std::vector<std::pair<int32_t, int32_t>> WaitJournal(TestServer& srv, const std::string& username, size_t n) {
  auto end = Clock::now() + 15s;
  auto journal = Journal(srv, username);
  while (journal.size() < n && Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    journal = Journal(srv, username);
  }
  return journal;
}

// A login of the staff or of the patient portal, as the client sends it.
std::string PortalLogin(const std::string& username, const std::string& password) {
  std::string body =
      "{\"identifier\":" + testsupport::Quote(username) + ",\"password\":" + testsupport::Quote(password) + "}";
  return "POST /api/v1/patient-portal/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Account {
  const char* name;
  const char* table;
  // Makes the account of this username with kPassword.
  void (*create)(TestServer&, const std::string& username, int n);
  std::string (*login)(const std::string& username, const std::string& password);
};

void CreateStaff(TestServer& srv, const std::string& username, int) { CreateUsers(srv, {username}); }

void CreatePatient(TestServer& srv, const std::string& username, int n) {
  char nik[17];
  std::snprintf(nik, sizeof nik, "32730000000%05d", n);
  auto reg = srv.Post("/api/v1/patient-portal/register",
                      std::string("{\"nik\":\"") + nik +
                          "\",\"full_name\":\"Pasien Dipotong\",\"birth_date\":\"1990-05-17\","
                          "\"phone\":\"0812345" +
                          std::to_string(10000 + n) + "\",\"username\":" + testsupport::Quote(username) +
                          ",\"password\":" + testsupport::Quote(kPassword) + "}");
  ASSERT_EQ(reg.status, 201) << reg.body;
}

TEST(AuthAttempt, ChecksCutByTheirRequestsEndCountAsTheyCameOut) {
  const char* right = "NEW.failed_login_attempts = 0 AND OLD.failed_login_attempts > 0";
  const char* wrong = "NEW.failed_login_attempts > OLD.failed_login_attempts";
  const Case cases[] = {
      // The password was right; its write ran past the time limit.
      {"right password, time limit", kPassword, right, false, 3, 0},
      {"right password, reset", kPassword, right, true, 2, 0},
      // A wrong one stays counted.
      {"wrong password, time limit", "Salah#Sandi1", wrong, false, 1, 3},
      {"wrong password, reset", "Salah#Sandi1", wrong, true, 1, 3},
      // No slot came free before the end: no password is checked.
      {"unchecked, time limit", kPassword, nullptr, false, 2, 2},
      {"unchecked, reset", kPassword, nullptr, true, 2, 2},
  };
  const Account accounts[] = {
      {"staff", "users", CreateStaff, [](const std::string& u, const std::string& p) { return Login(u, p); }},
      {"portal", "patients", CreatePatient, PortalLogin},
  };
  // A limit that the login's steps up to the one held keep within on a busy
  // machine, and shorter than the write's own limit (the test holds the
  // write until the request is answered).
  TestServer srv(true, [](config::Config& c) { c.Server.WriteTimeout = 6s; });
  int n = 0;
  for (const Account& a : accounts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(a.name) + ": " + c.name);
      const std::string username = "dipotong" + std::string(a.name) + std::to_string(++n);
      a.create(srv, username, n);
      HoldUpdates(srv, a.table, c.holds ? c.holds : "false");
      for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE(round);
        Exec(srv,
             std::string("UPDATE ") + a.table + " SET failed_login_attempts = 2 WHERE username = '" + username + "'");
        const size_t journaled = Journal(srv, username).size();
        auto tx = srv.DB()->Pool->Begin(Ctx());
        ASSERT_TRUE(tx.has_value());
        if (c.holds) {
          ASSERT_TRUE(tx->Exec(Ctx(), "SELECT pg_advisory_xact_lock($1)", kHold).has_value());
        } else {
          ASSERT_TRUE(tx->Exec(Ctx(),
                               std::string("SELECT pg_advisory_xact_lock(hashtext('") + a.table +
                                   ":' || id::text) & 2147483647, s) FROM " + a.table +
                                   ", generate_series(0, 4) s WHERE username = $1",
                               username)
                          .has_value());
        }
        RawConn login(srv.Port(), 30, ("127.0.6." + std::to_string(n)).c_str());
        ASSERT_TRUE(login.Send(a.login(username, c.password)));
        if (c.holds) {
          ASSERT_TRUE(WaitHeld(srv));
        } else {
          std::this_thread::sleep_for(300ms);
        }
        if (c.reset) {
          Reset(login);
          // The listener sees the reset and cancels the request's context.
          std::this_thread::sleep_for(500ms);
        } else {
          EXPECT_EQ(login.Read().status, 504);
        }
        ASSERT_TRUE(tx->Commit().has_value());
        if (c.holds) {
          auto journal = WaitJournal(srv, username, journaled + 1);
          ASSERT_EQ(journal.size(), journaled + 1);
          EXPECT_EQ(journal.back(), std::make_pair(2, c.after));
        } else {
          std::this_thread::sleep_for(300ms);
          EXPECT_EQ(Journal(srv, username).size(), journaled);
        }
        EXPECT_EQ(FailedAttempts(srv, a.table, username), c.after);
      }
      // Not locked.
      auto locked = srv.DB()->Pool->QueryRow(
          Ctx(), std::string("SELECT locked_until IS NOT NULL FROM ") + a.table + " WHERE username = $1", username);
      ASSERT_TRUE(locked && *locked);
      EXPECT_FALSE((*locked)->Get<bool>(0));
      Exec(srv, std::string("DROP TRIGGER hold_attempt ON ") + a.table);
    }
  }
}

}  // namespace auth_attempt_test
