#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/connection.hpp"
#include "platform/fiber.hpp"

namespace platform::db::detail {

// libpq's multi-line messages on one line.
std::string CleanMessage(const char* msg) {
  std::string out;
  if (!msg) return out;
  bool space = false;
  for (const char* p = msg; *p; ++p) {
    char c = *p;
    if (c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != ' ') out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string ConnError(PGconn* pg) {
  std::string m = CleanMessage(pg ? PQerrorMessage(pg) : nullptr);
  return m.empty() ? std::string("connection failed") : m;
}

// The server's error with its SQLSTATE and constraint name as fields; the
// text keeps the SQLSTATE at its end for the logs.
platform::Error ResultError(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* constraint = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
  std::string text;
  if (msg && code) {
    text = platform::Cat(sev ? sev : "ERROR", ": ", msg, " (SQLSTATE ", code, ")");
  } else {
    text = CleanMessage(PQresultErrorMessage(r));
    if (text.empty()) text = "query failed";
  }
  return platform::Error(std::move(text)).WithDatabaseFields(code ? code : "", constraint ? constraint : "");
}

// Waits until the socket is ready or the context ends (fiber::WaitReady: on
// a fiber the thread serves others meanwhile).
Expected<short> WaitSocket(int fd, short events, const platform::Context& ctx) {
  if (fd < 0) return platform::Fail("connection socket is closed");
  const short r = platform::fiber::WaitReady(fd, events, ctx);
  if (r & POLLNVAL) return platform::Fail(platform::Cat("poll: ", std::strerror(EBADF)));
  if (!r) return platform::Fail(ctx.Err());
  return r;
}

namespace {

// Sends what is queued; an error (the connection broken) when it cannot.
Expected<void> Flush(PgConn& c, const Call& call) {
  PGconn* pg = c.pg;
  while (true) {
    int f = PQflush(pg);
    if (f == 0) return {};
    if (f < 0) {
      c.broken = true;
      return platform::Fail(ConnError(pg));
    }
    auto w = WaitSocket(PQsocket(pg), POLLIN | POLLOUT, call.ctx);
    if (!w) {
      // Part of the statement is still queued: it is never sent, and what
      // went is never completed.
      if (call.ctx.Done()) return platform::Fail(GiveUpUnsent(c, call));
      c.broken = true;
      return platform::Fail(w.error());
    }
    if ((*w & POLLIN) && !PQconsumeInput(pg)) {
      c.broken = true;
      return platform::Fail(ConnError(pg));
    }
  }
}

// Reads every result of the statement(s) sent: up to the end of them, or in
// pipeline mode up to the next sync point. The last result with rows (or
// the first error) is the answer.
Expected<std::shared_ptr<const Result>> ReadResults(PgConn& c, const Call& call, bool to_sync) {
  PGconn* pg = c.pg;
  std::shared_ptr<const Result> last;
  std::optional<platform::Error> first_error;
  for (bool synced = false; !synced;) {
    while (PQisBusy(pg)) {
      auto w = WaitSocket(PQsocket(pg), POLLIN, call.ctx);
      if (!w) return platform::Fail(WaitFailure(c, call, w.error(), last, !first_error));
      if (!PQconsumeInput(pg)) {
        c.broken = true;
        return platform::Fail(ConnError(pg));
      }
    }
    PGresult* r = PQgetResult(pg);
    if (!r) {
      // In a pipeline a statement's results end with a null; the segment
      // ends at its sync.
      if (to_sync && PQstatus(pg) == CONNECTION_OK) continue;
      break;
    }
    auto res = std::make_shared<const Result>(r);
    switch (PQresultStatus(r)) {
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
        if (!first_error) first_error = ResultError(r);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        c.broken = true;
        return platform::Fail("COPY is not supported");
      case PGRES_PIPELINE_SYNC:
        synced = to_sync;
        break;
      case PGRES_PIPELINE_ABORTED:
        break;
      default:
        last = std::move(res);
        break;
    }
  }
  if (PQstatus(pg) != CONNECTION_OK) c.broken = true;
  if (first_error) return platform::Fail(*first_error);
  if (!last) last = std::make_shared<const Result>(nullptr);
  return last;
}

// Sends what is queued and reads every result of the statement(s) sent.
Expected<std::shared_ptr<const Result>> Collect(PgConn& c, const Call& call) {
  auto sent = Flush(c, call);
  if (!sent) return platform::Fail(sent.error());
  return ReadResults(c, call, false);
}

// Runs a prepared statement under a generic plan (planned once for the
// connection and kept), the session's setting changed for it alone: set,
// the statement and the reset go in one round trip, each its own implicit
// transaction, so the reset runs whether or not the statement fails.
Expected<std::shared_ptr<const Result>> RunPlannedOnce(PgConn& c, const Call& call, const char* name, int n,
                                                       const char* const* values) {
  PGconn* pg = c.pg;
  auto send = [&](const char* command) {
    return PQsendQueryParams(pg, command, 0, nullptr, nullptr, nullptr, nullptr, 0) && PQpipelineSync(pg);
  };
  const bool sent = PQenterPipelineMode(pg) && send("SET plan_cache_mode = force_generic_plan") &&
                    PQsendQueryPrepared(pg, name, n, values, nullptr, nullptr, 0) && PQpipelineSync(pg) &&
                    send("RESET plan_cache_mode");
  if (!sent) {
    c.broken = true;
    return platform::Fail(ConnError(pg));
  }
  auto flushed = Flush(c, call);
  if (!flushed) return platform::Fail(flushed.error());
  // The three answers in order; a connection lost on the way ends it.
  Expected<std::shared_ptr<const Result>> set, r, reset;
  for (auto* part : {&set, &r, &reset}) {
    *part = ReadResults(c, call, true);
    if (c.broken) return platform::Fail(*part ? platform::Error(ConnError(pg)) : part->error());
  }
  if (!PQexitPipelineMode(pg)) {
    c.broken = true;
    return platform::Fail(ConnError(pg));
  }
  // The setting must be back before the connection serves anything else.
  if (!set || !reset) {
    c.broken = true;
    return platform::Fail(!set ? set.error() : reset.error());
  }
  return r;
}

bool StalePlan(const platform::Error& e) {
  std::string code = SqlState(e);
  return (code == "0A000" && e.Text().find("cached plan must not change result type") != std::string::npos) ||
         code == "26000";
}

}  // namespace

Expected<std::shared_ptr<const Result>> RunScript(PgConn& c, const Call& call, std::string_view sql) {
  if (c.broken) return platform::Fail("conn closed");
  if (call.ctx.Done()) return platform::Fail(call.ctx.Err());
  std::string text(sql);
  if (!PQsendQuery(c.pg, text.c_str())) {
    c.broken = true;
    return platform::Fail(ConnError(c.pg));
  }
  auto r = Collect(c, call);
  // Done before the context's end was seen: done.
  if (!r && c.finished) return std::exchange(c.finished, nullptr);
  return r;
}

Expected<Rows> RunStatement(PgConn& c, size_t cache_size, const Call& call, std::string_view sql, const Args& args) {
  if (c.broken) return platform::Fail("conn closed");
  const platform::Context& ctx = call.ctx;
  if (ctx.Done()) return platform::Fail(ctx.Err());
  // Preparing a statement, or making room for one, stores nothing.
  const Call prepare{ctx, Stakes::Discardable, &call.Request()};
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const auto& item : args.Items()) values.push_back(item ? item->c_str() : nullptr);
  const int n = static_cast<int>(values.size());
  std::string text(sql);
  for (int attempt = 0;; ++attempt) {
    const std::string* name = nullptr;
    if (cache_size > 0) {
      auto it = c.statements.find(text);
      if (it != c.statements.end()) {
        c.uses.splice(c.uses.begin(), c.uses, it->second.use);
        name = &it->second.name;
      } else {
        // A full cache keeps its statements, but for one planned once (whose
        // plan is worth keeping most): the least recently used one makes
        // room for it.
        if (c.statements.size() >= cache_size && args.PlannedOnce()) {
          auto oldest = c.statements.find(*c.uses.back());
          auto gone = RunScript(c, prepare, "DEALLOCATE " + oldest->second.name);
          if (!gone) return platform::Fail(gone.error());
          c.Forget(oldest);
        }
        if (c.statements.size() < cache_size) {
          std::string fresh = "stmt_" + std::to_string(++c.next_statement);
          if (!PQsendPrepare(c.pg, fresh.c_str(), text.c_str(), n, nullptr)) {
            c.broken = true;
            return platform::Fail(ConnError(c.pg));
          }
          auto prepared = Collect(c, prepare);
          if (!prepared) return platform::Fail(prepared.error());
          auto added = c.statements.emplace(text, PgConn::Prepared{std::move(fresh), {}}).first;
          c.uses.push_front(&added->first);
          added->second.use = c.uses.begin();
          name = &added->second.name;
        }
      }
    }
    // Inside a transaction the setting would follow its end: the statement
    // is planned as any other there. A statement that may commit is never
    // sent in a pipeline, whose cancel is not settled.
    Expected<std::shared_ptr<const Result>> r;
    if (name && args.PlannedOnce() && call.stakes == Stakes::Discardable && PQtransactionStatus(c.pg) == PQTRANS_IDLE) {
      r = RunPlannedOnce(c, call, name->c_str(), n, values.data());
    } else {
      int sent = name ? PQsendQueryPrepared(c.pg, name->c_str(), n, values.data(), nullptr, nullptr, 0)
                      : PQsendQueryParams(c.pg, text.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
      if (!sent) {
        c.broken = true;
        return platform::Fail(ConnError(c.pg));
      }
      r = Collect(c, call);
      // Done before the context's end was seen: done (a write outside a
      // transaction has committed).
      if (!r && c.finished) r = std::exchange(c.finished, nullptr);
    }
    if (!r) {
      // The table under a prepared statement changed: prepare it again.
      if (name && attempt == 0 && !c.broken && StalePlan(r.error())) {
        c.Forget(c.statements.find(text));
        if (PQtransactionStatus(c.pg) == PQTRANS_IDLE) continue;
      }
      return platform::Fail(r.error());
    }
    return Rows(std::move(*r));
  }
}

}  // namespace platform::db::detail
