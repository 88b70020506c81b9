// The attempts of a password check (area/auth/face.hpp).
#include <algorithm>
#include <chrono>
#include <string>

#include "area/auth/face.hpp"
#include "platform/db/db.hpp"
#include "platform/fiber.hpp"

namespace area::auth {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;

namespace {

// Checks of one account at a time, failures counted included.
constexpr int32_t kSlots = kLockThreshold + 1;
// How often an attempt that found no room looks again.
constexpr std::chrono::milliseconds kWaitStep{10};

// The account's slots are the advisory locks (key, 0..kSlots-1), key a hash of
// the table and the account (accounts that share a hash share slots: they
// wait the more, never check more).
constexpr const char* kKey = "(hashtext($1) & 2147483647)";

struct Statements {
  std::string take, held, state, wrong, right;
};

Statements For(std::string_view table, std::string_view living) {
  Statements s;
  s.take = std::string("SELECT pg_try_advisory_xact_lock(") + kKey + ", $2)";
  // The slots of the key held now, across all sessions of the database.
  s.held = std::string(
               "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 "
               "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND classid = ") +
           kKey + "::oid AND objid < $2::oid";
  s.state =
      "SELECT failed_login_attempts, locked_until FROM " + std::string(table) + " WHERE id = $1" + std::string(living);
  s.wrong = "UPDATE " + std::string(table) +
            " SET failed_login_attempts = failed_login_attempts + 1, "
            "locked_until = CASE WHEN failed_login_attempts >= $2 THEN $3 ELSE locked_until END WHERE id = $1" +
            std::string(living) + " RETURNING failed_login_attempts > $2";
  s.right = "UPDATE " + std::string(table) + " SET failed_login_attempts = 0, last_login_at = NOW() WHERE id = $1" +
            std::string(living);
  return s;
}

enum class Room { kAdmitted, kFull, kLocked };

// Takes a slot of the account in tx and reads whether the attempt may check.
Expected<Room> Admit(const platform::Context& ctx, db::Tx& tx, const Statements& sql, const std::string& key,
                     const platform::Uuid& id) {
  bool slot = false;
  for (int32_t i = 0; i < kSlots && !slot; ++i) {
    auto took = tx.SelectOne<bool>(ctx, sql.take, key, i);
    if (!took) return Fail(took.error().Wrap("failed to take a login check slot"));
    slot = took->value_or(false);
  }
  if (!slot) return Room::kFull;
  // The slots first, the count after: a check that ends frees its slot only
  // once its failure is committed, so it is counted in one or both.
  auto held = tx.SelectOne<int64_t>(ctx, sql.held, key, kSlots);
  if (!held) return Fail(held.error().Wrap("failed to count login checks"));
  auto state = tx.QueryRow(ctx, sql.state, id);
  if (!state) return Fail(state.error().Wrap("failed to read the login attempts"));
  if (!*state) return Room::kLocked;
  const auto failures = (*state)->Get<int32_t>(0);
  const auto locked_until = (*state)->Get<std::optional<platform::Time>>(1);
  if (locked_until && platform::Time::NowUTC() < *locked_until) return Room::kLocked;
  // Once a lock ran out, one check at a time (its failure locks again).
  const int64_t room = std::max<int64_t>(kSlots - failures, 1);
  return held->value_or(0) <= room ? Room::kAdmitted : Room::kFull;
}

}  // namespace

Expected<Checked> CheckAttempt(const db::Pool& pool, const platform::Context& ctx, std::string_view table,
                               std::string_view living, const platform::Uuid& id, const std::function<bool()>& check) {
  const Statements sql = For(table, living);
  const std::string key = std::string(table) + ":" + id.String();
  for (;;) {
    if (ctx.Done()) return Checked::kEnded;
    AttemptContext actx;
    auto tx = pool.Begin(*actx);
    if (!tx) return Fail(tx.error().Wrap("failed to begin the login attempt"));
    auto room = Admit(*actx, *tx, sql, key, id);
    if (!room) return std::unexpected(room.error());
    if (*room == Room::kLocked) return Checked::kLocked;
    if (*room == Room::kFull) {
      // The slot (if any) goes back with the transaction while this one waits.
      (void)tx->Rollback(*actx);
      platform::fiber::SleepUntil(platform::fiber::Clock::now() + kWaitStep);
      continue;
    }
    // Answered already (the time limit) or for nobody: no check.
    if (ctx.Done()) return Checked::kEnded;
    if (check()) {
      if (auto n = tx->Exec(*actx, sql.right, id); !n) return Fail(n.error().Wrap("failed to record login"));
      if (auto c = tx->Commit(*actx); !c) return Fail(c.error().Wrap("failed to record login"));
      return Checked::kRight;
    }
    const platform::Time now = platform::Time::NowUTC();
    auto locks = tx->SelectOne<bool>(*actx, sql.wrong, id, kLockThreshold, now.Add(kLockDuration));
    if (!locks) return Fail(locks.error().Wrap("failed to count the failed login"));
    if (auto c = tx->Commit(*actx); !c) return Fail(c.error().Wrap("failed to count the failed login"));
    return locks->value_or(false) ? Checked::kLocks : Checked::kWrong;
  }
}

}  // namespace area::auth
