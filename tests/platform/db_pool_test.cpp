// The pool, transactions, cancellation, errors and the statement cache.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "support/db_pool.hpp"
#include "support/db_support.hpp"

namespace db = platform::db;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::QueryInt;

namespace {

std::string Conninfo() {
  static const std::string c = database::ConnectionString(testsupport::FreshDatabase());
  return c;
}

std::shared_ptr<db::Pool> Open(int max_open, int min_idle = 0, std::chrono::nanoseconds health = {}) {
  db::PoolOptions o;
  o.conninfo = Conninfo();
  o.max_open = max_open;
  o.min_idle = min_idle;
  o.health_check_period = health;
  return testsupport::OpenPool(o);
}

std::shared_ptr<platform::Context> WithDeadline(std::chrono::milliseconds d) {
  auto ctx = platform::Context::Background();
  ctx->SetDeadline(Clock::now() + d);
  return ctx;
}

TEST(DbPool, TransactionsCommitAndRollBack) {
  auto pool = Open(3);
  auto ctx = platform::Context::Background();
  ASSERT_TRUE(pool->ExecScript(*ctx, "CREATE TABLE tx_items (id int PRIMARY KEY, name text NOT NULL)"));
  {
    auto tx = pool->Begin(*ctx);
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->Exec(*ctx, "INSERT INTO tx_items VALUES ($1, $2), ($3, $4)", 1, "a", 2, "b").value_or(-1), 2);
    EXPECT_EQ(QueryInt(*tx, "SELECT count(*) FROM tx_items"), 2);
    EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM tx_items"), 0);  // not yet visible outside
    ASSERT_TRUE(tx->Commit(*ctx));
    EXPECT_FALSE(tx->Exec(*ctx, "SELECT 1"));  // finished
    EXPECT_EQ(tx->Commit(*ctx).error().Text(), "tx is closed");
  }
  EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM tx_items"), 2);
  {
    auto tx = pool->Begin(*ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(*ctx, "DELETE FROM tx_items"));
  }  // dropped uncommitted: rolled back
  EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM tx_items"), 2);
  {
    auto tx = pool->Begin(*ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(*ctx, "DELETE FROM tx_items WHERE id = 1"));
    ASSERT_TRUE(tx->Rollback(*ctx));
  }
  EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM tx_items"), 2);
  {
    // A failed statement aborts the transaction; COMMIT then rolls back.
    auto tx = pool->Begin(*ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(*ctx, "DELETE FROM tx_items WHERE id = 1"));
    EXPECT_FALSE(tx->Exec(*ctx, "INSERT INTO tx_items VALUES (2, 'dup')"));
    auto c = tx->Commit(*ctx);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "commit unexpectedly resulted in rollback");
  }
  EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM tx_items"), 2);
  // InTx: the first failure rolls everything back and comes back unchanged.
  auto r = pool->InTx(*ctx, [&](db::Tx& tx) -> platform::Expected<void> {
    if (auto e = tx.Exec(*ctx, "DELETE FROM tx_items"); !e) return std::unexpected(e.error());
    return platform::Fail("stop here");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stop here");
  EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM tx_items"), 2);
  ASSERT_TRUE(pool->InTx(*ctx, [&](db::Tx& tx) -> platform::Expected<void> {
    auto e = tx.Exec(*ctx, "INSERT INTO tx_items VALUES (3, 'c')");
    if (!e) return std::unexpected(e.error());
    return {};
  }));
  EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM tx_items"), 3);
  auto s = pool->Stats();
  EXPECT_EQ(s.acquired_conns, 0);
  EXPECT_EQ(s.max_conns, 3);
}

TEST(DbPool, ErrorsCarryTheirSqlState) {
  auto pool = Open(2);
  auto ctx = platform::Context::Background();
  ASSERT_TRUE(pool->ExecScript(*ctx,
                               "CREATE TABLE uv_parent (id int PRIMARY KEY, code text UNIQUE);"
                               "CREATE TABLE uv_child (parent int REFERENCES uv_parent(id))"));
  ASSERT_TRUE(pool->Exec(*ctx, "INSERT INTO uv_parent VALUES (1, $1)", "A"));
  auto dup = pool->Exec(*ctx, "INSERT INTO uv_parent VALUES (2, $1)", "A");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(),
            "ERROR: duplicate key value violates unique constraint \"uv_parent_code_key\" (SQLSTATE 23505)");
  auto wrapped = dup.error().Wrap("failed to create parent");
  EXPECT_TRUE(db::IsUniqueViolation(wrapped));
  EXPECT_EQ(db::SqlState(wrapped), "23505");

  auto fk = pool->Exec(*ctx, "INSERT INTO uv_child VALUES (9)");
  ASSERT_FALSE(fk);
  EXPECT_TRUE(db::IsForeignKeyViolation(fk.error()));
  EXPECT_FALSE(db::IsUniqueViolation(fk.error()));

  auto syntax = pool->Query(*ctx, "SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(db::SqlState(syntax.error()), "42601");
  EXPECT_EQ(db::SqlState(platform::Error("plain text")), "");
  // A failed statement leaves the pool healthy.
  EXPECT_EQ(QueryInt(*pool, "SELECT 7"), 7);
}

TEST(DbPool, DeadlineAndCancelStopTheQuery) {
  auto pool = Open(2);
  ASSERT_EQ(QueryInt(*pool, "SELECT 1"), 1);
  auto start = Clock::now();
  auto ctx = WithDeadline(200ms);
  auto r = pool->Exec(*ctx, "SELECT pg_sleep(5) /* deadline */");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(db::IsContextError(r.error().Wrap("failed to list")));
  EXPECT_LT(Clock::now() - start, 3s);

  // Cancelled from another thread.
  auto cctx = platform::Context::Background();
  std::thread canceller([cctx] {
    std::this_thread::sleep_for(100ms);
    cctx->Cancel();
  });
  auto c = pool->Exec(*cctx, "SELECT pg_sleep(5) /* cancel */");
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "context canceled");
  EXPECT_EQ(pool->Exec(*cctx, "SELECT 1").error().Text(), "context canceled");  // already done: not sent

  // The connections were kept (ACancelledStatementKeepsItsConnection), the
  // server stopped both statements and the pool goes on working.
  EXPECT_EQ(pool->Stats().acquired_conns, 0);
  EXPECT_EQ(QueryInt(*pool, "SELECT 2"), 2);
  int64_t running = -1;
  for (int i = 0; i < 50 && running != 0; ++i) {
    running = QueryInt(*pool,
                       "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
                       "AND query LIKE 'SELECT pg_sleep(5)%'");
    if (running) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(running, 0);

  // Inside a transaction the connection is lost with the statement.
  auto bg = platform::Context::Background();
  auto tx = pool->Begin(*bg);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->Exec(*WithDeadline(100ms), "SELECT pg_sleep(5)").error().Text(), "context deadline exceeded");
  EXPECT_FALSE(tx->Commit(*bg));
}

// A statement cancelled by its context (its deadline, a cancel from another
// thread, inside a transaction too) is stopped on the server, and its
// connection, confirmed clean, serves the next statement: the pool opens no
// other one.
TEST(DbPool, ACancelledStatementKeepsItsConnection) {
  auto pool = Open(1);
  auto bg = platform::Context::Background();
  const int64_t pid = QueryInt(*pool, "SELECT pg_backend_pid()");
  auto expect_same_connection = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(pool->Stats().acquired_conns, 0);
    EXPECT_EQ(pool->Stats().total_conns, 1);
    EXPECT_EQ(pool->Stats().opened_conns, 1);
    EXPECT_EQ(QueryInt(*pool, "SELECT pg_backend_pid()"), pid);
  };

  auto r = pool->Exec(*WithDeadline(150ms), "SELECT pg_sleep(5)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  expect_same_connection("deadline");

  auto cctx = platform::Context::Background();
  std::thread canceller([cctx] {
    std::this_thread::sleep_for(100ms);
    cctx->Cancel();
  });
  auto c = pool->Exec(*cctx, "SELECT pg_sleep(5)");
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "context canceled");
  expect_same_connection("cancel");

  {
    auto tx = pool->Begin(*bg);
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->Exec(*WithDeadline(100ms), "SELECT pg_sleep(5)").error().Text(), "context deadline exceeded");
    EXPECT_FALSE(tx->Commit(*bg));  // the transaction is aborted: rolled back
  }
  expect_same_connection("inside a transaction");

  // Waiting for a lock another session holds.
  auto holder = Open(1);
  ASSERT_TRUE(holder->ExecScript(*bg, "CREATE TABLE cancel_locks (id int PRIMARY KEY)"));
  ASSERT_TRUE(holder->ExecScript(*bg, "INSERT INTO cancel_locks VALUES (1)"));
  auto held = holder->Begin(*bg);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Exec(*bg, "SELECT id FROM cancel_locks WHERE id = 1 FOR UPDATE"));
  auto waited = pool->InTx(*WithDeadline(200ms), [&](db::Tx& tx) -> platform::Expected<void> {
    auto n = tx.Exec(*WithDeadline(200ms), "UPDATE cancel_locks SET id = 2 WHERE id = 1");
    if (!n) return platform::Fail(n.error());
    return {};
  });
  ASSERT_FALSE(waited);
  EXPECT_TRUE(db::IsContextError(waited.error()));
  ASSERT_TRUE(held->Rollback(*bg));
  expect_same_connection("lock wait");
  EXPECT_EQ(QueryInt(*holder, "SELECT count(*) FROM cancel_locks WHERE id = 1"), 1);
}

// A transaction the server ends for a conflict runs again from the start and
// answers as a run that met no one: a forced serialization failure, a
// deadlock of two transactions locking two rows in opposite orders, and two
// repeatable-read transactions updating one row.
TEST(DbPool, AConflictRunsTheTransactionAgain) {
  auto pool = Open(4);
  auto bg = platform::Context::Background();
  ASSERT_TRUE(pool->ExecScript(*bg,
                               "CREATE TABLE conflict_rows (id int PRIMARY KEY, n int NOT NULL);"
                               " INSERT INTO conflict_rows VALUES (1, 0), (2, 0)"));
  auto reset = [&] { ASSERT_TRUE(pool->ExecScript(*bg, "UPDATE conflict_rows SET n = 0")); };
  auto value = [&](int id) { return QueryInt(*pool, "SELECT n FROM conflict_rows WHERE id = " + std::to_string(id)); };

  {
    SCOPED_TRACE("forced serialization failure");
    reset();
    int runs = 0;
    std::vector<int64_t> seen;  // what the caller is handed: a rerun starts it clean
    auto done = pool->InTx(*WithDeadline(10000ms), [&](db::Tx& tx) -> platform::Expected<void> {
      seen.clear();
      ++runs;
      auto n = tx.QueryRow(*bg, "UPDATE conflict_rows SET n = n + 1 WHERE id = 1 RETURNING n");
      if (!n) return platform::Fail(n.error());
      seen.push_back((**n).Get<int64_t>(0));
      if (runs == 1) {
        auto forced =
            tx.ExecScript(*bg, "DO $$ BEGIN RAISE EXCEPTION 'forced' USING ERRCODE = 'serialization_failure'; END $$");
        if (!forced) return platform::Fail(forced.error().Wrap("failed to go on"));
      }
      return {};
    });
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(seen, std::vector<int64_t>{1});
    EXPECT_EQ(value(1), 1);
  }

  {
    SCOPED_TRACE("deadlock");
    reset();
    std::latch both_hold_one(2);
    std::atomic<int> runs{0};
    auto cross = [&](int first, int second) {
      int mine = 0;
      return pool->InTx(*WithDeadline(30000ms), [&, first, second](db::Tx& tx) -> platform::Expected<void> {
        ++runs;
        auto a = tx.Exec(*bg, "UPDATE conflict_rows SET n = n + 1 WHERE id = $1", first);
        if (!a) return platform::Fail(a.error());
        if (++mine == 1) both_hold_one.arrive_and_wait();
        auto b = tx.Exec(*bg, "UPDATE conflict_rows SET n = n + 1 WHERE id = $1", second);
        if (!b) return platform::Fail(b.error());
        return {};
      });
    };
    platform::Expected<void> r1, r2;
    std::thread t1([&] { r1 = cross(1, 2); });
    std::thread t2([&] { r2 = cross(2, 1); });
    t1.join();
    t2.join();
    EXPECT_TRUE(r1) << r1.error().Text();
    EXPECT_TRUE(r2) << r2.error().Text();
    // The deadlock's victim ran again: once, or more on a busy machine, where
    // its rerun may take its first row back before the other transaction,
    // woken by the rollback, has locked it, and the two meet again.
    EXPECT_GE(runs.load(), 3);
    EXPECT_EQ(value(1), 2);
    EXPECT_EQ(value(2), 2);
  }

  {
    SCOPED_TRACE("repeatable read");
    reset();
    std::latch both_read(2);
    std::atomic<int> runs{0};
    auto add = [&](int amount) {
      int mine = 0;
      return pool->InTx(*WithDeadline(30000ms), [&, amount](db::Tx& tx) -> platform::Expected<void> {
        ++runs;
        if (auto iso = tx.Exec(*bg, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !iso)
          return platform::Fail(iso.error());
        auto n = tx.QueryRow(*bg, "SELECT n FROM conflict_rows WHERE id = 1");
        if (!n) return platform::Fail(n.error());
        if (++mine == 1) both_read.arrive_and_wait();
        auto u = tx.Exec(*bg, "UPDATE conflict_rows SET n = $1 WHERE id = 1", (**n).Get<int64_t>(0) + amount);
        if (!u) return platform::Fail(u.error());
        return {};
      });
    };
    platform::Expected<void> r1, r2;
    std::thread t1([&] { r1 = add(1); });
    std::thread t2([&] { r2 = add(10); });
    t1.join();
    t2.join();
    EXPECT_TRUE(r1) << r1.error().Text();
    EXPECT_TRUE(r2) << r2.error().Text();
    EXPECT_EQ(runs.load(), 3);
    EXPECT_EQ(value(1), 11);  // neither update lost
  }
}

// A conflict that keeps recurring is given back after the last run allowed;
// one that outlives the request's time is given back then; any other failure
// is given back at once.
TEST(DbPool, OnlyConflictsRunAgainAndOnlyAFewTimes) {
  auto pool = Open(2);
  auto bg = platform::Context::Background();
  auto failing = [&](const char* code, int& runs) {
    return [&runs, code, bg](db::Tx& tx) -> platform::Expected<void> {
      ++runs;
      auto r = tx.ExecScript(
          *bg, std::string("DO $$ BEGIN RAISE EXCEPTION 'forced' USING ERRCODE = '") + code + "'; END $$");
      if (!r) return platform::Fail(r.error());
      return {};
    };
  };
  {
    int runs = 0;
    auto r = pool->InTx(*WithDeadline(30000ms), failing("40P01", runs));
    ASSERT_FALSE(r);
    EXPECT_EQ(db::SqlState(r.error()), "40P01");
    EXPECT_EQ(runs, db::Pool::kTxAttempts);
  }
  {
    int runs = 0;
    auto r = pool->InTx(*WithDeadline(30000ms), failing("23505", runs));
    ASSERT_FALSE(r);
    EXPECT_EQ(db::SqlState(r.error()), "23505");
    EXPECT_EQ(runs, 1);
  }
  {
    // The time is up: no run after it.
    int runs = 0;
    auto ctx = WithDeadline(300ms);
    auto r = pool->InTx(*ctx, [&](db::Tx& tx) -> platform::Expected<void> {
      ++runs;
      std::this_thread::sleep_for(400ms);
      auto f = tx.ExecScript(*bg, "DO $$ BEGIN RAISE EXCEPTION 'forced' USING ERRCODE = '40001'; END $$");
      if (!f) return platform::Fail(f.error());
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(pool->Stats().acquired_conns, 0);
}

TEST(DbPool, AcquireWaitsForAFreeConnection) {
  auto pool = Open(1);
  auto bg = platform::Context::Background();
  auto held = pool->Acquire(*bg);
  ASSERT_TRUE(held);
  auto s = pool->Stats();
  EXPECT_EQ(s.total_conns, 1);
  EXPECT_EQ(s.acquired_conns, 1);
  EXPECT_EQ(s.idle_conns, 0);

  auto blocked = pool->Exec(*WithDeadline(150ms), "SELECT 1");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "context deadline exceeded");

  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    held->Release();
  });
  auto waited = pool->QueryRow(*WithDeadline(5000ms), "SELECT 42");
  releaser.join();
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->Get<int>(0), 42);
  s = pool->Stats();
  EXPECT_EQ(s.total_conns, 1);
  EXPECT_EQ(s.idle_conns, 1);

  pool->Close();
  EXPECT_EQ(pool->Exec(*bg, "SELECT 1").error().Text(), "closed pool");
  EXPECT_EQ(pool->Stats().total_conns, 0);
}

TEST(DbPool, StatementsArePreparedOncePerConnection) {
  auto pool = Open(1);
  auto ctx = platform::Context::Background();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pool->QueryRow(*ctx, "SELECT $1::int + 1", i).value()->Get<int>(0), i + 1);
  EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM pg_prepared_statements WHERE statement = 'SELECT $1::int + 1'"), 1);

  // A table changed under a prepared statement: prepared again.
  ASSERT_TRUE(pool->ExecScript(*ctx, "CREATE TABLE cache_t (a int); INSERT INTO cache_t VALUES (1)"));
  ASSERT_EQ(pool->Query(*ctx, "SELECT * FROM cache_t").value().ColumnCount(), 1);
  ASSERT_TRUE(pool->ExecScript(*ctx, "ALTER TABLE cache_t ADD COLUMN b int"));
  auto again = pool->Query(*ctx, "SELECT * FROM cache_t");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->ColumnCount(), 2);
}

// A statement planned once keeps one generic plan on its connection; the
// session's setting is back after it, whether it succeeds or fails, and the
// connection goes on serving.
TEST(DbPool, StatementsPlannedOnceKeepAGenericPlan) {
  auto pool = Open(1);
  auto ctx = platform::Context::Background();
  const int64_t pid = QueryInt(*pool, "SELECT pg_backend_pid()");
  const std::string sql = "SELECT g * $1::int FROM generate_series(1, 3) g";
  for (int i = 1; i <= 7; ++i) {
    db::Args args;
    args.Append(i);
    args.PlanOnce();
    auto rows = pool->Query(*ctx, sql, args);
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[2].Get<int>(0), 3 * i);
  }
  EXPECT_EQ(QueryInt(*pool, "SELECT generic_plans FROM pg_prepared_statements WHERE statement = '" + sql + "'"), 7);
  EXPECT_EQ(QueryInt(*pool, "SELECT custom_plans FROM pg_prepared_statements WHERE statement = '" + sql + "'"), 0);

  db::Args zero;
  zero.Append(0);
  zero.PlanOnce();
  auto failed = pool->Query(*ctx, "SELECT 1 / $1::int", zero);
  ASSERT_FALSE(failed);
  EXPECT_EQ(db::SqlState(failed.error()), "22012");

  auto setting = pool->QueryRow(*ctx, "SELECT current_setting('plan_cache_mode')");
  ASSERT_TRUE(setting && *setting);
  EXPECT_EQ((*setting)->Get<std::string>(0), "auto");
  EXPECT_EQ(QueryInt(*pool, "SELECT pg_backend_pid()"), pid);

  // In a transaction it is planned as any other statement.
  auto tx = pool->Begin(*ctx);
  ASSERT_TRUE(tx);
  db::Args two;
  two.Append(2);
  two.PlanOnce();
  auto in_tx = tx->Query(*ctx, sql, two);
  ASSERT_TRUE(in_tx) << in_tx.error().Text();
  EXPECT_EQ((*in_tx)[0].Get<int>(0), 2);
  ASSERT_TRUE(tx->Commit(*ctx));
  EXPECT_EQ(QueryInt(*pool, "SELECT custom_plans FROM pg_prepared_statements WHERE statement = '" + sql + "'"), 1);

  // Its request ends mid-statement: the connection is given up, the next
  // statement gets a fresh one in the session's own setting.
  db::Args slow;
  slow.Append(5);
  slow.PlanOnce();
  auto cut = pool->Query(*WithDeadline(100ms), "SELECT pg_sleep($1::int)", slow);
  ASSERT_FALSE(cut);
  auto after = pool->QueryRow(*ctx, "SELECT current_setting('plan_cache_mode')");
  ASSERT_TRUE(after && *after) << (after ? "no row" : after.error().Text());
  EXPECT_EQ((*after)->Get<std::string>(0), "auto");
  EXPECT_NE(QueryInt(*pool, "SELECT pg_backend_pid()"), pid);
}

// A full cache runs other statements unprepared, but makes room for one
// planned once by dropping the least recently used.
TEST(DbPool, AFullCacheMakesRoomForAStatementPlannedOnce) {
  db::PoolOptions o;
  o.conninfo = Conninfo();
  o.max_open = 1;
  o.statement_cache_size = 2;
  auto pool = db::Pool::Open(o).value();
  auto ctx = platform::Context::Background();
  auto prepared = [&] {
    auto rows = pool->Query(*ctx, "SELECT statement FROM pg_prepared_statements ORDER BY statement");
    std::vector<std::string> out;
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows)
      for (size_t i = 0; i < rows->size(); ++i) out.push_back((*rows)[i].Get<std::string>(0));
    return out;
  };
  for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 1"}) ASSERT_TRUE(pool->Exec(*ctx, sql));
  // (the listing itself runs unprepared: the cache is full)
  EXPECT_EQ(prepared(), (std::vector<std::string>{"SELECT 1", "SELECT 2"}));

  db::Args args;
  args.Append(5);
  args.PlanOnce();
  auto row = pool->QueryRow(*ctx, "SELECT $1::int + 10", args);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Get<int>(0), 15);
  EXPECT_EQ(prepared(), (std::vector<std::string>{"SELECT $1::int + 10", "SELECT 1"}));
}

TEST(DbPool, HealthCheckKeepsIdleConnectionsAndDropsDeadOnes) {
  auto pool = Open(4, 2, 30s);
  for (int i = 0; i < 100 && pool->Stats().idle_conns < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool->Stats().idle_conns, 2);
  EXPECT_EQ(pool->Stats().total_conns, 2);

  // The server ends every session of the pool; the pool notices and goes on.
  auto other = Open(1);
  auto bg = platform::Context::Background();
  ASSERT_TRUE(other->Exec(*bg,
                          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  std::this_thread::sleep_for(300ms);  // the sessions end
  EXPECT_EQ(QueryInt(*pool, "SELECT 5"), 5);
}

}  // namespace
