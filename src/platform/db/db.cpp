#include "platform/db/db.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/clock.hpp"
#include "platform/db/described.hpp"
#include "platform/fiber.hpp"
#include "platform/log/log.hpp"

namespace platform::db {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- errors

bool IsContextError(const platform::Error& e) {
  std::string_view t = e.Text();
  return t.ends_with("context deadline exceeded") || t.ends_with("context canceled");
}

namespace {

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

}  // namespace

// ---------------------------------------------------------------- text forms

namespace detail {

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void AppendArrayElement(std::string& out, const std::optional<std::string>& element) {
  if (!element) {
    out.append("NULL");
    return;
  }
  out.push_back('"');
  for (char c : *element) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// A numeric's text with a zero fraction ("12.00") is a whole number too.
static std::string_view WholePart(std::string_view s) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0) return s;
  for (size_t i = dot + 1; i < s.size(); ++i) {
    if (s[i] != '0') return s;
  }
  return s.substr(0, dot);
}

bool ParseInt64(std::string_view s, int64_t& out) {
  s = WholePart(s);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseUint64(std::string_view s, uint64_t& out) {
  s = WholePart(s);
  if (s.empty() || s[0] == '-') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseBool(std::string_view s, bool& out) {
  if (s == "t" || s == "true") {
    out = true;
    return true;
  }
  if (s == "f" || s == "false") {
    out = false;
    return true;
  }
  return false;
}

bool ParseArray(std::string_view s, std::vector<std::optional<std::string>>& out) {
  out.clear();
  size_t i = 0, n = s.size();
  auto skip = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  if (n > 0 && s[0] == '[') {  // explicit bounds: "[0:1]={...}"
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return false;
    i = eq + 1;
  }
  skip();
  if (i >= n || s[i] != '{') return false;
  ++i;
  skip();
  if (i < n && s[i] == '}') {
    ++i;
    skip();
    return i == n;
  }
  while (true) {
    skip();
    if (i >= n || s[i] == '{') return false;  // one dimension only
    std::string v;
    if (s[i] == '"') {
      ++i;
      while (i < n && s[i] != '"') {
        if (s[i] == '\\' && ++i >= n) return false;
        v.push_back(s[i++]);
      }
      if (i >= n) return false;
      ++i;
      out.emplace_back(std::move(v));
    } else {
      bool escaped = false;
      size_t keep = 0;  // length without trailing blanks
      while (i < n && s[i] != ',' && s[i] != '}') {
        if (s[i] == '\\') {
          if (++i >= n) return false;
          escaped = true;
          v.push_back(s[i++]);
          keep = v.size();
          continue;
        }
        v.push_back(s[i]);
        if (s[i] != ' ' && s[i] != '\t') keep = v.size();
        ++i;
      }
      v.resize(keep);
      if (!escaped && v.size() == 4 && (v[0] == 'N' || v[0] == 'n') && (v[1] == 'U' || v[1] == 'u') &&
          (v[2] == 'L' || v[2] == 'l') && (v[3] == 'L' || v[3] == 'l')) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::move(v));
      }
    }
    skip();
    if (i >= n) return false;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] == '}') {
      ++i;
      skip();
      return i == n;
    }
    return false;
  }
}

bool ParseTime(std::string_view s, platform::Time& out) {
  if (s.size() == 10) {  // a date column: midnight UTC
    auto d = platform::Date::Parse(s);
    if (!d) return false;
    out = platform::Time::FromUnix(d->DaysFromEpoch() * 86400);
    return true;
  }
  auto t = platform::Time::ParsePostgres(s);
  if (!t) return false;
  out = *t;
  return true;
}

bool ParseDate(std::string_view s, platform::Date& out) {
  if (s.size() < 10 || (s.size() > 10 && s[10] != ' ' && s[10] != 'T')) return false;
  auto d = platform::Date::Parse(s.substr(0, 10));
  if (!d) return false;
  out = *d;
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------- statements

std::string OrderBy(std::initializer_list<SortKey> keys, std::string_view by, std::string_view fallback,
                    std::string_view order, bool ascending_by_default) {
  std::string_view column = fallback;
  for (const auto& k : keys)
    if (k.key == by) column = k.column;
  const std::string_view other = ascending_by_default ? "DESC" : "ASC";
  bool flip = order.size() == other.size();
  for (size_t i = 0; flip && i < order.size(); ++i)
    flip = std::toupper(static_cast<unsigned char>(order[i])) == other[i];
  const bool ascending = ascending_by_default != flip;
  return std::string(column) + (ascending ? " ASC" : " DESC");
}

// ---------------------------------------------------------------- results

namespace detail {

bool HasColumnWithPrefix(const Rows& rows, std::string_view prefix) {
  for (int i = 0; i < rows.ColumnCount(); ++i)
    if (rows.ColumnName(i).starts_with(prefix)) return true;
  return false;
}

bool AnyValue(const Row& row, const RecordPlan& plan) {
  for (int col : plan.cols)
    if (col >= 0 && !row.IsNull(col)) return true;
  for (const auto& sub : plan.nested)
    if (sub && AnyValue(row, *sub)) return true;
  return false;
}

}  // namespace detail

Result::~Result() {
  if (res_) PQclear(res_);
}
int Result::RowCount() const { return res_ ? PQntuples(res_) : 0; }
int Result::ColumnCount() const { return res_ ? PQnfields(res_) : 0; }
std::string_view Result::ColumnName(int col) const {
  const char* n = res_ ? PQfname(res_, col) : nullptr;
  return n ? std::string_view(n) : std::string_view();
}
int Result::ColumnIndex(std::string_view name, int from) const {
  const int n = ColumnCount();
  if (from < 0 || from >= n) from = 0;
  for (int k = 0; k < n; ++k) {
    const int i = (from + k) % n;
    const char* c = PQfname(res_, i);
    if (c && std::strncmp(c, name.data(), name.size()) == 0 && c[name.size()] == '\0') return i;
  }
  return -1;
}
bool Result::IsNull(int row, int col) const { return !res_ || PQgetisnull(res_, row, col); }
std::string_view Result::Value(int row, int col) const {
  if (!res_) return {};
  return std::string_view(PQgetvalue(res_, row, col), static_cast<size_t>(PQgetlength(res_, row, col)));
}
int64_t Result::Affected() const {
  if (!res_) return 0;
  int64_t n = 0;
  const char* t = PQcmdTuples(res_);
  if (t && *t) detail::ParseInt64(t, n);
  return n;
}
std::string Result::CommandTag() const {
  const char* t = res_ ? PQcmdStatus(res_) : nullptr;
  return t ? std::string(t) : std::string();
}

// ---------------------------------------------------------------- connections

namespace detail {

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
  // The answer of a statement that had ended, without an error and outside
  // a transaction, before the cancel request sent as its context ended
  // (Abandon): what it did stands, and its caller is told so.
  std::shared_ptr<const Result> finished;

  PgConn() = default;
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn() {
    if (pg) PQfinish(pg);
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

}  // namespace detail

namespace {

using detail::PgConn;

// Waits until the socket is ready or the context ends (fiber::WaitReady: on
// a fiber the thread serves others meanwhile).
Expected<short> WaitSocket(int fd, short events, const platform::Context& ctx) {
  if (fd < 0) return platform::Fail("connection socket is closed");
  const short r = platform::fiber::WaitReady(fd, events, ctx);
  if (r & POLLNVAL) return platform::Fail(platform::Cat("poll: ", std::strerror(EBADF)));
  if (!r) return platform::Fail(ctx.Err());
  return r;
}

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

// The context ended mid-statement: ask the server to stop it, and keep the
// connection when the server confirms it did (Settle); otherwise it is never
// reused (a late cancel could hit its next statement). A statement that had
// finished meanwhile leaves its answer in c.finished (Owed::Finished; `read`
// holds what was read of it before, and `may_finish` is false once an error
// was). A pipeline is not settled: its connection is closed.
platform::Error Abandon(PgConn& c, const platform::Context& ctx, std::shared_ptr<const Result> read = nullptr,
                        bool may_finish = true) {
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
                            std::shared_ptr<const Result> read = nullptr, bool may_finish = true) {
  if (ctx.Done()) return Abandon(c, ctx, std::move(read), may_finish);
  c.broken = true;
  return e;
}

// Sends what is queued; an error (the connection broken) when it cannot.
Expected<void> Flush(PgConn& c, const platform::Context& ctx) {
  PGconn* pg = c.pg;
  while (true) {
    int f = PQflush(pg);
    if (f == 0) return {};
    if (f < 0) {
      c.broken = true;
      return platform::Fail(ConnError(pg));
    }
    auto w = WaitSocket(PQsocket(pg), POLLIN | POLLOUT, ctx);
    if (!w) return platform::Fail(WaitFailure(c, ctx, w.error()));
    if ((*w & POLLIN) && !PQconsumeInput(pg)) {
      c.broken = true;
      return platform::Fail(ConnError(pg));
    }
  }
}

// Reads every result of the statement(s) sent: up to the end of them, or in
// pipeline mode up to the next sync point. The last result with rows (or
// the first error) is the answer.
Expected<std::shared_ptr<const Result>> ReadResults(PgConn& c, const platform::Context& ctx, bool to_sync) {
  PGconn* pg = c.pg;
  std::shared_ptr<const Result> last;
  std::optional<platform::Error> first_error;
  for (bool synced = false; !synced;) {
    while (PQisBusy(pg)) {
      auto w = WaitSocket(PQsocket(pg), POLLIN, ctx);
      if (!w) return platform::Fail(WaitFailure(c, ctx, w.error(), last, !first_error));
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
Expected<std::shared_ptr<const Result>> Collect(PgConn& c, const platform::Context& ctx) {
  auto sent = Flush(c, ctx);
  if (!sent) return platform::Fail(sent.error());
  return ReadResults(c, ctx, false);
}

// Runs a prepared statement under a generic plan (planned once for the
// connection and kept), the session's setting changed for it alone: set,
// the statement and the reset go in one round trip, each its own implicit
// transaction, so the reset runs whether or not the statement fails.
Expected<std::shared_ptr<const Result>> RunPlannedOnce(PgConn& c, const platform::Context& ctx, const char* name, int n,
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
  auto flushed = Flush(c, ctx);
  if (!flushed) return platform::Fail(flushed.error());
  // The three answers in order; a connection lost on the way ends it.
  Expected<std::shared_ptr<const Result>> set, r, reset;
  for (auto* part : {&set, &r, &reset}) {
    *part = ReadResults(c, ctx, true);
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

Expected<std::shared_ptr<const Result>> RunScript(PgConn& c, const platform::Context& ctx, std::string_view sql) {
  if (c.broken) return platform::Fail("conn closed");
  if (ctx.Done()) return platform::Fail(ctx.Err());
  std::string text(sql);
  if (!PQsendQuery(c.pg, text.c_str())) {
    c.broken = true;
    return platform::Fail(ConnError(c.pg));
  }
  auto r = Collect(c, ctx);
  // Done before the context's end was seen: done.
  if (!r && c.finished) return std::exchange(c.finished, nullptr);
  return r;
}

Expected<Rows> RunStatement(PgConn& c, size_t cache_size, const platform::Context& ctx, std::string_view sql,
                            const Args& args) {
  if (c.broken) return platform::Fail("conn closed");
  if (ctx.Done()) return platform::Fail(ctx.Err());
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
          auto gone = RunScript(c, ctx, "DEALLOCATE " + oldest->second.name);
          if (!gone) return platform::Fail(gone.error());
          c.Forget(oldest);
        }
        if (c.statements.size() < cache_size) {
          std::string fresh = "stmt_" + std::to_string(++c.next_statement);
          if (!PQsendPrepare(c.pg, fresh.c_str(), text.c_str(), n, nullptr)) {
            c.broken = true;
            return platform::Fail(ConnError(c.pg));
          }
          auto prepared = Collect(c, ctx);
          if (!prepared) return platform::Fail(prepared.error());
          auto added = c.statements.emplace(text, PgConn::Prepared{std::move(fresh), {}}).first;
          c.uses.push_front(&added->first);
          added->second.use = c.uses.begin();
          name = &added->second.name;
        }
      }
    }
    // Inside a transaction the setting would follow its end: the statement
    // is planned as any other there.
    Expected<std::shared_ptr<const Result>> r;
    if (name && args.PlannedOnce() && PQtransactionStatus(c.pg) == PQTRANS_IDLE) {
      r = RunPlannedOnce(c, ctx, name->c_str(), n, values.data());
    } else {
      int sent = name ? PQsendQueryPrepared(c.pg, name->c_str(), n, values.data(), nullptr, nullptr, 0)
                      : PQsendQueryParams(c.pg, text.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
      if (!sent) {
        c.broken = true;
        return platform::Fail(ConnError(c.pg));
      }
      r = Collect(c, ctx);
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

// Nothing is due on an idle connection: anything to read (an error the
// server sent before closing it, end-of-file) means it is gone.
bool Alive(PgConn& c) {
  if (c.broken || PQstatus(c.pg) != CONNECTION_OK) return false;
  pollfd p{PQsocket(c.pg), POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

// Server notices (such as "extension already exists, skipping") are not ours
// to print; a warning (such as a migration that could not do all it meant
// to) goes to the log.
void OnNotice(void*, const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity || std::strcmp(severity, "WARNING") != 0) return;
  const char* text = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  platform::log::Warn().Str("detail", text ? text : "").Msg("Database warning");
}

}  // namespace

namespace detail {

Expected<std::unique_ptr<PgConn>> PoolState::Connect(const platform::Context& ctx) const {
  if (ctx.Done()) return platform::Fail(ctx.Err());
  std::vector<const char*> k, v;
  for (size_t i = 0; i < keys.size(); ++i) {
    k.push_back(keys[i].c_str());
    v.push_back(values[i].c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  auto c = std::make_unique<PgConn>();
  c->pg = PQconnectStartParams(k.data(), v.data(), 0);
  if (!c->pg) return platform::Fail("out of memory");
  if (PQstatus(c->pg) == CONNECTION_BAD) return platform::Fail(ConnError(c->pg));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return platform::Fail(ConnError(c->pg));
    auto w = WaitSocket(PQsocket(c->pg), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, ctx);
    if (!w) return platform::Fail(w.error());
    st = PQconnectPoll(c->pg);
  }
  if (PQsetnonblocking(c->pg, 1) != 0) return platform::Fail(ConnError(c->pg));
  PQsetNoticeReceiver(c->pg, OnNotice, nullptr);
  c->created = c->last_used = Clock::now();
  opened.fetch_add(1, std::memory_order_relaxed);
  return c;
}

Expected<std::unique_ptr<PgConn>> PoolState::Acquire(const platform::Context& ctx) {
  std::unique_lock lk(mu);
  while (true) {
    if (closed) return platform::Fail("closed pool");
    if (ctx.Done()) return platform::Fail(ctx.Err());
    auto now = Clock::now();
    while (!idle.empty()) {
      std::unique_ptr<PgConn> c = std::move(idle.back());
      idle.pop_back();
      bool ok = !LifetimeOver(*c, now) && !(!has_health && IdleOver(*c, now));
      // Counted as taken while its socket is looked at outside the lock.
      ++acquired;
      lk.unlock();
      if (ok) ok = Alive(*c);
      if (ok) return c;
      c.reset();
      lk.lock();
      --acquired;
      --total;
      if (closed) return platform::Fail("closed pool");
    }
    if (total < opts.max_open) {
      ++total;
      ++acquired;
      lk.unlock();
      auto c = Connect(ctx);
      if (!c) {
        lk.lock();
        --total;
        --acquired;
        lk.unlock();
        cv.NotifyOne();
        return platform::Fail(c.error());
      }
      return std::move(*c);
    }
    auto until = now + 50ms;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    cv.Wait(lk, until);
  }
}

void PoolState::Release(std::unique_ptr<PgConn> c) {
  if (!c) return;
  auto now = Clock::now();
  bool reuse = !c->broken && PQstatus(c->pg) == CONNECTION_OK && PQtransactionStatus(c->pg) == PQTRANS_IDLE &&
               !LifetimeOver(*c, now);
  std::vector<std::unique_ptr<PgConn>> to_close;
  {
    std::lock_guard lk(mu);
    --acquired;
    if (reuse && !closed && (opts.max_idle < 0 || static_cast<int>(idle.size()) < opts.max_idle)) {
      c->last_used = now;
      idle.push_back(std::move(c));
    } else {
      --total;
      to_close.push_back(std::move(c));
    }
    if (!has_health) SweepLocked(now, to_close);
  }
  // One connection or one slot came free: for one waiter.
  cv.NotifyOne();
}

void PoolState::Close() {
  std::vector<std::unique_ptr<PgConn>> to_close;
  {
    std::lock_guard lk(mu);
    closed = true;
    total -= static_cast<int>(idle.size());
    to_close.swap(idle);
  }
  cv.NotifyAll();
  health_cv.notify_all();
  health_ctx->Cancel();
  if (health.joinable() && health.get_id() != std::this_thread::get_id()) health.join();
}

void PoolState::HealthLoop() {
  std::unique_lock lk(mu);
  while (!closed) {
    std::vector<std::unique_ptr<PgConn>> to_close;
    SweepLocked(Clock::now(), to_close);
    for (size_t i = 0; i < idle.size();) {
      if (!Alive(*idle[i])) {
        to_close.push_back(std::move(idle[i]));
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        --total;
      } else {
        ++i;
      }
    }
    lk.unlock();
    if (!to_close.empty()) {
      to_close.clear();
      cv.NotifyAll();
    }
    // Keep min_idle connections open.
    while (true) {
      lk.lock();
      if (closed || total >= opts.min_idle || total >= opts.max_open) {
        lk.unlock();
        break;
      }
      ++total;
      lk.unlock();
      auto c = [&] {
        ScopedTimeout limit(*health_ctx, 10s);
        return Connect(limit.ctx());
      }();
      lk.lock();
      if (!c || closed) {
        --total;
        lk.unlock();
        cv.NotifyAll();
        break;
      }
      idle.push_back(std::move(*c));
      lk.unlock();
      cv.NotifyOne();
    }
    lk.lock();
    health_cv.wait_for(lk, opts.health_check_period, [&] { return closed; });
  }
}

ConnLease::ConnLease() = default;
ConnLease::ConnLease(std::shared_ptr<PoolState> p, std::unique_ptr<PgConn> c)
    : pool(std::move(p)), conn(std::move(c)) {}
ConnLease::ConnLease(ConnLease&&) noexcept = default;
ConnLease& ConnLease::operator=(ConnLease&& o) noexcept {
  if (this != &o) {
    Release();
    pool = std::move(o.pool);
    conn = std::move(o.conn);
  }
  return *this;
}
ConnLease::~ConnLease() { Release(); }
void ConnLease::Release() {
  if (conn && pool) pool->Release(std::move(conn));
  conn.reset();
  pool.reset();
}

}  // namespace detail

// ---------------------------------------------------------------- conflicts

namespace {

// After the failed run `attempt` of work that met a conflict: pauses a short,
// growing and randomised while (so that the transactions that met do not meet
// again in step) and gives true, or false when the runs are used up or the
// context's time is; a conflict given up on is logged.
bool PauseBeforeRerun(const platform::Context& ctx, const platform::Error& err, int attempt) {
  const std::string code = err.SqlState().empty() ? std::string("conflict") : err.SqlState();
  auto give_up = [&](const char* why) {
    platform::log::Error()
        .Err(err)
        .Int("attempts", attempt)
        .Str("reason", why)
        .Msg("Database conflict not resolved by running the transaction again");
    return false;
  };
  if (attempt >= Pool::kTxAttempts) return give_up("attempts used up");
  if (ctx.Done()) return give_up("request over");
  thread_local std::minstd_rand random(std::random_device{}());
  const auto ceiling = std::chrono::microseconds(2000) * (1 << std::min(attempt - 1, 5));
  auto pause =
      std::chrono::microseconds(std::uniform_int_distribution<int64_t>(ceiling.count() / 2, ceiling.count())(random));
  if (auto left = ctx.Remaining()) {
    // Half the time left at most: the rerun needs the other half.
    auto half = std::chrono::duration_cast<std::chrono::microseconds>(*left / 2);
    if (half < std::chrono::microseconds(1000)) return give_up("request over");
    pause = std::min(pause, half);
  }
  platform::log::Warn()
      .Str("sqlstate", code)
      .Int("attempt", attempt)
      .Msg("Database conflict, running the transaction again");
  platform::fiber::SleepUntil(Clock::now() + pause);
  return !ctx.Done() || give_up("request over");
}

}  // namespace

// ---------------------------------------------------------------- Pool

Expected<std::shared_ptr<Pool>> Pool::Open(const PoolOptions& options) {
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(options.conninfo.c_str(), &err);
  if (!parsed) {
    std::string m = err ? CleanMessage(err) : std::string("invalid connection string");
    if (err) PQfreemem(err);
    return platform::Fail(m);
  }
  auto st = std::make_shared<detail::PoolState>();
  st->opts = options;
  // DB_TEST_FORCE_RERUN=1 (or PoolOptions::force_rerun) is for tests only,
  // never for a server in use: the first run of every transaction of InTx
  // fails with a serialization failure (40001) that the server raises in
  // place of its first statement (or of its COMMIT when it runs none), so
  // that every transaction runs twice. scripts/test runs the area suites once
  // so: a rerun must answer and store as a first run would, and leave no
  // failure in the log of a request that succeeded.
  const char* force = std::getenv("DB_TEST_FORCE_RERUN");
  if (force != nullptr && std::string_view(force) == "1") st->opts.force_rerun = true;
  if (st->opts.max_open < 1) st->opts.max_open = 1;
  if (st->opts.min_idle > st->opts.max_open) st->opts.min_idle = st->opts.max_open;
  std::string extra_options;
  bool encoding = false;
  for (PQconninfoOption* o = parsed; o->keyword; ++o) {
    if (!o->val) continue;
    std::string key = o->keyword;
    if (key == "options") {
      extra_options = o->val;
      continue;
    }
    if (key == "client_encoding") encoding = true;
    st->keys.push_back(key);
    st->values.emplace_back(o->val);
  }
  PQconninfoFree(parsed);
  if (!encoding) {
    st->keys.emplace_back("client_encoding");
    st->values.emplace_back("UTF8");
  }
  // Stable text forms: times in UTC, ISO dates. The server's local zone is a
  // setting of its own, for the days that SQL dates by (local_today()). A
  // space or backslash in an option is escaped with a backslash.
  if (!extra_options.empty()) extra_options.push_back(' ');
  extra_options += "-c TimeZone=UTC -c DateStyle=ISO,MDY -c app.local_zone=";
  for (char ch : st->opts.local_zone.empty() ? platform::LocalZoneName() : st->opts.local_zone) {
    if (ch == ' ' || ch == '\\') extra_options.push_back('\\');
    extra_options.push_back(ch);
  }
  st->keys.emplace_back("options");
  st->values.push_back(extra_options);

  if (st->opts.health_check_period.count() > 0) {
    detail::PoolState* raw = st.get();
    st->has_health = true;
    st->health = std::thread([raw] { raw->HealthLoop(); });
  }
  return std::make_shared<Pool>(std::move(st));
}

Pool::~Pool() { Close(); }

void Pool::Close() {
  if (state_) state_->Close();
}

PoolStats Pool::Stats() const {
  std::lock_guard lk(state_->mu);
  PoolStats s;
  s.total_conns = state_->total;
  s.opened_conns = state_->opened.load(std::memory_order_relaxed);
  s.acquired_conns = state_->acquired;
  s.idle_conns = static_cast<int64_t>(state_->idle.size());
  s.max_conns = state_->opts.max_open;
  return s;
}

Expected<Conn> Pool::Acquire(const platform::Context& ctx) const {
  auto c = state_->Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  return Conn(detail::ConnLease(state_, std::move(*c)));
}

namespace {
// Something of the request is stored: from here on the client leaving
// cancels nothing, and a cancel that came meanwhile is only noted. Contexts
// are never constant objects, only passed by constant reference.
void Committed(const platform::Context& ctx) { const_cast<platform::Context&>(ctx).MarkCommitted(); }
void RunAfterCommit(const platform::Context& ctx);
}  // namespace

Expected<Rows> Pool::Run(const platform::Context& ctx, Effect effect, std::string_view sql, const Args& args) const {
  for (int attempt = 1;; ++attempt) {
    auto c = state_->Acquire(ctx);
    if (!c) return std::unexpected(c.error());
    detail::ConnLease lease(state_, std::move(*c));
    auto r = RunStatement(*lease.conn, state_->opts.statement_cache_size, ctx, sql, args);
    if (r) {
      // A write of its own has committed when it answers.
      if (effect == Effect::Write) {
        Committed(ctx);
        RunAfterCommit(ctx);
      }
      return r;
    }
    if (!r.error().IsConflict()) return r;
    lease.Release();
    if (!PauseBeforeRerun(ctx, r.error(), attempt)) return r;
  }
}

bool Pool::RetryAfterConflict(const platform::Context& ctx, Tx& tx, const platform::Error& err, int attempt) {
  if (!tx.Conflicted() && !err.IsConflict()) return false;
  // The locks go before the pause (a committed or failed COMMIT has ended
  // the transaction already).
  (void)tx.Rollback();
  return PauseBeforeRerun(ctx, err, attempt);
}

Expected<void> Pool::ExecScript(const platform::Context& ctx, std::string_view sql) const {
  auto c = state_->Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  detail::ConnLease lease(state_, std::move(*c));
  auto r = RunScript(*lease.conn, ctx, sql);
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<void> Pool::Ping(const platform::Context& ctx) const { return ExecScript(ctx, ";"); }

Expected<Tx> Pool::Begin(const platform::Context& ctx) const {
  auto c = state_->Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  detail::ConnLease lease(state_, std::move(*c));
  auto r = RunScript(*lease.conn, ctx, "BEGIN");
  if (!r) return std::unexpected(r.error());
  return Tx(std::move(lease));
}

Expected<Tx> Pool::BeginRun(const platform::Context& ctx, int attempt) const {
  auto tx = Begin(ctx);
  if (tx && attempt == 1 && state_->opts.force_rerun) tx->forced_ = true;
  return tx;
}

// ---------------------------------------------------------------- Conn

Expected<Rows> Conn::Run(const platform::Context& ctx, Effect effect, std::string_view sql, const Args& args) const {
  if (!lease_.conn) return platform::Fail("conn closed");
  size_t cache = lease_.pool ? lease_.pool->opts.statement_cache_size : 0;
  auto r = RunStatement(*lease_.conn, cache, ctx, sql, args);
  // A write outside a transaction (none begun on the connection) has
  // committed when it answers.
  if (r && effect == Effect::Write && PQtransactionStatus(lease_.conn->pg) == PQTRANS_IDLE) Committed(ctx);
  return r;
}

Expected<void> Conn::ExecScript(const platform::Context& ctx, std::string_view sql) const {
  if (!lease_.conn) return platform::Fail("conn closed");
  auto r = RunScript(*lease_.conn, ctx, sql);
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<void> Conn::Ping(const platform::Context& ctx) const { return ExecScript(ctx, ";"); }

// ---------------------------------------------------------------- Tx

namespace {
std::atomic<bool> after_commit_set{false};
std::mutex after_commit_mu;
std::function<void(const platform::Context&)> after_commit;

void RunAfterCommit(const platform::Context& ctx) {
  if (!after_commit_set.load(std::memory_order_acquire)) return;
  std::function<void(const platform::Context&)> hook;
  {
    std::lock_guard lock(after_commit_mu);
    hook = after_commit;
  }
  if (hook) hook(ctx);
}
}  // namespace

void testing::SetAfterCommit(std::function<void(const platform::Context&)> hook) {
  std::lock_guard lock(after_commit_mu);
  after_commit_set.store(static_cast<bool>(hook), std::memory_order_release);
  after_commit = std::move(hook);
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (!done_) (void)Rollback();
    lease_ = std::move(o.lease_);
    done_ = o.done_;
    conflicted_ = o.conflicted_;
    forced_ = o.forced_;
    o.done_ = true;
  }
  return *this;
}

namespace {
// The conflict the test switch forces: raised by the server, so that it ends
// the transaction as a real one does.
constexpr const char* kForcedConflict =
    "DO $$BEGIN RAISE EXCEPTION 'serialization failure forced for tests (DB_TEST_FORCE_RERUN)' "
    "USING ERRCODE = 'serialization_failure'; END$$";
}  // namespace

Expected<void> Tx::ForcedConflict(const platform::Context& ctx) const {
  forced_ = false;
  auto r = RunScript(*lease_.conn, ctx, kForcedConflict);
  if (r) return platform::Fail("the forced conflict did not fail");
  if (r.error().IsConflict()) conflicted_ = true;
  return platform::Fail(r.error());
}

Tx::~Tx() {
  if (!done_ && lease_.conn) (void)Rollback();
}

Expected<Rows> Tx::Run(const platform::Context& ctx, Effect, std::string_view sql, const Args& args) const {
  if (done_ || !lease_.conn) return platform::Fail("tx is closed");
  if (forced_) return platform::Fail(ForcedConflict(ctx).error());
  size_t cache = lease_.pool ? lease_.pool->opts.statement_cache_size : 0;
  auto r = RunStatement(*lease_.conn, cache, ctx, sql, args);
  if (!r && r.error().IsConflict()) conflicted_ = true;
  return r;
}

Expected<void> Tx::ExecScript(const platform::Context& ctx, std::string_view sql) const {
  if (done_ || !lease_.conn) return platform::Fail("tx is closed");
  if (forced_) return ForcedConflict(ctx);
  auto r = RunScript(*lease_.conn, ctx, sql);
  if (!r) {
    if (r.error().IsConflict()) conflicted_ = true;
    return std::unexpected(r.error());
  }
  return {};
}

Expected<void> Tx::Commit(const platform::Context& ctx) {
  if (done_ || !lease_.conn) return platform::Fail("tx is closed");
  if (forced_) return ForcedConflict(ctx);
  done_ = true;
  if (ctx.Done()) {
    lease_.Release();  // closed inside the transaction: the server rolls it back
    return platform::Fail(ctx.Err());
  }
  // A COMMIT cut off by a cancel may have landed or not: once sent it is
  // waited for under a context the client cannot cancel, its time limit the
  // request's, and at least kAfterCommit.
  platform::Context wait;
  if (auto d = ctx.Deadline()) wait.SetDeadline(std::max(*d, Clock::now() + platform::Context::kAfterCommit));
  auto r = RunScript(*lease_.conn, wait, "COMMIT");
  lease_.Release();
  if (!r) return std::unexpected(r.error());
  if ((*r)->CommandTag() == "ROLLBACK") return platform::Fail("commit unexpectedly resulted in rollback");
  Committed(ctx);
  RunAfterCommit(ctx);
  return {};
}

Expected<void> Tx::Commit() {
  platform::Context ctx;
  return Commit(ctx);
}

Expected<void> Tx::Rollback(const platform::Context& ctx) {
  if (done_ || !lease_.conn) return platform::Fail("tx is closed");
  done_ = true;
  auto r = RunScript(*lease_.conn, ctx, "ROLLBACK");
  lease_.Release();  // a connection left inside the transaction is closed
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<void> Tx::Rollback() {
  platform::Context ctx;
  ctx.SetDeadline(Clock::now() + 5s);
  return Rollback(ctx);
}

// ---------------------------------------------------------------- ScopedTimeout

ScopedTimeout::ScopedTimeout(const platform::Context& parent, std::chrono::nanoseconds limit)
    // Hooks are registered on the caller's context; contexts are never
    // constant objects, only passed by constant reference.
    : parent_(const_cast<platform::Context*>(&parent)), child_(std::make_shared<platform::Context>()) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  if (auto d = parent.Deadline(); d && *d < deadline) deadline = *d;
  child_->SetDeadline(deadline);
  std::weak_ptr<platform::Context> weak = child_;
  hook_ = parent_->OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  if (hook_ == 0) child_->Cancel();
}

ScopedTimeout::~ScopedTimeout() { parent_->RemoveHook(hook_); }

}  // namespace platform::db
