#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/db/connection.hpp"
#include "platform/log/log.hpp"
#include "platform/resolve.hpp"

namespace platform::db {

using namespace std::chrono_literals;

namespace detail {

namespace {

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

namespace {

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    const size_t comma = text.find(',', from);
    out.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

}  // namespace

// libpq looks a host's name up itself, with a blocking getaddrinfo on the
// caller's thread (an I/O thread, for a pool that grows under a request).
// The names are looked up here instead, on the blocking pool and within the
// context's time (platform::net::ResolveHost), and their addresses given to
// libpq as hostaddr beside the names, which it keeps for TLS verification
// and the password file. A name of several addresses is one entry per
// address of the host list; a host list of names that do not resolve is an
// error; a given hostaddr, or hosts that need no lookup, are left as they
// are.
Expected<std::pair<std::vector<std::string>, std::vector<std::string>>> PoolState::DialParams(
    const platform::Context& ctx) const {
  std::vector<std::string> k = keys, v = values;
  auto find = [&](std::string_view key) -> int {
    for (size_t i = 0; i < k.size(); ++i)
      if (k[i] == key) return static_cast<int>(i);
    return -1;
  };
  const int host = find("host");
  if (host < 0 || find("hostaddr") >= 0) return std::pair{std::move(k), std::move(v)};
  const std::vector<std::string> hosts = SplitList(v[host]);
  if (std::none_of(hosts.begin(), hosts.end(), [](const std::string& h) { return platform::net::NeedsLookup(h); }))
    return std::pair{std::move(k), std::move(v)};
  const int port = find("port");
  const std::vector<std::string> ports = port >= 0 ? SplitList(v[port]) : std::vector<std::string>{};
  const bool port_list = ports.size() > 1;
  if (port_list && ports.size() != hosts.size()) return std::pair{std::move(k), std::move(v)};  // libpq says why
  const auto until = ctx.Deadline().value_or(Clock::time_point::max());
  std::string host_out, addr_out, port_out;
  std::optional<platform::Error> failure;
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::vector<std::string> addrs{""};  // libpq takes the host as it is
    if (platform::net::NeedsLookup(hosts[i])) {
      auto found = platform::net::ResolveHost(hosts[i], until);
      if (!found) {
        if (!failure) failure = found.error();
        continue;
      }
      addrs = std::move(*found);
    }
    for (const auto& addr : addrs) {
      if (!host_out.empty() || !addr_out.empty() || !port_out.empty()) {
        host_out.push_back(',');
        addr_out.push_back(',');
        if (port_list) port_out.push_back(',');
      }
      host_out += hosts[i];
      addr_out += addr;
      if (port_list) port_out += ports[i];
    }
  }
  if (host_out.empty()) return platform::Fail(failure ? *failure : platform::Error("no host to connect to"));
  v[host] = host_out;
  if (port_list) v[port] = port_out;
  k.emplace_back("hostaddr");
  v.push_back(addr_out);
  return std::pair{std::move(k), std::move(v)};
}

Expected<std::unique_ptr<PgConn>> PoolState::Connect(const platform::Context& ctx) const {
  if (ctx.Done()) return platform::Fail(ctx.Err());
  auto dial = DialParams(ctx);
  if (!dial) return platform::Fail(dial.error());
  const auto& [dial_keys, dial_values] = *dial;
  std::vector<const char*> k, v;
  for (size_t i = 0; i < dial_keys.size(); ++i) {
    k.push_back(dial_keys[i].c_str());
    v.push_back(dial_values[i].c_str());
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
  c->settling_stopped = settling_stopped;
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

// ---------------------------------------------------------------- Pool

Expected<std::shared_ptr<Pool>> Pool::Open(const PoolOptions& options) {
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(options.conninfo.c_str(), &err);
  if (!parsed) {
    std::string m = err ? detail::CleanMessage(err) : std::string("invalid connection string");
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
  // A server that is gone (a host down, a network cut) is given up on within
  // seconds, not the system's minutes: by the sessions, and by the cancel
  // requests sent for them, which take these settings from the connection.
  for (const auto& [key, value] : {std::pair<const char*, const char*>{"tcp_user_timeout", "10000"},
                                   {"keepalives_idle", "30"},
                                   {"keepalives_interval", "10"},
                                   {"keepalives_count", "3"}}) {
    if (std::find(st->keys.begin(), st->keys.end(), key) != st->keys.end()) continue;
    st->keys.emplace_back(key);
    st->values.emplace_back(value);
  }
  // Stable text forms: times in UTC, ISO dates. The server's local zone is a
  // setting of its own, for the days that SQL dates by (local_today()). A
  // space or backslash in an option is escaped with a backslash.
  if (!extra_options.empty()) extra_options.push_back(' ');
  // A backend checks every second, while it runs a statement, that its
  // client is still there, and ends the statement and the session when it is
  // not: a statement whose connection was given up (its cancel unconfirmed)
  // does not run on, waiting on a lock, to commit later.
  extra_options += "-c client_connection_check_interval=1s";
  extra_options += " -c TimeZone=UTC -c DateStyle=ISO,MDY -c app.local_zone=";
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
  if (!state_) return;
  StopSettling();
  state_->Close();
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

}  // namespace platform::db
