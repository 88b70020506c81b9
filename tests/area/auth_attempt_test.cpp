// A login's reserved attempt is given back however its request ends: a
// right password, or a check that never ran, leaves the account's count of
// failed attempts as it was when the time limit answers first or the client
// resets. A trigger holds the account's update at the step under test (the
// reservation, or the give-back of the right password) on an advisory lock
// the test holds until the request is over, and keeps a journal of the
// updates that went through.
#include <gtest/gtest.h>

#include <chrono>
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
  // When the trigger holds an update of the account (NEW and OLD rows).
  const char* holds;
  bool reset;  // the client resets, else the time limit answers 504
  int rounds;
};

void Exec(TestServer& srv, const std::string& sql) {
  auto r = srv.DB()->Pool->Exec(Ctx(), sql);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

void HoldUpdates(TestServer& srv, const std::string& holds) {
  Exec(srv, "CREATE TABLE IF NOT EXISTS attempt_journal (at serial, username text, before int, after int)");
  Exec(srv,
       "CREATE OR REPLACE FUNCTION hold_attempt() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF starts_with(NEW.username, 'dipotong.') AND (" +
           holds + ") THEN PERFORM pg_advisory_xact_lock(" + std::to_string(kHold) +
           "); END IF; "
           "IF NEW.failed_login_attempts IS DISTINCT FROM OLD.failed_login_attempts THEN "
           "INSERT INTO attempt_journal (username, before, after) VALUES "
           "(NEW.username, OLD.failed_login_attempts, NEW.failed_login_attempts); END IF; "
           "RETURN NEW; END $$");
  Exec(srv, "DROP TRIGGER IF EXISTS hold_attempt ON users");
  Exec(srv, "CREATE TRIGGER hold_attempt BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION hold_attempt()");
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

int32_t FailedAttempts(TestServer& srv, const std::string& username) {
  auto n = srv.DB()->Pool->QueryRow(Ctx(), "SELECT failed_login_attempts FROM users WHERE username = $1", username);
  EXPECT_TRUE(n && *n);
  return n && *n ? (*n)->Get<int32_t>(0) : -1;
}

// The account's journal: (before, after) of each change of its count.
std::vector<std::pair<int32_t, int32_t>> Journal(TestServer& srv, const std::string& username) {
  std::vector<std::pair<int32_t, int32_t>> out;
  auto rows = srv.DB()->Pool->Query(
      Ctx(), "SELECT before, after FROM attempt_journal WHERE username = $1 ORDER BY at", username);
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

TEST(AuthAttempt, RightPasswordsAndUncheckedOnesCutByTheirRequestsEndAreGivenBack) {
  const Case cases[] = {
      // The password was right; the give-back ran past the time limit.
      {"right password, time limit", "NEW.failed_login_attempts = 0 AND OLD.failed_login_attempts > 0", false, 5},
      {"right password, reset", "NEW.failed_login_attempts = 0 AND OLD.failed_login_attempts > 0", true, 2},
      // The reservation itself ran past the end: no password is checked.
      {"unchecked, time limit", "NEW.failed_login_attempts > OLD.failed_login_attempts", false, 2},
      {"unchecked, reset", "NEW.failed_login_attempts > OLD.failed_login_attempts", true, 2},
  };
  TestServer srv(true, [](config::Config& c) { c.Server.WriteTimeout = 3s; });
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string username = "dipotong." + std::to_string(++n);
    CreateUsers(srv, {username});
    HoldUpdates(srv, c.holds);
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(round);
      auto tx = srv.DB()->Pool->Begin(Ctx());
      ASSERT_TRUE(tx.has_value());
      ASSERT_TRUE(tx->Exec(Ctx(), "SELECT pg_advisory_xact_lock($1)", kHold).has_value());
      RawConn login(srv.Port(), 30, ("127.0.6." + std::to_string(n)).c_str());
      ASSERT_TRUE(login.Send(Login(username, kPassword)));
      ASSERT_TRUE(WaitHeld(srv));
      if (c.reset) {
        Reset(login);
        // The listener sees the reset and cancels the request's context.
        std::this_thread::sleep_for(500ms);
      } else {
        EXPECT_EQ(login.Read().status, 504);
      }
      ASSERT_TRUE(tx->Commit().has_value());
      // Reserved (one up), and given back (to 0).
      auto journal = WaitJournal(srv, username, 2 * (round + 1));
      ASSERT_EQ(journal.size(), 2u * (round + 1));
      EXPECT_EQ(journal[2 * round], std::make_pair(0, 1));
      EXPECT_EQ(journal[2 * round + 1], std::make_pair(1, 0));
      EXPECT_EQ(FailedAttempts(srv, username), 0);
    }
    // Not locked: the next login goes through.
    Exec(srv, "DROP TRIGGER hold_attempt ON users");
    RawConn next(srv.Port(), 30, "127.0.6.100");
    next.Send(Login(username, kPassword));
    EXPECT_EQ(next.Read().status, 200);
  }
}

}  // namespace auth_attempt_test
