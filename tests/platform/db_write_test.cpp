// The write shapes of the database layer against the real server: a write
// that reads its row back fails when it gives none, and a locked update
// reads under the row's lock, applies, and writes back, or leaves the row
// as it is.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/write.hpp"
#include "support/db_support.hpp"

namespace db = platform::db;
using platform::Expected;
using platform::Uuid;

namespace {

// updated_at is set by the server in the writes below and comes back through RETURNING. It is in
// neither of the two column lists.
struct Counter {
  Uuid id;
  std::string name;
  int64_t hits = 0;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Counter, (), (id, name, hits, updated_at))

constexpr auto kInsert = db::ColumnsOnly<Counter>({"id", "name", "hits"});
// The id is left out because it selects the row to update and must not be assigned.
constexpr auto kEditable = db::ColumnsOnly<Counter>({"name", "hits"});

class DbWrite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db::PoolOptions o;
    o.conninfo = database::ConnectionString(testsupport::EmptyDatabase());
    // The race at the end keeps two transactions open at once, each on its own connection. With a
    // single one the second writer would wait for the pool and never for the row's lock.
    o.max_open = 4;
    pool_ = *db::Pool::Open(o);
    // The unique name serves the refused statement below, and since the table is shared by the
    // suite it also means each inserted counter needs a name of its own.
    ASSERT_TRUE(pool_->ExecScript(*ctx_,
                                  "CREATE TABLE counters (id uuid PRIMARY KEY, name text NOT NULL UNIQUE,"
                                  " hits bigint NOT NULL, updated_at timestamptz NOT NULL DEFAULT now())"));
  }
  static void TearDownTestSuite() { pool_.reset(); }

  // Returns the record as stored, with updated_at filled from the RETURNING column and hits at 0.
  static Counter Insert(const std::string& name) {
    Counter c{Uuid::New(), name, 0, {}};
    db::Args args;
    auto ok =
        db::WriteReturning(*pool_, *ctx_, c, "failed to create counter",
                           "INSERT INTO counters " + db::InsertList(args, c, kInsert) + " RETURNING updated_at", args);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and so compiles
    // only in void functions.
    EXPECT_TRUE(ok) << ok.error().Text();
    return c;
  }
  // Gives -1 both when the query fails and when the row is missing, a count no test expects.
  static int64_t Hits(const Uuid& id) {
    auto n = pool_->SelectOne<int64_t>(*ctx_, "SELECT hits FROM counters WHERE id = $1", id);
    return n && *n ? **n : -1;
  }
  // Appends name, hits and then the id to args. The RETURNING clause is required: without a row
  // read back the write would count as failed.
  static std::string Update(db::Args& args, const Counter& c) {
    return "UPDATE counters SET " + db::Assignments(args, c, kEditable) +
           ", updated_at = now() WHERE id = " + args.Add(c.id) + " RETURNING updated_at";
  }
  // FOR UPDATE holds the row until the transaction ends, so this read protects the later write
  // only when both run in the same transaction.
  static db::LockedRead Lock(const Uuid& id) {
    return {"failed to find counter", "SELECT id, name, hits, updated_at FROM counters WHERE id = $1 FOR UPDATE", id};
  }

  static inline std::shared_ptr<db::Pool> pool_;
  static inline std::shared_ptr<platform::Context> ctx_ = platform::Context::Background();
};

TEST_F(DbWrite, WriteReturningReadsItsRowOrFails) {
  Counter c = Insert("first");
  EXPECT_FALSE(c.updated_at.IsZero());

  struct Case {
    const char* name;
    const char* sql;
    std::string what;
    std::string error;  // empty: succeeds
    std::string sql_state;
  };
  // The cases share the one row inserted above. In the last, the copy gets a new id but keeps the
  // name, so the unique name is what refuses it, with SQLSTATE 23505 for a unique violation. With
  // an empty description the message has no leading separator.
  const Case cases[] = {
      {"a row read back", "UPDATE counters SET hits = 7 WHERE id = $1 RETURNING hits", "failed to count", "", ""},
      {"no row", "UPDATE counters SET hits = 7 WHERE id = $1 AND false RETURNING hits", "failed to count",
       "failed to count: no row returned", ""},
      {"no row, nothing to say", "UPDATE counters SET hits = 7 WHERE id = $1 AND false RETURNING hits", "",
       "no row returned", ""},
      {"a refused statement",
       "INSERT INTO counters (id, name, hits) SELECT gen_random_uuid(), name, 0"
       " FROM counters WHERE id = $1 RETURNING hits",
       "failed to copy", "failed to copy: ERROR: duplicate key", "23505"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Counter got;
    auto r = db::WriteReturning(*pool_, *ctx_, got, k.what, k.sql, c.id);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(got.hits, 7);
      continue;
    }
    ASSERT_FALSE(r);
    // Only the beginning is compared, because the server's message continues after "duplicate key"
    // with details such as the constraint.
    EXPECT_EQ(r.error().Text().substr(0, k.error.size()), k.error) << r.error().Text();
    // A missing row is not a server error, so its state is expected to be empty.
    EXPECT_EQ(db::SqlState(r.error()), k.sql_state);
  }
}

TEST_F(DbWrite, LockedUpdateWritesOrLeavesTheRow) {
  const auto refused = platform::NewConflictError("refused");
  struct Case {
    const char* name;
    bool absent = false;  // the read finds no row
    // Three outcomes: true writes the changed record, false leaves the row alone, and a failure is
    // passed on to the caller.
    std::function<Expected<bool>(Counter&)> apply;
    bool lose_row = false;  // the write's statement finds none
    bool stored = false;
    int64_t hits = 0;   // the row's after it
    std::string error;  // empty: no failure
  };
  // The lambdas use the comma operator to increment first and then return the flag. The "left as
  // it is" case also increments, so its stored 0 shows that a change to the record alone does not
  // reach the table.
  const Case cases[] = {
      {"written", false, [](Counter& c) -> Expected<bool> { return ++c.hits, true; }, false, true, 1, ""},
      {"absent: apply not called", true,
       [](Counter&) -> Expected<bool> {
         ADD_FAILURE();
         return true;
       },
       false, false, 0, ""},
      {"left as it is", false, [](Counter& c) -> Expected<bool> { return ++c.hits, false; }, false, false, 0, ""},
      {"apply's failure as it is", false, [&](Counter&) -> Expected<bool> { return platform::Fail(refused); }, false,
       false, 0, "refused"},
      {"a write without its row fails", false, [](Counter& c) -> Expected<bool> { return ++c.hits, true; }, true, false,
       0, "failed to update counter: no row returned"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case works on its own row, named after the case to satisfy the unique name.
    Counter c = Insert(k.name);
    std::optional<Counter> stored;
    auto done = pool_->InTx(*ctx_, [&](db::Tx& tx) -> Expected<void> {
      auto r = db::LockedUpdate<Counter>(
          tx, *ctx_, Lock(k.absent ? Uuid::New() : c.id), k.apply,
          [&](db::Args& args, const Counter& row) {
            // WHERE false matches nothing, so RETURNING gives no row and the write has to fail
            // even though the statement itself is valid.
            return k.lose_row ? "UPDATE counters SET hits = 0 WHERE false RETURNING updated_at" : Update(args, row);
          },
          "failed to update counter");
      if (!r) return platform::Fail(r.error());
      // Empty when nothing was written, that is when the row was absent or apply returned false.
      stored = std::move(*r);
      return {};
    });
    if (k.error.empty()) {
      ASSERT_TRUE(done) << done.error().Text();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Text(), k.error);
      if (k.error == "refused") {
        // The text alone could be copied, so this also checks that the error is still recognised
        // as the one apply returned.
        EXPECT_TRUE(done.error().Is(refused));
      }
    }
    EXPECT_EQ(stored.has_value(), k.stored);
    if (stored) {
      EXPECT_EQ(stored->hits, k.hits);
      EXPECT_FALSE(stored->updated_at.IsZero());
    }
    // Read after the transaction through the pool, so it shows what the table holds and not the
    // record in memory. In the absent case the inserted row was never addressed and stays at 0.
    EXPECT_EQ(Hits(c.id), k.hits);
  }
}

// Two writers at once: the second reads under the lock what the first
// stored, so neither increment is lost.
TEST_F(DbWrite, LockedUpdateAppliesToWhatTheWriterBeforeStored) {
  Counter c = Insert("raced");
  auto bump = [&](std::chrono::milliseconds pause) {
    return pool_->InTx(*ctx_, [&](db::Tx& tx) -> Expected<void> {
      auto r = db::LockedUpdate<Counter>(
          tx, *ctx_, Lock(c.id),
          [&](Counter& row) {
            // Runs after the locking read and before the write, so the pause stretches the time
            // the lock is held.
            std::this_thread::sleep_for(pause);
            ++row.hits;
          },
          &DbWrite::Update, "failed to update counter");
      if (!r) return platform::Fail(r.error());
      return {};
    });
  };
  Expected<void> slow, fast;
  std::thread first([&] { slow = bump(std::chrono::milliseconds(300)); });
  // Gives the first writer time to take the lock. The second then starts about 250 ms before the
  // pause ends and has to wait at its own read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fast = bump(std::chrono::milliseconds(0));
  // slow is written by the thread, so it may be read only after the join.
  first.join();
  ASSERT_TRUE(slow) << slow.error().Text();
  ASSERT_TRUE(fast) << fast.error().Text();
  // The writers read 0 and 1 and store 1 and 2. Without the lock both could read 0, and the count
  // would end at 1.
  EXPECT_EQ(Hits(c.id), 2);
}

}  // namespace
