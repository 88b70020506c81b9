#pragma once
// The pool's own pieces, shared by its sources and by no one else: a
// connection (PgConn), the pool's state (PoolState), and the steps that run
// statements on a connection, cancel them and settle what a cancelled
// connection owes.
//
//   pool.cpp       the pool: acquire, release, the health check, the dial
//   statement.cpp  sending statements and reading their results
//   cancel.cpp     a statement whose context ended: its cancel and what it owes
//   db.cpp         Pool, Conn and Tx over them
//   text.cpp       text forms of values, results
#include <libpq-fe.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/db/db.hpp"
#include "platform/error.hpp"
#include "platform/fiber.hpp"

namespace platform::db::detail {

using Clock = std::chrono::steady_clock;

struct PgConn {
  PGconn* pg = nullptr;
  Clock::time_point created{}, last_used{};
  struct Prepared {
    std::string name;
    std::list<const std::string*>::iterator use;  // its place in uses
  };
  std::unordered_map<std::string, Prepared> statements;  // SQL text -> its prepared statement
  std::list<const std::string*> uses;                    // their texts, the most recently used first
  uint64_t next_statement = 0;

  void Forget(std::unordered_map<std::string, Prepared>::iterator it) {
    uses.erase(it->second.use);
    statements.erase(it);
  }
  bool broken = false;  // state unknown: never reused
  // A statement was only partly sent when its context ended: the socket is
  // shut before the connection closes, so that its rest (which the close's
  // own flush would send) never goes and the partial message never runs.
  bool unsent = false;
  // Set when the pool stops waiting for the outcome of cancelled writes
  // (Pool::StopSettling).
  std::shared_ptr<const std::atomic<bool>> settling_stopped;
  // The answer of a statement that had ended, without an error and outside
  // a transaction, before the cancel request sent as its context ended
  // (Abandon): what it did stands, and its caller is told so.
  std::shared_ptr<const Result> finished;

  PgConn() = default;
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn() {
    if (!pg) return;
    if (unsent) ::shutdown(PQsocket(pg), SHUT_RDWR);
    PQfinish(pg);
  }
};

struct PoolState {
  PoolOptions opts;
  std::vector<std::string> keys, values;  // connection parameters

  std::mutex mu;
  platform::fiber::Waiters cv;                // a connection or a slot came free
  std::condition_variable health_cv;          // wakes the health check for Close
  std::vector<std::unique_ptr<PgConn>> idle;  // most recently used last
  int total = 0;
  int acquired = 0;
  mutable std::atomic<int64_t> opened{0};  // connections made
  bool closed = false;
  bool has_health = false;  // a background thread checks idle connections
  std::thread health;
  std::shared_ptr<platform::Context> health_ctx = std::make_shared<platform::Context>();
  // Waits for the outcome of cancelled writes end (Pool::StopSettling).
  std::shared_ptr<std::atomic<bool>> settling_stopped = std::make_shared<std::atomic<bool>>(false);

  // The connection parameters of one dial, the host's name looked up.
  Expected<std::pair<std::vector<std::string>, std::vector<std::string>>> DialParams(
      const platform::Context& ctx) const;
  Expected<std::unique_ptr<PgConn>> Connect(const platform::Context& ctx) const;
  Expected<std::unique_ptr<PgConn>> Acquire(const platform::Context& ctx);
  void Release(std::unique_ptr<PgConn> c);
  void Close();
  void HealthLoop();

  [[nodiscard]] bool LifetimeOver(const PgConn& c, Clock::time_point now) const {
    return opts.max_lifetime.count() > 0 && now - c.created >= opts.max_lifetime;
  }
  [[nodiscard]] bool IdleOver(const PgConn& c, Clock::time_point now) const {
    return opts.max_idle_time.count() > 0 && now - c.last_used >= opts.max_idle_time;
  }
  // Takes out idle connections past their lifetime, or idle too long while
  // more than min_idle are open.
  void SweepLocked(Clock::time_point now, std::vector<std::unique_ptr<PgConn>>& out) {
    for (size_t i = 0; i < idle.size();) {
      PgConn& c = *idle[i];
      if (LifetimeOver(c, now) || (IdleOver(c, now) && total > opts.min_idle)) {
        out.push_back(std::move(idle[i]));
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        --total;
      } else {
        ++i;
      }
    }
  }
};

// libpq's multi-line messages on one line.
std::string CleanMessage(const char* msg);
// The connection's last error, or "connection failed".
std::string ConnError(PGconn* pg);
// The server's error with its SQLSTATE and constraint name as fields; the
// text keeps the SQLSTATE at its end for the logs.
platform::Error ResultError(const PGresult* r);

// Waits until the socket is ready or the context ends (fiber::WaitReady: on
// a fiber the thread serves others meanwhile).
Expected<short> WaitSocket(int fd, short events, const platform::Context& ctx);

// What a statement given up on may have stored, as its caller says: a read,
// or a statement inside a transaction that has not sent COMMIT (the close of
// its connection rolls it back), stores nothing whatever becomes of it; a
// write outside a transaction, or a COMMIT, may commit.
enum class Stakes { Discardable, MayCommit };

// A statement's run: the context that bounds it, what it may store, and the
// request it runs for (its context when null), whose outcome becomes
// unknown when a statement that may commit is given up before its end is
// read (Context::MarkOutcomeUnknown).
struct Call {
  const platform::Context& ctx;
  Stakes stakes = Stakes::Discardable;
  const platform::Context* request = nullptr;
  [[nodiscard]] const platform::Context& Request() const { return request ? *request : ctx; }
};

// The context ended mid-statement (see cancel.cpp). Abandon and WaitFailure:
// once the statement was sent whole; GiveUpUnsent: before.
platform::Error Abandon(PgConn& c, const Call& call, std::shared_ptr<const Result> read = nullptr,
                        bool may_finish = true);
platform::Error WaitFailure(PgConn& c, const Call& call, const platform::Error& e,
                            std::shared_ptr<const Result> read = nullptr, bool may_finish = true);
platform::Error GiveUpUnsent(PgConn& c, const Call& call);

// Runs text of one or more statements (the simple protocol); the last
// answer with rows.
Expected<std::shared_ptr<const Result>> RunScript(PgConn& c, const Call& call, std::string_view sql);
// Runs one statement with its parameters, prepared and kept in the
// connection's cache when cache_size allows.
Expected<Rows> RunStatement(PgConn& c, size_t cache_size, const Call& call, std::string_view sql, const Args& args);

}  // namespace platform::db::detail
