#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "platform/db/connection.hpp"

namespace platform::db::detail {

using namespace std::chrono_literals;

namespace {

// How long a connection whose statement was cancelled may take to confirm it.
constexpr auto kSettleTime = 2s;

// What a connection owed when its statement's context ended, as Settle read it.
enum class Owed {
  Stopped,   // the server stopped the statement (SQLSTATE 57014); the connection is ready for the next one
  Finished,  // it had ended without an error before the cancel came, outside a transaction: its answer stands
  Unknown,   // any other error, no answer in time, the connection lost
};

// After a cancel request: sends what is still queued and reads what the
// connection owes, within kSettleTime. Stopped when the server answered that
// it stopped the statement and the connection is ready for the next one: the
// cancel was spent on this statement and cannot reach a later one. Finished
// when every answer read (those in `last` before, the last one with rows
// kept there) was a success and the connection is outside a transaction
// after them: the statement committed, or read, before the cancel came (which
// may still be on its way).
Owed Settle(PgConn& c, std::shared_ptr<const Result>& last) {
  PGconn* pg = c.pg;
  platform::Context limit;
  limit.SetDeadline(Clock::now() + kSettleTime);
  while (true) {
    int f = PQflush(pg);
    if (f == 0) break;
    if (f < 0 || !WaitSocket(PQsocket(pg), POLLIN | POLLOUT, limit)) return Owed::Unknown;
    if (!PQconsumeInput(pg)) return Owed::Unknown;
  }
  bool stopped = false, failed = false;
  while (true) {
    while (PQisBusy(pg)) {
      if (!WaitSocket(PQsocket(pg), POLLIN, limit) || !PQconsumeInput(pg)) return Owed::Unknown;
    }
    PGresult* r = PQgetResult(pg);
    if (!r) break;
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
  if (PQstatus(pg) != CONNECTION_OK) return Owed::Unknown;
  if (stopped) return PQtransactionStatus(pg) != PQTRANS_ACTIVE ? Owed::Stopped : Owed::Unknown;
  if (!failed && last && PQtransactionStatus(pg) == PQTRANS_IDLE) return Owed::Finished;
  return Owed::Unknown;
}

}  // namespace

// The context ended mid-statement: ask the server to stop it, and keep the
// connection when the server confirms it did (Settle); otherwise it is never
// reused (a late cancel could hit its next statement). A statement that had
// finished meanwhile leaves its answer in c.finished (Owed::Finished; `read`
// holds what was read of it before, and `may_finish` is false once an error
// was). A pipeline is not settled: its connection is closed.
platform::Error Abandon(PgConn& c, const platform::Context& ctx, std::shared_ptr<const Result> read, bool may_finish) {
  c.finished.reset();
  bool sent = false;
  if (PGcancel* cn = PQgetCancel(c.pg)) {
    char buf[256];
    sent = PQcancel(cn, buf, sizeof buf) == 1;
    PQfreeCancel(cn);
  }
  const Owed owed = sent && PQpipelineStatus(c.pg) == PQ_PIPELINE_OFF ? Settle(c, read) : Owed::Unknown;
  if (owed != Owed::Stopped) c.broken = true;
  if (owed == Owed::Finished && may_finish) c.finished = std::move(read);
  return platform::Error(ctx.Err());
}

platform::Error WaitFailure(PgConn& c, const platform::Context& ctx, const platform::Error& e,
                            std::shared_ptr<const Result> read, bool may_finish) {
  if (ctx.Done()) return Abandon(c, ctx, std::move(read), may_finish);
  c.broken = true;
  return e;
}

}  // namespace platform::db::detail
