// A statement whose context ends: no statement of it runs on after its
// connection is given up. A statement sent whole is cancelled until the
// server says it ended, and its caller is told what that end stored; one
// only partly sent is never completed.
#include <gtest/gtest.h>
#include <signal.h>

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
using Clock = std::chrono::steady_clock;
using testsupport::QueryInt;

namespace {

std::shared_ptr<db::Pool> OpenPool(int max_open, size_t statement_cache_size = 256) {
  static const std::string conninfo = database::ConnectionString(testsupport::FreshDatabase());
  db::PoolOptions o;
  o.conninfo = conninfo;
  o.max_open = max_open;
  o.statement_cache_size = statement_cache_size;
  return testsupport::OpenPool(o);
}

std::shared_ptr<platform::Context> Request() { return testsupport::RequestContext(60s); }

// Lets a backend the test stopped (SIGSTOP) go on when the test ends,
// however it ends.
struct Resume {
  pid_t pid;
  ~Resume() { kill(pid, SIGCONT); }
};

// A write outside a transaction waits on a row that a test connection
// holds. Its client leaves while it waits; the first cancel is spent on a
// pause before the wait (which ignores it, as a backend does a cancel that
// comes before its statement), and the row stays held past the time in
// which a connection whose cancel was not confirmed was given up (2 s).
// Then the row is let go. What the caller was told and what is stored
// agree: the write was stopped and nothing stored, or it committed and its
// caller was told so.
TEST(DbCancel, AWriteWhoseCancelWasIgnoredIsStoppedOrReportedAsStored) {
  auto pool = OpenPool(4);
  auto bg = platform::Context::Background();
  ASSERT_TRUE(pool->ExecScript(*bg,
                               "CREATE TABLE held_rows (id int PRIMARY KEY, v int NOT NULL);"
                               " INSERT INTO held_rows VALUES (1, 0);"
                               " CREATE FUNCTION pause_then_set(v int) RETURNS int LANGUAGE plpgsql AS"
                               " $$ BEGIN BEGIN PERFORM pg_sleep(1); EXCEPTION WHEN query_canceled THEN NULL; END;"
                               " UPDATE held_rows SET v = pause_then_set.v WHERE id = 1; RETURN 1; END $$"));
  auto holder = pool->Begin(*bg);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(*bg, "SELECT id FROM held_rows WHERE id = 1 FOR UPDATE"));

  auto ctx = Request();
  std::thread client([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->CancelByClient();
  });
  platform::Expected<int64_t> r = 0;
  std::thread writer([&] { r = pool->Exec(*ctx, "SELECT pause_then_set(7)"); });
  std::this_thread::sleep_for(3500ms);
  ASSERT_TRUE(holder->Commit(*bg));
  client.join();
  writer.join();
  // Anything still running on the server ends meanwhile.
  std::this_thread::sleep_for(1500ms);
  const bool stored = QueryInt(*pool, "SELECT v FROM held_rows WHERE id = 1") == 7;
  EXPECT_EQ(r.has_value(), stored) << (r ? "answered" : r.error().Text());
  EXPECT_EQ(ctx->Settled(), stored);
  EXPECT_EQ(ctx->ClosedByClient(), !stored);
  EXPECT_FALSE(ctx->OutcomeUnknown());
  EXPECT_EQ(pool->Stats().acquired_conns, 0);
  EXPECT_EQ(QueryInt(*pool, "SELECT 7"), 7);
}

// A statement too large for the socket's buffers, whose backend is stopped
// (SIGSTOP) so that it reads none of it, is cut off by its context while it
// is being sent; the backend goes on a moment later. Nothing of it runs,
// not even to fail (a sequence, which no rollback undoes, is never drawn
// from): the rest is never sent, and the connection is closed. Nothing is
// prepared first, so that the statement goes in one send.
TEST(DbCancel, AStatementOnlyPartlySentNeverRuns) {
  auto pool = OpenPool(1, /*statement_cache_size=*/0);
  auto bg = platform::Context::Background();
  ASSERT_TRUE(pool->ExecScript(
      *bg, "CREATE TABLE sent_rows (id int PRIMARY KEY, body text NOT NULL); CREATE SEQUENCE sent_ids"));
  const auto backend = static_cast<pid_t>(QueryInt(*pool, "SELECT pg_backend_pid()"));
  ASSERT_GT(backend, 0);
  Resume resume{backend};
  ASSERT_EQ(kill(backend, SIGSTOP), 0);

  auto ctx = Request();
  std::thread client([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx->CancelByClient();
  });
  std::thread resumer([backend] {
    std::this_thread::sleep_for(700ms);
    kill(backend, SIGCONT);
  });
  const std::string body(12 << 20, 'x');
  auto r = pool->Exec(*ctx, "INSERT INTO sent_rows VALUES (nextval('sent_ids'), $1)", body);
  client.join();
  resumer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(QueryInt(*pool, "SELECT count(*) FROM sent_rows"), 0);
  EXPECT_EQ(QueryInt(*pool, "SELECT is_called::int FROM sent_ids"), 0);
  EXPECT_FALSE(ctx->Settled());
  EXPECT_TRUE(ctx->ClosedByClient());
}

// A write whose cancel the server cannot answer (its backend stopped) is
// waited for until the pool stops waiting: its request's outcome is then
// unknown, and said so.
TEST(DbCancel, AWriteWaitedForAtShutdownEndsWithItsOutcomeUnknown) {
  auto pool = OpenPool(1);
  auto bg = platform::Context::Background();
  ASSERT_TRUE(pool->ExecScript(*bg, "CREATE TABLE unknown_rows (id int PRIMARY KEY)"));
  const auto backend = static_cast<pid_t>(QueryInt(*pool, "SELECT pg_backend_pid()"));
  ASSERT_GT(backend, 0);
  Resume resume{backend};

  auto ctx = Request();
  ctx->SetDeadline(Clock::now() + 1s);
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    kill(backend, SIGSTOP);
    std::this_thread::sleep_for(3500ms);  // past the 1 s limit and the 2 s a read would wait
    pool->StopSettling();
  });
  const auto start = Clock::now();
  auto r = pool->Exec(*ctx, "INSERT INTO unknown_rows SELECT 1 FROM pg_sleep(0.6)");
  const auto took = Clock::now() - start;
  stopper.join();
  kill(backend, SIGCONT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_GE(took, 3s);
  EXPECT_TRUE(ctx->OutcomeUnknown());
  EXPECT_FALSE(ctx->Settled());
}

}  // namespace
