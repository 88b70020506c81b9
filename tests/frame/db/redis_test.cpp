#include "frame/db/redis.hpp"
#include "frame/session/sessions.hpp"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/resolve.hpp"
#include "platform/uuid.hpp"
#include "support/db_support.hpp"
#include "support/free_port.hpp"
#include "support/private_redis.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A plain connection of the test's own, to look at what the handle stored.
class Raw {
 public:
  Raw() {
    auto cfg = testsupport::RedisConfig();
    c_ = redisConnect(cfg.Host.c_str(), cfg.Port);
  }
  ~Raw() { redisFree(c_); }
  long long Int(const std::vector<std::string>& cmd) {
    auto* r = Command(cmd);
    long long v = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -999;
    freeReplyObject(r);
    return v;
  }
  std::string Str(const std::vector<std::string>& cmd) {
    auto* r = Command(cmd);
    std::string v = r && r->str ? std::string(r->str, r->len) : std::string();
    freeReplyObject(r);
    return v;
  }

 private:
  redisReply* Command(const std::vector<std::string>& cmd) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
  }
  redisContext* c_;
};

std::string Sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

class Redis : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = database::NewRedisDB(testsupport::RedisConfig());
    ASSERT_TRUE(r) << r.error().Text();
    redis_ = *r;
  }
  std::string Key(const std::string& name) const { return "test:" + prefix_ + ":" + name; }

  std::shared_ptr<database::RedisDB> redis_;
  std::shared_ptr<platform::Context> ctx_ = platform::Context::Background();
  std::string prefix_ = platform::Uuid::New().String();
  Raw raw_;
};

TEST_F(Redis, GetSetExistsDelete) {
  auto exists = redis_->Exists(*ctx_, Key("missing"));
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  auto got = redis_->Get(*ctx_, Key("missing"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "redis: nil");

  ASSERT_TRUE(redis_->Set(*ctx_, Key("a"), "va", 0ms));
  ASSERT_TRUE(redis_->Set(*ctx_, Key("b"), std::string("v\0b", 3), 1500ms));
  EXPECT_EQ(redis_->Get(*ctx_, Key("a")).value_or("?"), "va");
  EXPECT_EQ(redis_->Get(*ctx_, Key("b")).value_or("?"), std::string("v\0b", 3));
  EXPECT_EQ(raw_.Int({"PTTL", Key("a")}), -1);  // no lifetime
  long long pttl = raw_.Int({"PTTL", Key("b")});
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 1500);
  EXPECT_TRUE(redis_->Exists(*ctx_, Key("a")).value_or(false));

  ASSERT_TRUE(redis_->Delete(*ctx_, {Key("a"), Key("b"), Key("never")}));
  EXPECT_FALSE(redis_->Exists(*ctx_, Key("a")).value_or(true));
  EXPECT_FALSE(redis_->Exists(*ctx_, Key("b")).value_or(true));

  // A server error comes back as the error.
  ASSERT_EQ(raw_.Int({"LPUSH", Key("list"), "x"}), 1);
  auto wrong = redis_->Get(*ctx_, Key("list"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().starts_with("WRONGTYPE")) << wrong.error().Text();
  raw_.Int({"DEL", Key("list")});
}

TEST_F(Redis, BlacklistedTokens) {
  const std::string token = "eyJ." + prefix_;
  EXPECT_FALSE(redis_->IsTokenBlacklisted(*ctx_, token).value_or(true));
  ASSERT_TRUE(redis_->BlacklistToken(*ctx_, token, 90s));
  EXPECT_TRUE(redis_->IsTokenBlacklisted(*ctx_, token).value_or(false));
  EXPECT_EQ(raw_.Str({"GET", "token:blacklist:" + token}), "1");
  long long ttl = raw_.Int({"PTTL", "token:blacklist:" + token});
  EXPECT_GT(ttl, 80000);
  EXPECT_LE(ttl, 90000);
  raw_.Int({"DEL", "token:blacklist:" + token});
}

TEST_F(Redis, RateLimitCounter) {
  const std::string addr = "10.0.0.1:" + prefix_;
  for (int64_t want = 1; want <= 3; ++want) {
    auto n = redis_->IncrementRateLimit(*ctx_, addr, 1min);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, want);
  }
  long long ttl = raw_.Int({"TTL", "ratelimit:" + addr});
  EXPECT_GE(ttl, 59);
  EXPECT_LE(ttl, 60);

  // Under a second is stored as one second; fractions are cut to whole seconds.
  struct Case {
    std::chrono::nanoseconds window;
    long long max_pttl;
  };
  for (const Case& c : {Case{500ms, 1000}, Case{0ns, 1000}, Case{2900ms, 2000}}) {
    const std::string a = addr + ":" + std::to_string(c.window.count());
    ASSERT_EQ(redis_->IncrementRateLimit(*ctx_, a, c.window).value_or(0), 1);
    long long pttl = raw_.Int({"PTTL", "ratelimit:" + a});
    EXPECT_GT(pttl, c.max_pttl - 200) << c.window.count();
    EXPECT_LE(pttl, c.max_pttl) << c.window.count();
    raw_.Int({"DEL", "ratelimit:" + a});
  }
  raw_.Int({"DEL", "ratelimit:" + addr});
}

TEST_F(Redis, ResetTokensAreStoredHashed) {
  const std::string token = "reset-" + prefix_;
  const std::string user = platform::Uuid::New().String();
  ASSERT_TRUE(redis_->SetPasswordResetToken(*ctx_, token, user));
  EXPECT_EQ(redis_->GetPasswordResetToken(*ctx_, token).value_or("?"), user);
  EXPECT_EQ(raw_.Int({"EXISTS", "password_reset:" + token}), 0);  // never in the clear
  const std::string key = "password_reset:" + Sha256Hex(token);
  EXPECT_EQ(raw_.Str({"GET", key}), user);
  long long ttl = raw_.Int({"TTL", key});
  EXPECT_GT(ttl, 3590);
  EXPECT_LE(ttl, 3600);

  ASSERT_TRUE(redis_->DeletePasswordResetToken(*ctx_, token));
  auto gone = redis_->GetPasswordResetToken(*ctx_, token);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "redis: nil");
}

TEST_F(Redis, CallsEndAtTheCallersDeadline) {
  ASSERT_TRUE(redis_->Health(*ctx_));
  auto done = platform::Context::Background();
  done->SetDeadline(Clock::now() - 1ms);
  EXPECT_EQ(redis_->Exists(*done, Key("x")).error().Text(), "context deadline exceeded");

  // The server stops answering for a while; the call ends at its deadline.
  ASSERT_EQ(raw_.Str({"CLIENT", "PAUSE", "1000"}), "OK");
  auto ctx = platform::Context::Background();
  ctx->SetDeadline(Clock::now() + 200ms);
  auto start = Clock::now();
  auto r = redis_->Get(*ctx, Key("paused"));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_LT(took, 800ms);
  // Once the server answers again, the handle does too (on a new connection).
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(redis_->Health(*ctx_));
  EXPECT_FALSE(redis_->Exists(*ctx_, Key("paused")).value_or(true));
}

TEST(RedisStartup, UnreachableServerAndClose) {
  auto cfg = testsupport::RedisConfig();
  cfg.Port = testsupport::FreePort();
  auto none = database::NewRedisDB(cfg);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("failed to connect to Redis: ")) << none.error().Text();

  std::string out;
  platform::log::CaptureForTesting(&out);
  auto r = database::NewRedisDB(testsupport::RedisConfig());
  ASSERT_TRUE(r);
  EXPECT_NE(out.find(platform::Cat("\"host\":\"127.0.0.1\",\"port\":", testsupport::RedisConfig().Port, ",\"db\":0,")),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"message\":\"Redis connected successfully\""), std::string::npos);
  EXPECT_TRUE((*r)->Close());
  EXPECT_NE(out.find("\"message\":\"Redis connection closed\""), std::string::npos);
  out.clear();
  EXPECT_TRUE((*r)->Close());  // nothing left to close
  EXPECT_EQ(out, "");
  platform::log::CaptureForTesting(nullptr);
  auto ctx = platform::Context::Background();
  EXPECT_FALSE((*r)->Health(*ctx));
}

// An account's cut-offs: every token, or its refresh tokens, issued up to
// the second of the cut; the check of a token brings the revocation and the
// cut-off in one exchange.
TEST_F(Redis, TokenCutoffs) {
  const std::string account = platform::Uuid::New().String();
  const std::string token = "cutoff-token-" + prefix_;
  auto none = redis_->CheckToken(*ctx_, token, account, true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->revoked);
  EXPECT_EQ(none->cutoff, std::nullopt);
  EXPECT_EQ(redis_->TokenCutoff(*ctx_, account).value_or(-1), std::nullopt);

  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(redis_->CutTokens(*ctx_, account, database::RedisDB::TokenCut::kRefresh, 1h));
  // A refresh-only cut leaves access tokens alone.
  auto access = redis_->CheckToken(*ctx_, token, account, false);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->cutoff, std::nullopt);
  auto refresh = redis_->CheckToken(*ctx_, token, account, true);
  ASSERT_TRUE(refresh && refresh->cutoff);
  EXPECT_GE(*refresh->cutoff, now + 1);
  EXPECT_LE(*refresh->cutoff, now + 3);
  // Kept for the lifetime given.
  const long long ttl = raw_.Int({"PTTL", "token:refresh_valid_after:" + account});
  EXPECT_GT(ttl, 3500000);
  EXPECT_LE(ttl, 3600000);

  ASSERT_TRUE(redis_->CutTokens(*ctx_, account, database::RedisDB::TokenCut::kAll, 1h));
  ASSERT_TRUE(redis_->BlacklistToken(*ctx_, token, 1min));
  auto both = redis_->CheckToken(*ctx_, token, account, false);
  ASSERT_TRUE(both && both->cutoff);
  EXPECT_TRUE(both->revoked);
  EXPECT_EQ(redis_->TokenCutoff(*ctx_, account).value_or(std::nullopt), both->cutoff);

  // The limiter's exchange brings the same answer for an access token.
  auto counted = redis_->IncrementRateLimitAndCheckToken(*ctx_, "cutoff-" + prefix_, 1min, &token, account);
  ASSERT_TRUE(counted.count && counted.token && *counted.token);
  EXPECT_TRUE((*counted.token)->revoked);
  EXPECT_EQ((*counted.token)->cutoff, both->cutoff);

  // Waiting for the cut-off: afterwards this second is past it.
  const auto before = Clock::now();
  session::Sessions(redis_, 1h).AwaitCutoff(*ctx_, account);
  EXPECT_LT(Clock::now() - before, 2500ms);
  const int64_t after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(after, *both->cutoff);
  raw_.Int({"DEL", "token:valid_after:" + account, "token:refresh_valid_after:" + account});
}

// A Redis that stops answering is found out by one exchange's time-out; for
// about a second after, calls fail at once without trying it, then one short
// exchange tries it again, and once it answers the handle works again.
TEST(RedisRest, AStalledRedisRestsAndIsTriedAgain) {
  testsupport::PrivateRedis server;  // thawed and stopped however the test ends
  auto r = database::NewRedisDB(config::RedisConfig{"127.0.0.1", server.Port(), "", 0});
  ASSERT_TRUE(r) << r.error().Text();
  auto db = *r;
  auto ctx = platform::Context::Background();
  ASSERT_TRUE(db->Set(*ctx, "k", "v", 1min));

  server.Freeze();
  auto start = Clock::now();
  EXPECT_FALSE(db->Get(*ctx, "k"));
  EXPECT_GE(Clock::now() - start, 2s);  // the 3 s time-out
  const uint64_t trips = db->RoundTrips();

  // Resting: no exchange, no wait.
  start = Clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(db->Get(*ctx, "k"));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(db->RoundTrips(), trips);

  // After the rest, one call tries it again, briefly; it still stalls.
  std::this_thread::sleep_for(1200ms);
  start = Clock::now();
  EXPECT_FALSE(db->Get(*ctx, "k"));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(db->RoundTrips(), trips + 1);
  EXPECT_FALSE(db->Get(*ctx, "k"));  // resting again
  EXPECT_EQ(db->RoundTrips(), trips + 1);

  server.Thaw();
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = db->Get(*ctx, "k").value_or("") == "v";
    if (!back) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(back);
  EXPECT_EQ(db->Get(*ctx, "k").value_or(""), "v");
}

// A client made while nothing listens on its port fails its calls as in an
// outage (Redis rests a second after each failure) and is used once a Redis
// answers there. Closing logs "Redis connection closed" only for a client
// that reached Redis.
TEST(RedisStartup, AClientMadeWhileRedisIsDownIsUsedOnceItAnswers) {
  auto cfg = testsupport::RedisConfig();
  cfg.Port = testsupport::FreePort();
  std::string out;
  platform::log::CaptureForTesting(&out);
  auto never = database::NewRedisClient(cfg);
  EXPECT_TRUE(never->Close());
  platform::log::CaptureForTesting(nullptr);
  EXPECT_EQ(out, "");

  auto client = database::NewRedisClient(cfg);
  auto up = database::ConnectRedis(*client, cfg);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Text().starts_with("failed to connect to Redis: dial tcp 127.0.0.1:")) << up.error().Text();
  auto ctx = platform::Context::Background();
  auto resting = client->Exists(*ctx, "k");
  ASSERT_FALSE(resting);
  EXPECT_EQ(resting.error().Text(), "redis: not tried, it failed a moment ago");

  testsupport::PrivateRedis server(cfg.Port);
  const auto started = Clock::now();
  bool answered = false;
  while (!answered && Clock::now() - started < 10s) {
    answered = client->Set(*ctx, "down-at-start", "1", 1min).has_value();
    if (!answered) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answered);
  // Within the rest of a second (and the slack of a busy machine).
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(client->Get(*ctx, "down-at-start").value_or(""), "1");
  platform::log::CaptureForTesting(&out);
  EXPECT_TRUE(client->Close());
  platform::log::CaptureForTesting(nullptr);
  EXPECT_NE(out.find("\"message\":\"Redis connection closed\""), std::string::npos) << out;
}

// A host given by name is looked up through the resolver (off the loop,
// platform/resolve.hpp) and its addresses dialled in the resolver's order:
// one that refuses the connection gives way to the next.
TEST(RedisDial, ANameIsResolvedAndItsAddressesTriedInTurn) {
  auto names = std::make_shared<std::atomic<int>>(0);
  platform::net::testing::SetLookup([names](const std::string& host) -> platform::Expected<std::vector<std::string>> {
    if (host != "redis.dial.test") return platform::Fail("no such host: " + host);
    names->fetch_add(1);
    // Redis listens on 127.0.0.1 only: 127.0.0.2 refuses.
    return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
  });
  struct Restore {
    ~Restore() { platform::net::testing::SetLookup(nullptr); }
  } restore;
  auto cfg = testsupport::RedisConfig();
  cfg.Host = "redis.dial.test";
  auto r = database::NewRedisDB(cfg);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(names->load(), 1);
  auto ctx = platform::Context::Background();
  EXPECT_TRUE((*r)->Health(*ctx));

  // A name that does not resolve fails the dial with the resolver's reason.
  cfg.Host = "redis.nowhere.test";
  auto none = database::NewRedisDB(cfg);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("no such host: redis.nowhere.test"), std::string::npos) << none.error().Text();
}

}  // namespace
