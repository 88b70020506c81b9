#include "platform/db/db.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "platform/db/connection.hpp"
#include "platform/fiber.hpp"
#include "platform/log/log.hpp"

namespace platform::db {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using detail::PgConn;
using detail::RunScript;
using detail::RunStatement;
using detail::Stakes;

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
    const Stakes stakes = effect == Effect::Write ? Stakes::MayCommit : Stakes::Discardable;
    auto r = RunStatement(*lease.conn, state_->opts.statement_cache_size, {ctx, stakes}, sql, args);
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
  // A script outside a transaction may commit what it does.
  auto r = RunScript(*lease.conn, {ctx, Stakes::MayCommit}, sql);
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<void> Pool::Ping(const platform::Context& ctx) const {
  auto c = state_->Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  detail::ConnLease lease(state_, std::move(*c));
  auto r = RunScript(*lease.conn, {ctx}, ";");
  if (!r) return std::unexpected(r.error());
  return {};
}

void Pool::StopSettling() { state_->settling_stopped->store(true, std::memory_order_release); }

Expected<Tx> Pool::Begin(const platform::Context& ctx) const {
  auto c = state_->Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  detail::ConnLease lease(state_, std::move(*c));
  auto r = RunScript(*lease.conn, {ctx}, "BEGIN");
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
  // A write outside a transaction (none begun on the connection) may
  // commit, and has committed when it answers.
  const bool own = effect == Effect::Write && PQtransactionStatus(lease_.conn->pg) == PQTRANS_IDLE;
  auto r = RunStatement(*lease_.conn, cache, {ctx, own ? Stakes::MayCommit : Stakes::Discardable}, sql, args);
  if (r && effect == Effect::Write && PQtransactionStatus(lease_.conn->pg) == PQTRANS_IDLE) Committed(ctx);
  return r;
}

Expected<void> Conn::ExecScript(const platform::Context& ctx, std::string_view sql) const {
  if (!lease_.conn) return platform::Fail("conn closed");
  // A script on a connection of one's own may commit (a COMMIT of a
  // transaction begun by hand, or a statement outside one).
  auto r = RunScript(*lease_.conn, {ctx, Stakes::MayCommit}, sql);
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
  auto r = RunScript(*lease_.conn, {ctx}, kForcedConflict);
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
  auto r = RunStatement(*lease_.conn, cache, {ctx}, sql, args);
  if (!r && r.error().IsConflict()) conflicted_ = true;
  return r;
}

Expected<void> Tx::ExecScript(const platform::Context& ctx, std::string_view sql) const {
  if (done_ || !lease_.conn) return platform::Fail("tx is closed");
  if (forced_) return ForcedConflict(ctx);
  auto r = RunScript(*lease_.conn, {ctx}, sql);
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
  auto r = RunScript(*lease_.conn, {wait, Stakes::MayCommit, &ctx}, "COMMIT");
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
  auto r = RunScript(*lease_.conn, {ctx}, "ROLLBACK");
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
