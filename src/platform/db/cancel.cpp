#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/db/connection.hpp"
#include "platform/fiber.hpp"
#include "platform/log/log.hpp"

namespace platform::db::detail {

using namespace std::chrono_literals;

namespace {

// How long a statement that cannot have stored anything may take to confirm
// its cancel before its connection is given up.
constexpr auto kSettleTime = 2s;
// How often a statement that has not ended is cancelled again: a cancel that
// reached its backend before the statement did (or between two of its
// steps) is ignored there, and the statement runs on.
constexpr auto kCancelRound = 250ms;

// What a connection owed when its statement's context ended, as Settle read it.
enum class Owed {
  Stopped,   // the server stopped the statement (SQLSTATE 57014); the connection is ready for the next one
  Finished,  // it had ended without an error before the cancel came, outside a transaction: its answer stands
  Failed,    // it ended otherwise without storing anything (an error of its own; inside a transaction)
  Unknown,   // no end was read: the connection lost, given up on, or the pool stopped waiting
};

// libpq's cancel request (PQcancel: a connect to the server, a send, and a
// read until the server closes, all blocking) on a thread of the blocking
// pool. Its wait is bounded by the caller; the call itself ends when the
// server answers it (a server that is stopped answers when it goes on), or
// when the connection's tcp_user_timeout and keepalives give up on a server
// that is gone. Shared with that thread, which may outlive the caller.
struct CancelCall {
  PGcancel* cancel = nullptr;
  std::atomic<bool> busy{false};
  explicit CancelCall(PGcancel* c) : cancel(c) {}
  CancelCall(const CancelCall&) = delete;
  CancelCall& operator=(const CancelCall&) = delete;
  ~CancelCall() {
    if (cancel) PQfreeCancel(cancel);
  }
};

// Sends a cancel request unless one is still on its way, and waits for it
// through the fibers until `until` at most.
void SendCancel(const std::shared_ptr<CancelCall>& call, Clock::time_point until) {
  if (!call->cancel || call->busy.exchange(true)) return;
  platform::fiber::Offload(
      [call] {
        char err[256];
        (void)PQcancel(call->cancel, err, sizeof err);
        call->busy.store(false, std::memory_order_release);
      },
      until);
}

// After the statement was sent whole and its context ended: cancels it, again
// every kCancelRound until the server says it ended, and reads what the
// connection owes. Nothing more is sent on the connection. A statement that
// may commit (call.stakes) is waited for until it ends, or until the pool
// stops waiting (Pool::StopSettling); any other is given up after
// kSettleTime. Stopped when the server answered that it stopped the
// statement and the connection is ready for the next one: the cancel was
// spent on this statement. Finished when every answer read (those in `last`
// before, the last one with rows kept there) was a success and the
// connection is outside a transaction after them: the statement committed,
// or read, before a cancel reached it. A connection is kept (Stopped) only
// once no cancel of it is on its way, so that none reaches a later
// statement.
Owed Settle(PgConn& c, const Call& call, std::shared_ptr<const Result>& last) {
  PGconn* pg = c.pg;
  auto cancel = std::make_shared<CancelCall>(PQgetCancel(pg));
  const auto start = Clock::now();
  const auto limit = call.stakes == Stakes::MayCommit ? Clock::time_point::max() : start + kSettleTime;
  auto next_cancel = start;
  bool stopped = false, failed = false, told_waiting = false;
  while (true) {
    bool ended = false;
    while (!PQisBusy(pg)) {
      PGresult* r = PQgetResult(pg);
      if (!r) {
        ended = true;
        break;
      }
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
        PQclear(r);
        return Owed::Unknown;
      }
      if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE) {
        const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        if (code && std::strcmp(code, "57014") == 0) {
          stopped = true;
        } else {
          failed = true;
        }
        PQclear(r);
        continue;
      }
      last = std::make_shared<const Result>(r);
    }
    if (ended) break;
    auto now = Clock::now();
    if (now >= limit) return Owed::Unknown;
    if (c.settling_stopped && c.settling_stopped->load(std::memory_order_acquire)) return Owed::Unknown;
    if (call.stakes == Stakes::MayCommit && !told_waiting && now - start >= kSettleTime) {
      told_waiting = true;
      platform::log::Warn()
          .Dur("waited", now - start)
          .Msg("A cancelled database write has not ended yet; waiting for the server to say whether it committed");
    }
    if (now >= next_cancel) {
      SendCancel(cancel, std::min(now + kCancelRound, limit));
      now = Clock::now();
      next_cancel = now + kCancelRound;
    }
    platform::Context slice;
    slice.SetDeadline(std::min(next_cancel, limit));
    const short seen = platform::fiber::WaitReady(PQsocket(pg), POLLIN, slice);
    if (seen & POLLNVAL) return Owed::Unknown;
    if (seen && !PQconsumeInput(pg)) return Owed::Unknown;
  }
  if (PQstatus(pg) != CONNECTION_OK) return Owed::Unknown;
  const PGTransactionStatusType tx = PQtransactionStatus(pg);
  Owed owed = Owed::Failed;
  if (stopped) {
    owed = tx != PQTRANS_ACTIVE ? Owed::Stopped : Owed::Failed;
  } else if (!failed && last && tx == PQTRANS_IDLE) {
    owed = Owed::Finished;
  }
  // A cancel still on its way could stop the connection's next statement:
  // the connection waits for it a while, or is not kept.
  const auto quiet = Clock::now() + kSettleTime;
  while (cancel->busy.load(std::memory_order_acquire) && Clock::now() < quiet)
    platform::fiber::SleepUntil(Clock::now() + 5ms);
  if (owed == Owed::Stopped && cancel->busy.load(std::memory_order_acquire)) owed = Owed::Failed;
  return owed;
}

}  // namespace

platform::Error GiveUpUnsent(PgConn& c, const Call& call) {
  c.broken = true;
  c.unsent = true;
  return platform::Error(call.ctx.Err());
}

// The context ended once the statement was sent: ask the server to stop it
// (Settle), and keep the connection when the server confirms it did;
// otherwise it is never reused. A statement that had finished meanwhile
// leaves its answer in c.finished (Owed::Finished; `read` holds what was
// read of it before, and `may_finish` is false once an error was). A
// pipeline (a read's) is not settled: its connection is closed. A statement
// that may have committed and whose end could not be read leaves its
// request's outcome unknown.
platform::Error Abandon(PgConn& c, const Call& call, std::shared_ptr<const Result> read, bool may_finish) {
  c.finished.reset();
  const Owed owed = PQpipelineStatus(c.pg) == PQ_PIPELINE_OFF ? Settle(c, call, read) : Owed::Unknown;
  if (owed != Owed::Stopped) c.broken = true;
  if (owed == Owed::Finished && may_finish) c.finished = std::move(read);
  if (owed == Owed::Unknown && call.stakes == Stakes::MayCommit) {
    // Contexts are never constant objects, only passed by constant reference.
    const_cast<platform::Context&>(call.Request()).MarkOutcomeUnknown();
    platform::log::Error()
        .Str("reason",
             c.settling_stopped && c.settling_stopped->load() ? "the server is stopping" : "the connection was lost")
        .Msg("The outcome of a cancelled database write is unknown: it may have committed");
  }
  return platform::Error(call.ctx.Err());
}

platform::Error WaitFailure(PgConn& c, const Call& call, const platform::Error& e, std::shared_ptr<const Result> read,
                            bool may_finish) {
  if (call.ctx.Done()) return Abandon(c, call, std::move(read), may_finish);
  c.broken = true;
  return e;
}

}  // namespace platform::db::detail
