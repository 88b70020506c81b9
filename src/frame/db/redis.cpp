#include "frame/db/redis.hpp"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fiber.hpp"
#include "platform/log/log.hpp"
#include "platform/resolve.hpp"

namespace database {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace redis_detail {

struct Reply {
  int type = REDIS_REPLY_NIL;
  std::string str;
  long long integer = 0;
  std::vector<Reply> elements;
};

Reply Convert(const redisReply* r) {
  Reply out;
  if (!r) return out;
  out.type = r->type;
  out.integer = r->integer;
  if (r->str) out.str.assign(r->str, r->len);
  for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
  return out;
}

}  // namespace redis_detail

using redis_detail::Reply;

// A small pool of hiredis connections that never block their thread (their
// sockets are waited on, through the fibers' waits). A connection that fails
// or times out is closed (its state is unknown) and a new one is made when
// next needed, so the client comes back by itself when Redis does.
class RedisPool {
  // A connection of the pool.
  using Conn = redisContext*;

 public:
  explicit RedisPool(config::RedisConfig cfg)
      : cfg_(std::move(cfg)), max_(std::max<size_t>(10, 10 * std::thread::hardware_concurrency())) {
    if (cfg_.Host.empty()) cfg_.Host = "127.0.0.1";
  }
  ~RedisPool() { Close(); }

  // Sends the commands as one pipelined exchange and gives their replies.
  // The exchange ends at the context's deadline, or at limit, or after the
  // default read time-out of 3 s, whichever comes first.
  platform::Expected<std::vector<Reply>> Do(const platform::Context& ctx,
                                            const std::vector<std::vector<std::string>>& commands,
                                            std::optional<Clock::time_point> limit = std::nullopt) {
    if (ctx.Done()) return platform::Fail(ctx.Err());
    auto now = Clock::now();
    Clock::time_point deadline = limit.value_or(now + 3s);
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

    std::optional<Trial> trial = Admit(now);
    if (!trial) return platform::Fail("redis: not tried, it failed a moment ago");
    // A Redis that answers at all answers a probe at once: the request that
    // carries it does not wait the whole time-out for one that still stalls.
    if (trial->probe && now + kProbeLimit < deadline) deadline = now + kProbeLimit;
    auto acquired = Acquire(ctx, deadline);
    if (!acquired) return Settled(*trial, ctx, std::unexpected(acquired.error()));
    Conn conn = *acquired;
    exchanges_.fetch_add(1, std::memory_order_relaxed);
    auto replies = Exchange(conn, commands, ctx, deadline);
    Release(conn, replies.has_value());
    return Settled(*trial, ctx, std::move(replies));
  }

  // One command; a reply of the error kind becomes the error.
  platform::Expected<Reply> One(const platform::Context& ctx, const std::vector<std::string>& command,
                                std::optional<Clock::time_point> limit = std::nullopt) {
    auto r = Do(ctx, {command}, limit);
    if (!r) return std::unexpected(r.error());
    Reply reply = std::move(r->front());
    if (reply.type == REDIS_REPLY_ERROR) return platform::Fail(reply.str);
    return reply;
  }

  [[nodiscard]] uint64_t Exchanges() const { return exchanges_.load(std::memory_order_relaxed); }
  // Whether a connection to Redis was ever made.
  [[nodiscard]] bool Dialled() const { return dialled_.load(std::memory_order_relaxed); }

  // How long a Redis that failed or timed out is left alone.
  static constexpr Clock::duration kRestAfterFailure = 1s;
  // How long the exchange that tries it again may take.
  static constexpr Clock::duration kProbeLimit = 250ms;

  void Close() {
    std::vector<Conn> idle;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= idle.size();
    }
    cv_.NotifyAll();
    for (Conn conn : idle) redisFree(conn);
  }

 private:
  std::string Address() const { return platform::Cat(cfg_.Host, ":", cfg_.Port); }

  platform::Error IoError(redisContext* c, const platform::Context& ctx, Clock::time_point deadline) const {
    if (ctx.Done()) return platform::Error(ctx.Err());
    if (Clock::now() >= deadline || (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)))
      return platform::Error(platform::Cat("read tcp ", Address(), ": i/o timeout"));
    return platform::Error(c->errstr[0] ? std::string(c->errstr) : std::string("redis: connection failed"));
  }

  // Waits until the connection's socket is ready for `events`: false when
  // the deadline passed or the caller was cancelled first.
  static bool WaitReady(redisContext* c, short events, const platform::Context& ctx, Clock::time_point deadline) {
    return platform::fiber::WaitReady(c->fd, events, ctx, deadline) != 0;
  }

  // Sends the commands as one pipelined exchange and reads their replies,
  // reading the socket only once it has something, so that nothing blocks
  // on it; by the deadline, or until the caller is cancelled.
  platform::Expected<std::vector<Reply>> Exchange(redisContext* c,
                                                  const std::vector<std::vector<std::string>>& commands,
                                                  const platform::Context& ctx, Clock::time_point deadline) const {
    for (const auto& cmd : commands) {
      std::vector<const char*> argv;
      std::vector<size_t> lens;
      for (const auto& a : cmd) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK)
        return platform::Fail(IoError(c, ctx, deadline));
    }
    for (int done = 0; !done;) {
      if (redisBufferWrite(c, &done) != REDIS_OK) return platform::Fail(IoError(c, ctx, deadline));
      if (!done && !WaitReady(c, POLLOUT, ctx, deadline)) return platform::Fail(IoError(c, ctx, deadline));
    }
    std::vector<Reply> replies;
    replies.reserve(commands.size());
    while (replies.size() < commands.size()) {
      void* raw = nullptr;
      if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return platform::Fail(IoError(c, ctx, deadline));
      if (raw) {
        replies.push_back(redis_detail::Convert(static_cast<redisReply*>(raw)));
        freeReplyObject(raw);
        continue;
      }
      if (!WaitReady(c, POLLIN, ctx, deadline) || redisBufferRead(c) != REDIS_OK)
        return platform::Fail(IoError(c, ctx, deadline));
    }
    return replies;
  }

  // Whether an exchange is the one that tries a resting Redis again.
  struct Trial {
    bool probe = false;
  };

  // None while Redis rests after a failure: the caller does not wait for a
  // Redis that just failed to answer. After the rest one exchange tries it
  // again (the others still are refused) and its outcome decides.
  std::optional<Trial> Admit(Clock::time_point now) {
    const int64_t until = rest_until_.load(std::memory_order_acquire);
    if (until == 0) return Trial{};
    if (now.time_since_epoch().count() < until) return std::nullopt;
    if (probing_.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
    return Trial{true};
  }

  // Notes the outcome of an exchange and gives it back. A failure of Redis
  // (not a cancelled caller, not an error reply) starts a rest; the probe's
  // success ends it.
  platform::Expected<std::vector<Reply>> Settled(const Trial& trial, const platform::Context& ctx,
                                                 platform::Expected<std::vector<Reply>> result) {
    if (!result && !ctx.Done()) {
      rest_until_.store((Clock::now() + kRestAfterFailure).time_since_epoch().count(), std::memory_order_release);
    } else if (result && trial.probe) {
      rest_until_.store(0, std::memory_order_release);
    }
    // A probe its caller cancelled decides nothing: the next call tries again.
    if (trial.probe) probing_.store(false, std::memory_order_release);
    return result;
  }

  // An idle connection with something to read was closed by the server.
  static bool Alive(redisContext* c) {
    pollfd p{c->fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

  platform::Expected<Conn> Acquire(const platform::Context& ctx, Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    while (true) {
      if (closed_) return platform::Fail("redis: client is closed");
      while (!idle_.empty()) {
        Conn conn = idle_.back();
        idle_.pop_back();
        if (conn->err == 0 && Alive(conn)) return conn;
        --open_;
        redisFree(conn);
      }
      if (open_ < max_) {
        ++open_;
        lk.unlock();
        auto c = Connect(ctx, deadline);
        if (!c) {
          lk.lock();
          --open_;
          lk.unlock();
          cv_.NotifyOne();
        }
        return c;
      }
      if (ctx.Done()) return platform::Fail(ctx.Err());
      if (Clock::now() >= deadline) return platform::Fail("redis: connection pool timeout");
      cv_.Wait(lk, std::min(deadline, Clock::now() + 50ms));
    }
  }

  platform::Expected<Conn> Connect(const platform::Context& ctx, Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left > 5s) left = 5s;  // dial time-out
    if (left <= Clock::duration::zero()) return platform::Fail(ctx.Done() ? ctx.Err() : "redis: dial timeout");
    const Clock::time_point dial_until = Clock::now() + left;
    // The name is looked up on the blocking pool (getaddrinfo blocks its
    // thread for as long as the resolver takes), within the dial's time, and
    // the numeric address is dialled: hiredis would look it up on this thread.
    auto addresses = platform::net::ResolveHost(cfg_.Host, dial_until);
    if (!addresses)
      return platform::Fail(ctx.Done() ? ctx.Err()
                                       : platform::Cat("dial tcp ", Address(), ": ", addresses.error().Text()));
    // The addresses in the resolver's order, as long as the dial's time lasts.
    auto c = Dial(addresses->front(), ctx, dial_until);
    for (size_t i = 1; !c && i < addresses->size() && !ctx.Done() && Clock::now() < dial_until; ++i)
      c = Dial((*addresses)[i], ctx, dial_until);
    if (!c) return c;
    auto ready = Setup(*c, ctx, deadline);
    if (ready) dialled_.store(true, std::memory_order_relaxed);
    return ready;
  }

  // A connection to one numeric address that never blocks its thread: the
  // dial too is waited for on the socket (on a fiber the thread serves
  // others meanwhile).
  platform::Expected<Conn> Dial(const std::string& address, const platform::Context& ctx,
                                Clock::time_point until) const {
    redisContext* c = redisConnectNonBlock(address.c_str(), cfg_.Port);
    if (!c) return platform::Fail("redis: cannot allocate a connection");
    auto dial_failed = [&](const std::string& why) {
      redisFree(c);
      return platform::Fail(ctx.Done() ? ctx.Err() : platform::Cat("dial tcp ", Address(), ": ", why));
    };
    if (c->err) return dial_failed(c->errstr);
    if (!WaitReady(c, POLLOUT, ctx, until)) return dial_failed("i/o timeout");
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return dial_failed(std::strerror(err));
    return c;
  }

  // The password and the database number of a new connection.
  platform::Expected<Conn> Setup(Conn c, const platform::Context& ctx, Clock::time_point deadline) const {
    std::vector<std::vector<std::string>> setup;
    if (!cfg_.Password.empty()) setup.push_back({"AUTH", cfg_.Password});
    if (cfg_.DB != 0) setup.push_back({"SELECT", std::to_string(cfg_.DB)});
    if (!setup.empty()) {
      auto replies = Exchange(c, setup, ctx, deadline);
      std::optional<platform::Error> e;
      if (!replies) {
        e = replies.error();
      } else {
        for (const Reply& r : *replies)
          if (!e && r.type == REDIS_REPLY_ERROR) e = platform::Error(r.str);
      }
      if (e) {
        redisFree(c);
        return platform::Fail(*e);
      }
    }
    return c;
  }

  void Release(Conn conn, bool ok) {
    bool close = false;
    {
      std::lock_guard lk(mu_);
      if (!ok || closed_ || conn->err) {
        --open_;
        close = true;
      } else {
        idle_.push_back(conn);
      }
    }
    if (close) redisFree(conn);
    cv_.NotifyOne();
  }

  config::RedisConfig cfg_;
  size_t max_;
  std::mutex mu_;
  platform::fiber::Waiters cv_;
  std::vector<Conn> idle_;
  size_t open_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> exchanges_{0};
  std::atomic<bool> dialled_{false};
  // The steady clock's count until which Redis rests, 0 while it answers.
  std::atomic<int64_t> rest_until_{0};
  std::atomic<bool> probing_{false};
};

namespace {

constexpr std::string_view kBlacklistPrefix = "token:blacklist:";
// Per account: the first second whose tokens pass (all of them, or its
// refresh tokens).
constexpr std::string_view kCutoffPrefix = "token:valid_after:";
constexpr std::string_view kRefreshCutoffPrefix = "token:refresh_valid_after:";
constexpr std::string_view kResetPrefix = "password_reset:";
constexpr std::string_view kRateLimitPrefix = "ratelimit:";
// Per user: the mark of the last reset token issued, and the keys of the
// tokens issued, newest first.
constexpr std::string_view kResetIssuedPrefix = "password_reset_issued:";
constexpr std::string_view kResetTokensPrefix = "password_reset_tokens:";
constexpr std::chrono::hours kResetTokenLife{1};

// A reset token is a secret: its key holds the SHA-256 digest, never the token.
std::string ResetKey(const std::string& token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key(kResetPrefix);
  for (unsigned int i = 0; i < len; ++i) {
    key.push_back(kHex[md[i] >> 4]);
    key.push_back(kHex[md[i] & 15]);
  }
  return key;
}

platform::Error Closed() { return platform::Error("redis: client is closed"); }

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A cut-off as GET gives it: none for a missing key or a value that is no
// number.
std::optional<int64_t> Cutoff(const Reply& r) {
  if (r.type != REDIS_REPLY_STRING || r.str.empty() || r.str.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : r.str) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<int64_t> Later(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

}  // namespace

RedisDB::RedisDB(std::shared_ptr<RedisPool> pool) : pool_(std::move(pool)) {}

RedisDB::~RedisDB() {
  if (pool_) pool_->Close();
}

platform::Expected<void> RedisDB::Health(const platform::Context& ctx) const {
  if (!pool_) return platform::Fail(Closed());
  auto r = pool_->One(ctx, {"PING"}, Clock::now() + 5s);
  if (!r) return std::unexpected(r.error());
  return {};
}

platform::Expected<std::string> RedisDB::Get(const platform::Context& ctx, const std::string& key) const {
  if (!pool_) return platform::Fail(Closed());
  auto r = pool_->One(ctx, {"GET", key});
  if (!r) return std::unexpected(r.error());
  if (r->type == REDIS_REPLY_NIL) return platform::Fail("redis: nil");
  return std::move(r->str);
}

platform::Expected<void> RedisDB::Set(const platform::Context& ctx, const std::string& key, const std::string& value,
                                      std::chrono::milliseconds lifetime) const {
  if (!pool_) return platform::Fail(Closed());
  std::vector<std::string> cmd{"SET", key, value};
  if (lifetime.count() > 0) {
    cmd.emplace_back("PX");
    cmd.push_back(std::to_string(lifetime.count()));
  }
  auto r = pool_->One(ctx, cmd);
  if (!r) return std::unexpected(r.error());
  return {};
}

platform::Expected<void> RedisDB::Delete(const platform::Context& ctx, const std::vector<std::string>& keys) const {
  if (!pool_) return platform::Fail(Closed());
  if (keys.empty()) return {};
  std::vector<std::string> cmd{"DEL"};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  auto r = pool_->One(ctx, cmd);
  if (!r) return std::unexpected(r.error());
  return {};
}

platform::Expected<bool> RedisDB::Exists(const platform::Context& ctx, const std::string& key) const {
  if (!pool_) return platform::Fail(Closed());
  auto r = pool_->One(ctx, {"EXISTS", key});
  if (!r) return std::unexpected(r.error());
  return r->integer > 0;
}

platform::Expected<void> RedisDB::BlacklistToken(const platform::Context& ctx, const std::string& token,
                                                 std::chrono::milliseconds lifetime) const {
  return Set(ctx, std::string(kBlacklistPrefix) + token, "1", lifetime);
}

platform::Expected<bool> RedisDB::IsTokenBlacklisted(const platform::Context& ctx, const std::string& token) const {
  return Exists(ctx, std::string(kBlacklistPrefix) + token);
}

platform::Expected<bool> RedisDB::BlacklistTokenOnce(const platform::Context& ctx, const std::string& token,
                                                     std::chrono::milliseconds lifetime) const {
  if (!pool_) return platform::Fail(Closed());
  // A key without a lifetime would outlive the token for ever.
  if (lifetime < 1ms) lifetime = 1ms;
  auto r = pool_->One(
      ctx, {"SET", std::string(kBlacklistPrefix) + token, "1", "PX", std::to_string(lifetime.count()), "NX"});
  if (!r) return std::unexpected(r.error());
  // OK when the key was set, nil when it existed.
  return r->type != REDIS_REPLY_NIL;
}

platform::Expected<int64_t> RedisDB::IncrementRateLimit(const platform::Context& ctx, const std::string& address,
                                                        std::chrono::nanoseconds window) const {
  return IncrementRateLimitAndCheckToken(ctx, address, window, nullptr).count;
}

RedisDB::RateLimitAnswer RedisDB::IncrementRateLimitAndCheckToken(const platform::Context& ctx,
                                                                  const std::string& address,
                                                                  std::chrono::nanoseconds window,
                                                                  const std::string* token,
                                                                  const std::string& account) const {
  if (!pool_) return {platform::Fail(Closed()), platform::Fail(Closed())};
  const std::string key = std::string(kRateLimitPrefix) + address;
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  if (seconds < 1) seconds = 1;
  std::vector<std::vector<std::string>> commands{{"INCR", key}, {"EXPIRE", key, std::to_string(seconds)}};
  const bool with_account = token && !account.empty();
  if (token) commands.push_back({"EXISTS", std::string(kBlacklistPrefix) + *token});
  if (with_account) commands.push_back({"GET", std::string(kCutoffPrefix) + account});
  auto r = pool_->Do(ctx, commands);
  if (!r) return {std::unexpected(r.error()), std::unexpected(r.error())};
  RateLimitAnswer answer{static_cast<int64_t>((*r)[0].integer)};
  for (size_t i = 0; i < 2; ++i) {
    if ((*r)[i].type == REDIS_REPLY_ERROR) {
      answer.count = platform::Fail((*r)[i].str);
      break;
    }
  }
  // Only an integer reply answers the check, and only a string or nil the
  // cut-off; anything else leaves it to be asked again.
  if (!token || (*r)[2].type != REDIS_REPLY_INTEGER) return answer;
  if (with_account && (*r)[3].type != REDIS_REPLY_STRING && (*r)[3].type != REDIS_REPLY_NIL) return answer;
  answer.token = TokenStanding{(*r)[2].integer > 0, with_account ? Cutoff((*r)[3]) : std::nullopt};
  return answer;
}

platform::Expected<RedisDB::TokenStanding> RedisDB::CheckToken(const platform::Context& ctx, const std::string& token,
                                                               const std::string& account, bool refresh) const {
  if (!pool_) return platform::Fail(Closed());
  std::vector<std::vector<std::string>> commands{{"EXISTS", std::string(kBlacklistPrefix) + token}};
  if (!account.empty()) {
    std::vector<std::string> get{"MGET", std::string(kCutoffPrefix) + account};
    if (refresh) get.push_back(std::string(kRefreshCutoffPrefix) + account);
    commands.push_back(std::move(get));
  }
  auto r = pool_->Do(ctx, commands);
  if (!r) return std::unexpected(r.error());
  for (const auto& reply : *r)
    if (reply.type == REDIS_REPLY_ERROR) return platform::Fail(reply.str);
  TokenStanding out{(*r)[0].integer > 0, std::nullopt};
  if (!account.empty())
    for (const auto& e : (*r)[1].elements) out.cutoff = Later(out.cutoff, Cutoff(e));
  return out;
}

platform::Expected<void> RedisDB::CutTokens(const platform::Context& ctx, const std::string& account, TokenCut which,
                                            std::chrono::milliseconds lifetime) const {
  return CutTokens(ctx, std::vector<std::string>{account}, which, lifetime);
}

platform::Expected<void> RedisDB::CutTokens(const platform::Context& ctx, const std::vector<std::string>& accounts,
                                            TokenCut which, std::chrono::milliseconds lifetime) const {
  if (!pool_) return platform::Fail(Closed());
  if (accounts.empty()) return {};
  if (lifetime < 1s) lifetime = 1s;
  // Every token issued up to the end of this second: a token's issue time
  // is kept in whole seconds.
  const std::string_view prefix = which == TokenCut::kAll ? kCutoffPrefix : kRefreshCutoffPrefix;
  const std::string until = std::to_string(NowSeconds() + 1), life = std::to_string(lifetime.count());
  std::vector<std::vector<std::string>> commands;
  commands.reserve(accounts.size());
  for (const auto& account : accounts) commands.push_back({"SET", std::string(prefix) + account, until, "PX", life});
  auto r = pool_->Do(ctx, commands);
  if (!r) return std::unexpected(r.error());
  for (const auto& reply : *r)
    if (reply.type == REDIS_REPLY_ERROR) return platform::Fail(reply.str);
  return {};
}

platform::Expected<std::optional<int64_t>> RedisDB::TokenCutoff(const platform::Context& ctx,
                                                                const std::string& account) const {
  if (!pool_) return platform::Fail(Closed());
  auto r = pool_->One(ctx, {"MGET", std::string(kCutoffPrefix) + account, std::string(kRefreshCutoffPrefix) + account});
  if (!r) return std::unexpected(r.error());
  std::optional<int64_t> out;
  for (const auto& e : r->elements) out = Later(out, Cutoff(e));
  return out;
}

platform::Expected<void> RedisDB::SetPasswordResetToken(const platform::Context& ctx, const std::string& token,
                                                        const std::string& user_id) const {
  return Set(ctx, ResetKey(token), user_id, kResetTokenLife);
}

platform::Expected<std::string> RedisDB::GetPasswordResetToken(const platform::Context& ctx,
                                                               const std::string& token) const {
  return Get(ctx, ResetKey(token));
}

platform::Expected<void> RedisDB::DeletePasswordResetToken(const platform::Context& ctx,
                                                           const std::string& token) const {
  return Delete(ctx, {ResetKey(token)});
}

platform::Expected<bool> RedisDB::IssuePasswordResetToken(const platform::Context& ctx, const std::string& token,
                                                          const std::string& user_id,
                                                          std::chrono::milliseconds interval, size_t keep) const {
  if (!pool_) return platform::Fail(Closed());
  if (interval < 1ms) interval = 1ms;
  if (keep < 1) keep = 1;
  const std::string mark = std::string(kResetIssuedPrefix) + user_id;
  const std::string list = std::string(kResetTokensPrefix) + user_id;
  const std::string key = ResetKey(token);
  const std::string life = std::to_string(std::chrono::milliseconds(kResetTokenLife).count());
  auto claimed = pool_->One(ctx, {"SET", mark, "1", "PX", std::to_string(interval.count()), "NX"});
  if (!claimed) return std::unexpected(claimed.error());
  if (claimed->type == REDIS_REPLY_NIL) return false;
  // Only the holder of the mark gets here, so the user's list has one writer.
  auto r = pool_->Do(ctx, {{"SET", key, user_id, "PX", life},
                           {"LPUSH", list, key},
                           {"LRANGE", list, std::to_string(keep), "-1"},
                           {"LTRIM", list, "0", std::to_string(keep - 1)},
                           {"PEXPIRE", list, life}});
  if (!r) return std::unexpected(r.error());
  for (const auto& reply : *r)
    if (reply.type == REDIS_REPLY_ERROR) return platform::Fail(reply.str);
  std::vector<std::string> evicted;
  for (const auto& e : (*r)[2].elements) evicted.push_back(e.str);
  if (auto dropped = Delete(ctx, evicted); !dropped) return std::unexpected(dropped.error());
  return true;
}

platform::Expected<void> RedisDB::WithdrawPasswordResetToken(const platform::Context& ctx, const std::string& token,
                                                             const std::string& user_id) const {
  if (!pool_) return platform::Fail(Closed());
  const std::string key = ResetKey(token);
  auto r = pool_->Do(ctx, {{"LREM", std::string(kResetTokensPrefix) + user_id, "0", key},
                           {"DEL", key, std::string(kResetIssuedPrefix) + user_id}});
  if (!r) return std::unexpected(r.error());
  for (const auto& reply : *r)
    if (reply.type == REDIS_REPLY_ERROR) return platform::Fail(reply.str);
  return {};
}

platform::Expected<bool> RedisDB::TakePasswordResetToken(const platform::Context& ctx, const std::string& token) const {
  if (!pool_) return platform::Fail(Closed());
  auto r = pool_->One(ctx, {"DEL", ResetKey(token)});
  if (!r) return std::unexpected(r.error());
  return r->integer > 0;
}

platform::Expected<void> RedisDB::ClearPasswordResetTokens(const platform::Context& ctx,
                                                           const std::string& user_id) const {
  if (!pool_) return platform::Fail(Closed());
  const std::string list = std::string(kResetTokensPrefix) + user_id;
  auto keys = pool_->One(ctx, {"LRANGE", list, "0", "-1"});
  if (!keys) return std::unexpected(keys.error());
  std::vector<std::string> gone{list, std::string(kResetIssuedPrefix) + user_id};
  for (const auto& e : keys->elements) gone.push_back(e.str);
  return Delete(ctx, gone);
}

uint64_t RedisDB::RoundTrips() const { return pool_ ? pool_->Exchanges() : 0; }

platform::Expected<void> RedisDB::Close() {
  if (!pool_) return {};
  // A client that never reached Redis had no connection to close.
  if (pool_->Dialled()) platform::log::Info().Msg("Redis connection closed");
  pool_->Close();
  pool_.reset();
  return {};
}

std::shared_ptr<RedisDB> NewRedisClient(const config::RedisConfig& cfg) {
  // A write to a connection the server closed must fail, not end the process.
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  return std::make_shared<RedisDB>(std::make_shared<RedisPool>(cfg));
}

platform::Expected<void> ConnectRedis(const RedisDB& redis, const config::RedisConfig& cfg) {
  auto ctx = platform::Context::Background();
  if (auto r = redis.Health(*ctx); !r) return platform::Fail(r.error().Wrap("failed to connect to Redis"));
  platform::log::Info()
      .Str("host", cfg.Host)
      .Int("port", cfg.Port)
      .Int("db", cfg.DB)
      .Msg("Redis connected successfully");
  return {};
}

platform::Expected<std::shared_ptr<RedisDB>> NewRedisDB(const config::RedisConfig& cfg) {
  auto redis = NewRedisClient(cfg);
  if (auto up = ConnectRedis(*redis, cfg); !up) return std::unexpected(up.error());
  return redis;
}

}  // namespace database
