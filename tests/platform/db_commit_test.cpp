// What a request's context makes of its commits: a statement that finished
// is reported as finished, whatever its client did meanwhile; a request is
// settled by a COMMIT only once it succeeded; and the test switch that makes
// every transaction run twice.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "support/db_pool.hpp"
#include "support/db_support.hpp"

namespace db = platform::db;
using namespace std::chrono_literals;
using testsupport::QueryInt;

namespace {

std::shared_ptr<db::Pool> Open(bool force_rerun = false) {
  static const std::string conninfo = database::ConnectionString(testsupport::FreshDatabase());
  db::PoolOptions o;
  o.conninfo = conninfo;
  o.max_open = 4;
  o.force_rerun = force_rerun;
  return testsupport::OpenPool(o);
}

std::shared_ptr<platform::Context> Request() { return testsupport::RequestContext(30s); }

// The client leaves 100 ms into the statement. The statement sleeps through
// the cancel request that follows (the server ends it as if the cancel had
// come a moment too late) and then writes: it finished, and what it did
// stands. Outside a transaction a write is then reported as done and
// settles the request (the client's leaving no longer counts: no 499); a
// read is given its rows but leaves the request closed by its client; inside
// a transaction the statement is lost with the transaction, as any cancelled
// one. The write is a WITH ... INSERT ... SELECT, whose command tag reads
// "SELECT": the entry point says what it does.
TEST(DbCommit, AStatementThatFinishedAsItsClientLeftIsReportedAsFinished) {
  auto pool = Open();
  auto bg = platform::Context::Background();
  ASSERT_TRUE(pool->ExecScript(*bg,
                               "CREATE TABLE finished_rows (id int PRIMARY KEY);"
                               " CREATE FUNCTION sleep_through_cancel(seconds float8) RETURNS int LANGUAGE plpgsql AS"
                               " $$ BEGIN BEGIN PERFORM pg_sleep(seconds); EXCEPTION WHEN query_canceled THEN NULL;"
                               " END; RETURN 1; END $$"));
  const std::string write =
      "WITH slept AS (SELECT sleep_through_cancel(1.5) AS one), added AS (INSERT INTO finished_rows"
      " SELECT $1::int FROM slept RETURNING id) SELECT id FROM added";
  enum class Where { Write, Read, InTransaction };
  struct Case {
    const char* name;
    Where where;
    bool answered;  // the statement's answer is given
    bool stored;
    bool settled;  // the request is settled: no longer closed by its client
  };
  const Case cases[] = {
      {"a write of its own", Where::Write, true, true, true},
      {"a read of its own", Where::Read, true, false, false},
      {"a write inside a transaction", Where::InTransaction, false, false, false},
  };
  int id = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ++id;
    auto ctx = Request();
    std::thread client([ctx] {
      std::this_thread::sleep_for(100ms);
      ctx->CancelByClient();
    });
    platform::Expected<db::Rows> r;
    if (tc.where == Where::Write) {
      r = pool->Write(*ctx, write, id);
    } else if (tc.where == Where::Read) {
      r = pool->Query(*ctx, "SELECT sleep_through_cancel(1.5)");
    } else {
      auto tx = pool->Begin(*bg);
      ASSERT_TRUE(tx);
      r = tx->Write(*ctx, write, id);
      EXPECT_FALSE(tx->Commit(*bg));
    }
    client.join();
    EXPECT_EQ(r.has_value(), tc.answered) << (r ? "" : r.error().Text());
    if (!r) {
      EXPECT_EQ(r.error().Text(), "context canceled");
    }
    EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM finished_rows WHERE id = " + std::to_string(id)),
              tc.stored ? 1 : 0);
    EXPECT_EQ(ctx->Settled(), tc.settled);
    EXPECT_EQ(ctx->ClosedByClient(), !tc.settled);
    EXPECT_EQ(ctx->Done(), !tc.settled);
  }
  // The connections whose cancel may still be on its way were closed; the
  // pool goes on.
  EXPECT_EQ(pool->Stats().acquired_conns, 0);
  EXPECT_EQ(QueryInt(*pool, "SELECT 7"), 7);
}

// A COMMIT settles a request only once it succeeded. One that fails leaves
// the request as it was: a client that leaves then makes it closed by its
// client (nothing was stored); and the run after a conflict at COMMIT runs
// under a context that the client's leaving still cancels. The COMMIT's
// failures come from a deferred constraint trigger: a unique violation, and
// a serialization failure on the first run only.
TEST(DbCommit, ARequestIsSettledOnlyByACommitThatSucceeded) {
  auto pool = Open();
  auto bg = platform::Context::Background();
  ASSERT_TRUE(pool->ExecScript(
      *bg,
      "CREATE TABLE commit_rows (id int PRIMARY KEY);"
      " CREATE FUNCTION fail_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " IF current_setting('commit_test.fail', true) = 'conflict' THEN"
      "   RAISE EXCEPTION 'conflict at commit' USING ERRCODE = 'serialization_failure'; END IF;"
      " IF current_setting('commit_test.fail', true) = 'unique' THEN"
      "   RAISE EXCEPTION 'duplicate at commit' USING ERRCODE = 'unique_violation'; END IF;"
      " RETURN NULL; END $$;"
      " CREATE CONSTRAINT TRIGGER commit_rows_check AFTER INSERT ON commit_rows DEFERRABLE INITIALLY DEFERRED"
      " FOR EACH ROW EXECUTE FUNCTION fail_at_commit()"));

  {
    SCOPED_TRACE("a COMMIT that fails");
    auto ctx = Request();
    auto done = pool->InTx(*ctx, [&](db::Tx& tx) -> platform::Expected<void> {
      if (auto set = tx.ExecScript(*ctx, "SET LOCAL commit_test.fail = 'unique'"); !set) return set;
      auto n = tx.Exec(*ctx, "INSERT INTO commit_rows VALUES (1)");
      if (!n) return platform::Fail(n.error());
      return {};
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(db::SqlState(done.error()), "23505");
    EXPECT_FALSE(ctx->Settled());
    ctx->CancelByClient();
    EXPECT_TRUE(ctx->ClosedByClient());
    EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM commit_rows"), 0);
  }

  {
    SCOPED_TRACE("a rerun after a conflict at COMMIT");
    auto ctx = Request();
    int runs = 0;
    bool settled_in_rerun = true;
    platform::Expected<int64_t> after_leaving = 0;
    auto done = pool->InTx(*ctx, [&](db::Tx& tx) -> platform::Expected<void> {
      if (++runs == 1) {
        if (auto set = tx.ExecScript(*ctx, "SET LOCAL commit_test.fail = 'conflict'"); !set) return set;
        auto n = tx.Exec(*ctx, "INSERT INTO commit_rows VALUES (2)");
        if (!n) return platform::Fail(n.error());
        return {};
      }
      settled_in_rerun = ctx->Settled();
      ctx->CancelByClient();
      after_leaving = tx.Exec(*ctx, "INSERT INTO commit_rows VALUES (2)");
      if (!after_leaving) return platform::Fail(after_leaving.error());
      return {};
    });
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(settled_in_rerun);
    ASSERT_FALSE(after_leaving);
    EXPECT_EQ(after_leaving.error().Text(), "context canceled");
    ASSERT_FALSE(done);
    EXPECT_TRUE(ctx->ClosedByClient());
    EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM commit_rows"), 0);
  }

  {
    SCOPED_TRACE("a COMMIT that succeeds");
    auto ctx = Request();
    auto done = pool->InTx(*ctx, [&](db::Tx& tx) -> platform::Expected<void> {
      EXPECT_FALSE(ctx->Settled());
      auto n = tx.Exec(*ctx, "INSERT INTO commit_rows VALUES (3)");
      if (!n) return platform::Fail(n.error());
      return {};
    });
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_TRUE(ctx->Settled());
    ctx->CancelByClient();
    EXPECT_FALSE(ctx->ClosedByClient());
    EXPECT_FALSE(ctx->Done());
    EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM commit_rows"), 1);
  }
}

// Under the test switch the first run of every InTx transaction meets a
// serialization failure that the server raises (so the transaction is
// aborted for real: a run that went on regardless stores nothing), at its
// first statement or, when it runs none, at its COMMIT; the second run
// stores. Statements of their own and transactions begun by hand are left
// alone.
TEST(DbCommit, TheTestSwitchRunsEveryTransactionTwice) {
  auto pool = Open(/*force_rerun=*/true);
  auto bg = platform::Context::Background();
  ASSERT_TRUE(pool->ExecScript(*bg, "CREATE TABLE rerun_rows (id int PRIMARY KEY, run int NOT NULL)"));

  int runs = 0;
  std::string first_failure, pressed_on;
  auto done = pool->InTx(*bg, [&](db::Tx& tx) -> platform::Expected<void> {
    ++runs;
    auto n = tx.Exec(*bg, "INSERT INTO rerun_rows VALUES (1, $1)", runs);
    if (runs == 1) {
      EXPECT_FALSE(n);
      if (!n) first_failure = n.error().Text();
      auto more = tx.Exec(*bg, "INSERT INTO rerun_rows VALUES (2, $1)", runs);
      if (!more) pressed_on = db::SqlState(more.error());
      return {};  // the failure ignored: the COMMIT is a rollback
    }
    if (!n) return platform::Fail(n.error());
    return {};
  });
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(first_failure, "ERROR: serialization failure forced for tests (DB_TEST_FORCE_RERUN) (SQLSTATE 40001)");
  EXPECT_EQ(pressed_on, "25P02");  // in failed transaction
  EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM rerun_rows"), 1);
  EXPECT_EQ(QueryInt(*pool, "SELECT run FROM rerun_rows WHERE id = 1"), 2);

  int empty_runs = 0;
  ASSERT_TRUE(pool->InTx(*bg, [&](db::Tx&) -> platform::Expected<void> {
    ++empty_runs;
    return {};
  }));
  EXPECT_EQ(empty_runs, 2);

  EXPECT_TRUE(pool->Exec(*bg, "INSERT INTO rerun_rows VALUES (3, 0)"));
  auto tx = pool->Begin(*bg);
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tx->Exec(*bg, "INSERT INTO rerun_rows VALUES (4, 0)"));
  EXPECT_TRUE(tx->Commit(*bg));
  EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM rerun_rows"), 3);

  // Without the switch a transaction runs once.
  auto plain = Open();
  int plain_runs = 0;
  ASSERT_TRUE(plain->InTx(*bg, [&](db::Tx&) -> platform::Expected<void> {
    ++plain_runs;
    return {};
  }));
  EXPECT_EQ(plain_runs, 1);
}

}  // namespace
