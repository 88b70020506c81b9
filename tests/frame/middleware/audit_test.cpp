// The recorder's pure parts (action words, resource types, the entry, what
// counts as a stored write) and its queue against a real database: drain
// stores everything, a batch keeps every column as given, a full queue drops
// without blocking, entries of failures and reads first, and entries are
// stored in the order they came.
#include "frame/middleware/audit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "frame/audit/repository.hpp"
#include "frame/audit/service.hpp"
#include "frame/db/postgres.hpp"
#include "frame/middleware/logger.hpp"
#include "frame/middleware/requestid.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/log/log.hpp"
#include "support/db_support.hpp"
#include "support/log_lines.hpp"

namespace {

using middleware::buildAuditEntry;
using middleware::methodToAction;
using middleware::pathToResourceType;
using middleware::TrustedProxies;

TEST(AuditRecorder, MethodToAction) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "view"},        {"get", "view"},      {"POST", "create"},   {"PUT", "update"},
      {"PATCH", "update"},    {"Patch", "update"},  {"DELETE", "delete"}, {"HEAD", "unknown"},
      {"OPTIONS", "unknown"}, {"PURGE", "unknown"}, {"", "unknown"},
  };
  for (const auto& [method, action] : cases) EXPECT_EQ(methodToAction(method), action) << method;
}

TEST(AuditRecorder, PathToResourceType) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/v1/patients/3f1c", "patient"},
      {"/api/v1/visits/3f1c/status", "visit"},
      {"/api/v1/audit-logs", "audit-log"},
      {"/api/v1/auth/me", "auth"},
      {"/api/v1/master/icd10", "master"},
      {"/api/v1/settings/general/name", "setting"},
      {"/api/v1/puskesmas", "puskesma"},  // only one "s" goes
      {"/api/v1/bpjs/pcare/peserta", "bpj"},
      {"/api/v1/ims/cases", "im"},
      {"/api/v1/program-khusus/x", "program-khusu"},
      {"/api/v1/kia", "kia"},
      {"/api/v1/dashboard", "dashboard"},
      {"/api/v1/health/stats/", "health"},
      {"/api/v1/items{id}", "item"},
      {"/api/v1/{id}", ""},
      {"/api/v1", ""},
      {"/api/v1/", ""},
      {"/api/v2/patients", ""},
      {"/api/v1//patients", ""},  // the part after v1 is empty
      {"///api/v1/s///", ""},
      {"/v1/x/v1/users", "x"},  // the first v1 with a part after it
      {"", ""},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(pathToResourceType(path), type) << path;
}

TEST(AuditRecorder, BuildAuditEntry) {
  TrustedProxies trusted({"127.0.0.1", "::1"});
  TrustedProxies none;

  platform::http::Request req;
  req.method = "DELETE";
  req.path = "/api/v1/patients/42";
  req.raw_query = "force=1";
  req.remote_addr = "127.0.0.1:5555";
  req.headers.Set("User-Agent", "tester/1.0");
  req.headers.Set("X-Forwarded-For", "203.0.113.9");

  auto e = buildAuditEntry(req, 204, platform::Uuid::Parse("11111111-1111-4111-8111-111111111111"),
                           platform::Uuid::Parse("not-a-uuid"), trusted);
  EXPECT_TRUE(e.id.IsNil());
  EXPECT_EQ(e.action, "delete");
  EXPECT_EQ(e.resource_type, "patient");
  EXPECT_EQ(e.method, "DELETE");
  EXPECT_EQ(e.path, "/api/v1/patients/42");
  EXPECT_EQ(e.ip_address, "203.0.113.9");  // the trusted peer's forwarding header
  EXPECT_EQ(e.user_agent, "tester/1.0");
  EXPECT_EQ(e.status_code, 204);
  ASSERT_TRUE(e.user_id);
  EXPECT_EQ(e.user_id->String(), "11111111-1111-4111-8111-111111111111");
  EXPECT_FALSE(e.puskesmas_id);  // not a UUID
  EXPECT_FALSE(e.resource_id);
  EXPECT_FALSE(e.old_values);
  EXPECT_FALSE(e.new_values);
  EXPECT_FALSE(e.metadata);
  EXPECT_FALSE(e.error_message);

  // From an untrusted peer the header is not believed.
  EXPECT_EQ(buildAuditEntry(req, 204, std::nullopt, std::nullopt, none).ip_address, "127.0.0.1");
  // A list is read from the right: its last untrusted hop is the client.
  req.headers.Set("X-Forwarded-For", "203.0.113.9, 10.0.0.1");
  EXPECT_EQ(buildAuditEntry(req, 204, std::nullopt, std::nullopt, trusted).ip_address, "10.0.0.1");
  req.headers.Set("X-Forwarded-For", "203.0.113.9, 127.0.0.1");
  EXPECT_EQ(buildAuditEntry(req, 204, std::nullopt, std::nullopt, trusted).ip_address, "203.0.113.9");
  req.headers.Del("X-Forwarded-For");
  req.remote_addr = "[::1]:4444";
  EXPECT_EQ(buildAuditEntry(req, 204, std::nullopt, std::nullopt, trusted).ip_address, "::1");

  // Texts the database would refuse are made storable.
  req.path = std::string("/api/v1/pat\xffients/\xe2\x82") + '\0' + "x\xc3\xa9";
  req.headers.Set("User-Agent", "agent \xc0\xaf end");
  auto odd = buildAuditEntry(req, 200, std::nullopt, std::nullopt, trusted);
  EXPECT_EQ(odd.path, "/api/v1/pat\xef\xbf\xbdients/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx\xc3\xa9");
  EXPECT_EQ(odd.resource_type, "pat\xef\xbf\xbdient");
  EXPECT_EQ(odd.user_agent, "agent \xef\xbf\xbd\xef\xbf\xbd end");

  // Empty texts are absent.
  platform::http::Request bare;
  bare.path = "/api/v2";
  auto b = buildAuditEntry(bare, 0, std::nullopt, std::nullopt, none);
  EXPECT_EQ(b.action, "unknown");
  EXPECT_FALSE(b.method);
  EXPECT_FALSE(b.resource_type);
  EXPECT_FALSE(b.user_agent);
  EXPECT_FALSE(b.ip_address);
  EXPECT_FALSE(b.user_id);
  EXPECT_EQ(b.status_code, 0);
}

// What a full queue keeps longest: the entry of a request that stored
// something, told by its committed context or by a write answered 2xx.
TEST(AuditRecorder, StoredSomething) {
  struct Case {
    const char* method;
    int status;
    bool committed;
    bool stored;
  };
  const Case cases[] = {
      {"POST", 201, false, true},   {"PUT", 200, false, true},   {"PATCH", 204, false, true},
      {"DELETE", 204, false, true}, {"POST", 500, true, true},   {"DELETE", 500, true, true},
      {"GET", 200, true, true},     {"POST", 500, false, false}, {"POST", 400, false, false},
      {"POST", 499, false, false},  {"PUT", 404, false, false},  {"GET", 200, false, false},
      {"GET", 500, false, false},   {"HEAD", 200, false, false}, {"OPTIONS", 204, false, false},
      {"POST", 0, false, false},    {"POST", 302, false, false},
  };
  for (const auto& c : cases) {
    platform::http::Request req;
    req.method = c.method;
    req.path = "/api/v1/patients";
    req.ctx = platform::Context::Background();
    if (c.committed) {
      req.ctx->SettleOnCommit();
      req.ctx->MarkCommitted();
    }
    const auto entry = buildAuditEntry(req, c.status, std::nullopt, std::nullopt, TrustedProxies{});
    EXPECT_EQ(middleware::StoredSomething(req, entry), c.stored)
        << c.method << " " << c.status << (c.committed ? " committed" : "");
  }
}

// ---------------------------------------------------------------- the queue

class AuditQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = database::NewPostgresDB(testsupport::FreshDatabase());
    ASSERT_TRUE(d) << d.error().Text();
    db = *d;
    svc = audit::NewAuditService(audit::NewAuditRepository(db->Pool));
  }
  static void TearDownTestSuite() {
    svc.reset();
    db->Close();
    db.reset();
  }
  static int64_t Rows(const std::string& action) {
    auto bg = platform::Context::Background();
    auto r = db->Pool->QueryRow(*bg, "SELECT COUNT(*) FROM audit_logs WHERE action = $1", action);
    EXPECT_TRUE(r) << r.error().Text();
    return r && *r ? (*r)->Get<int64_t>(0) : -1;
  }
  static audit::AuditLog Entry(const std::string& action) {
    audit::AuditLog e;
    e.action = action;
    e.status_code = 200;
    return e;
  }
  // The actions of the rows whose action begins with prefix, in the order
  // they were stored.
  static std::vector<std::string> StoredInOrder(const std::string& prefix) {
    auto bg = platform::Context::Background();
    auto r = db->Pool->Select<std::string>(
        *bg, "SELECT action FROM audit_logs WHERE starts_with(action, $1) ORDER BY created_at, action", prefix);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<std::string>{};
  }
  // Holds the table so the writer's insert waits: from the moment the
  // writer is seen waiting, what is pushed stays in the queue until the
  // table is let go.
  class TableHeld {
   public:
    TableHeld() : tx_(db->Pool->Begin(*bg_)) {
      EXPECT_TRUE(tx_) << tx_.error().Text();
      if (tx_) {
        EXPECT_TRUE(tx_->Exec(*bg_, "LOCK TABLE audit_logs IN ACCESS EXCLUSIVE MODE"));
      }
    }
    ~TableHeld() { Release(); }
    // Waits until the writer's insert waits for the lock.
    void AwaitWriter() const {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < give_up) {
        auto n = db->Pool->QueryRow(*bg_,
                                    "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                                    "AND wait_event_type = 'Lock' AND query LIKE '%INSERT INTO audit_logs%'");
        if (n && *n && (*n)->Get<int64_t>(0) > 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ADD_FAILURE() << "the writer never waited for the table";
    }
    void Release() {
      if (tx_ && !released_) {
        EXPECT_TRUE(tx_->Rollback(*bg_));
      }
      released_ = true;
    }

   private:
    platform::ContextPtr bg_ = platform::Context::Background();
    platform::Expected<platform::db::Tx> tx_;
    bool released_ = false;
  };
  static std::shared_ptr<database::PostgresDB> db;
  static std::shared_ptr<audit::AuditService> svc;
};
std::shared_ptr<database::PostgresDB> AuditQueueTest::db;
std::shared_ptr<audit::AuditService> AuditQueueTest::svc;

TEST_F(AuditQueueTest, DrainStoresEveryQueuedEntryThenRefuses) {
  middleware::AuditQueue q(svc, {.capacity = 10000, .batch_size = 7});
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < 125; ++i) EXPECT_TRUE(q.Push(Entry("drain-test")));
    });
  for (auto& p : producers) p.join();
  q.Drain();
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_EQ(Rows("drain-test"), 1000);
  // Once drained, entries are dropped rather than left behind.
  EXPECT_FALSE(q.Push(Entry("drain-test")));
  q.Drain();  // a second drain is harmless
  EXPECT_EQ(Rows("drain-test"), 1000);
}

// At shutdown the drain stores what is queued and what comes while it does
// (a handler that outlived its answer records as it ends); only once the
// writers have ended is an entry refused.
TEST_F(AuditQueueTest, AnEntryThatComesWhileTheDrainStoresIsStoredToo) {
  middleware::AuditQueue q(svc, {.capacity = 100, .batch_size = 1});
  std::thread drain;
  {
    TableHeld held;
    ASSERT_TRUE(q.Push(Entry("late-entry")));
    held.AwaitWriter();
    drain = std::thread([&] { q.Drain(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the drain has begun
    EXPECT_TRUE(q.Push(Entry("late-entry")));
  }
  drain.join();
  EXPECT_EQ(Rows("late-entry"), 2);
  EXPECT_FALSE(q.Push(Entry("late-entry")));
}

// A batch is one statement whatever its size: every column of every entry
// comes back as it was given, texts an array literal has to quote, JSON
// values and absent members alike.
TEST_F(AuditQueueTest, ABatchStoresEveryColumnAsGiven) {
  const std::optional<std::string> texts[] = {"plain", "a \"quoted\" {brace}, comma", "back\\slash", "NULL",
                                              "",      "\xc3\xa9 \xe6\xbc\xa2",       " spaced ",    std::nullopt};
  const std::optional<std::string> jsons[] = {R"({"a":"x \"y\" \\ z","b":[1,{"c":null}]})", "null", "[]", std::nullopt};
  std::vector<audit::AuditLog> batch;
  for (size_t i = 0; i < 24; ++i) {
    audit::AuditLog e = Entry("columns-test");
    e.id = platform::Uuid::New();
    const auto& t = texts[i % std::size(texts)];
    const auto& j = jsons[i % std::size(jsons)];
    if (i % 2) e.puskesmas_id = platform::Uuid::New();
    if (i % 3) e.user_id = platform::Uuid::New();
    if (i % 5) e.resource_id = platform::Uuid::New();
    e.resource_type = t;
    e.method = t;
    e.path = t;
    e.ip_address = t;
    e.user_agent = t;
    e.error_message = t;
    if (j) e.old_values = platform::RawJson{*j};
    if (j && i % 2) e.new_values = platform::RawJson{*j};
    if (j && i % 3) e.metadata = platform::RawJson{*j};
    e.status_code = static_cast<int32_t>(200 + i);
    batch.push_back(e);
  }
  auto kept = batch;
  auto bg = platform::Context::Background();
  auto stored = svc->StoreBatch(*bg, batch);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(*stored, 0u);
  EXPECT_TRUE(batch.empty());
  ASSERT_EQ(Rows("columns-test"), 24);
  using Text = std::optional<std::string>;
  auto uuid = [](const std::optional<platform::Uuid>& u) { return u ? Text(u->String()) : Text(); };
  auto json = [](const std::optional<platform::RawJson>& r) { return r ? Text(r->text) : Text(); };
  for (const audit::AuditLog& e : kept) {
    auto r = db->Pool->QueryRow(*bg,
                                "SELECT puskesmas_id::text, user_id::text, action, resource_type, resource_id::text, "
                                "method, path, ip_address, user_agent, old_values::text, new_values::text, "
                                "metadata::text, status_code, error_message FROM audit_logs WHERE id = $1",
                                e.id);
    ASSERT_TRUE(r && *r) << (r ? "no row" : r.error().Text());
    const auto& row = **r;
    EXPECT_EQ(row.Get<Text>(0), uuid(e.puskesmas_id));
    EXPECT_EQ(row.Get<Text>(1), uuid(e.user_id));
    EXPECT_EQ(row.Get<std::string>(2), e.action);
    EXPECT_EQ(row.Get<Text>(4), uuid(e.resource_id));
    for (int col : {3, 5, 6, 7, 8, 13}) EXPECT_EQ(row.Get<Text>(col), e.resource_type) << "column " << col;
    EXPECT_EQ(row.Get<Text>(9), json(e.old_values));
    EXPECT_EQ(row.Get<Text>(10), json(e.new_values));
    EXPECT_EQ(row.Get<Text>(11), json(e.metadata));
    EXPECT_EQ(row.Get<int32_t>(12), e.status_code);
  }
}

TEST_F(AuditQueueTest, FullQueueDropsWithoutBlocking) {
  // Hold the table so the writer's insert waits: the queue then fills up.
  auto bg = platform::Context::Background();
  auto tx = db->Pool->Begin(*bg);
  ASSERT_TRUE(tx) << tx.error().Text();
  ASSERT_TRUE(tx->Exec(*bg, "LOCK TABLE audit_logs IN ACCESS EXCLUSIVE MODE"));

  // One writer: the others would hold a batch each out of the queue too.
  middleware::AuditQueue q(svc, {.capacity = 3, .batch_size = 1, .writers = 1});
  int accepted = 0;
  bool dropped = false;
  // The writer holds at most one entry (its batch), the queue three more.
  for (int i = 0; i < 6 && !dropped; ++i) {
    if (q.Push(Entry("full-test"))) {
      ++accepted;
    } else {
      dropped = true;
    }
  }
  EXPECT_TRUE(dropped);
  EXPECT_GE(accepted, 3);
  EXPECT_LE(accepted, 4);
  ASSERT_TRUE(tx->Rollback(*bg));
  q.Drain();
  EXPECT_EQ(Rows("full-test"), accepted);
}

// Beyond capacity the entries of failures and reads give way to those of
// stored writes: a new one is dropped, and a stored write's entry takes the
// place of the latest of them. Stored writes' entries alone go past capacity,
// up to their own bound. The drops are logged as counts: the first at once,
// the rest when the interval has passed or at the drain.
TEST_F(AuditQueueTest, AFullQueueGivesUpFailuresAndReadsBeforeStoredWrites) {
  using Kind = middleware::AuditQueue::Kind;
  constexpr Kind kStored = Kind::kStoredWrite, kOther = Kind::kFailedOrRead;
  std::string sink;
  platform::log::CaptureForTesting(&sink);
  {
    TableHeld held;
    middleware::AuditQueue q(svc, {.capacity = 4,
                                   .stored_capacity = 6,
                                   .batch_size = 1,
                                   .writers = 1,
                                   .drop_report_interval = std::chrono::hours(1)});
    ASSERT_TRUE(q.Push(Entry("prio-o0"), kOther));
    held.AwaitWriter();  // the writer holds o0; the queue is empty
    struct Step {
      const char* action;
      Kind kind;
      bool queued;
    };
    const Step steps[] = {
        {"prio-s1", kStored, true},  {"prio-o1", kOther, true},
        {"prio-s2", kStored, true},  {"prio-o2", kOther, true},   // full
        {"prio-o3", kOther, false},                               // a failure gives way
        {"prio-s3", kStored, true},                               // o2 gives way
        {"prio-s4", kStored, true},                               // o1 gives way
        {"prio-s5", kStored, true},  {"prio-s6", kStored, true},  // past capacity, up to the bound
        {"prio-s7", kStored, false}, {"prio-o4", kOther, false},  // the bound
    };
    for (const auto& step : steps) EXPECT_EQ(q.Push(Entry(step.action), step.kind), step.queued) << step.action;
    EXPECT_EQ(q.Pending(), 7u);
    held.Release();
    q.Drain();
  }
  platform::log::CaptureForTesting(nullptr);
  EXPECT_EQ(StoredInOrder("prio-"),
            (std::vector<std::string>{"prio-o0", "prio-s1", "prio-s2", "prio-s3", "prio-s4", "prio-s5", "prio-s6"}));

  std::vector<std::tuple<std::string, int64_t, int64_t>> drops;  // level, dropped, of stored writes
  for (const auto& l : testsupport::Lines(sink))
    if (l.at("message").as_string() == "Audit queue full, entry dropped")
      drops.emplace_back(l.at("level").as_string(), l.at("dropped").as_int64(), l.at("stored_writes").as_int64());
  EXPECT_EQ(drops, (std::vector<std::tuple<std::string, int64_t, int64_t>>{{"warn", 1, 0}, {"error", 4, 1}})) << sink;
}

// Entries of both kinds are stored in the order they came (by one writer:
// several take batches in that order, and store them side by side).
TEST_F(AuditQueueTest, EntriesAreStoredInTheOrderTheyCame) {
  using Kind = middleware::AuditQueue::Kind;
  TableHeld held;
  middleware::AuditQueue q(svc, {.capacity = 100, .batch_size = 1, .writers = 1});
  ASSERT_TRUE(q.Push(Entry("order-0"), Kind::kFailedOrRead));
  held.AwaitWriter();
  const std::vector<std::string> actions = {"order-1", "order-2", "order-3", "order-4", "order-5", "order-6"};
  for (size_t i = 0; i < actions.size(); ++i)
    ASSERT_TRUE(q.Push(Entry(actions[i]), i % 3 ? Kind::kFailedOrRead : Kind::kStoredWrite));
  held.Release();
  q.Drain();
  auto want = actions;
  want.insert(want.begin(), "order-0");
  EXPECT_EQ(StoredInOrder("order-"), want);
}

// A whole batch waiting behind the one being stored is taken by another
// writer, up to the writers there are: with the table held, as many inserts
// wait side by side as there are writers, and every entry is stored once it
// is let go.
TEST_F(AuditQueueTest, ABacklogIsStoredBySeveralWritersSideBySide) {
  const std::string waiting =
      "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
      "AND query LIKE '%INSERT INTO audit_logs%'";
  auto bg = platform::Context::Background();
  auto count = [&](const std::string& sql) {
    auto n = db->Pool->QueryRow(*bg, sql);
    return n && *n ? (*n)->Get<int64_t>(0) : -1;
  };
  {
    TableHeld held;
    middleware::AuditQueue q(svc, {.capacity = 1000, .batch_size = 10, .writers = 3});
    ASSERT_TRUE(q.Push(Entry("side-by-side")));
    held.AwaitWriter();
    for (int i = 0; i < 99; ++i) ASSERT_TRUE(q.Push(Entry("side-by-side")));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count(waiting) < 3 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(count(waiting), 3);
    // The first writer holds one entry, the two others a batch each.
    EXPECT_EQ(q.Pending(), 100u);
    held.Release();
    q.Drain();
    EXPECT_EQ(q.Pending(), 0u);
  }
  EXPECT_EQ(Rows("side-by-side"), 100);
}

// The status an entry and the request's log line carry. A request that
// stored something keeps its handler's status, whatever its client got; one
// that stored nothing carries what its client got: 499 when the client left,
// 504 when the time limit answered for it (not the 500 its handler wrote
// after), and a write whose outcome is unknown is audited with the client's
// status and kOutcomeUnknown, and logged so beside its line.
TEST_F(AuditQueueTest, TheEntryCarriesTheStatusItsClientGotUnlessSomethingWasStored) {
  struct Case {
    const char* name;
    const char* method;
    int written;  // by the handler
    bool settled;
    bool client_left;
    std::optional<int> answered;
    bool unknown;
    int audited;
    const char* extra_line;  // the warning beside the access line, or null
  };
  const Case cases[] = {
      {"plain", "GET", 200, false, false, std::nullopt, false, 200, nullptr},
      {"stored", "POST", 201, true, false, std::nullopt, false, 201, nullptr},
      {"stored-after-504", "PUT", 200, true, false, 504, false, 200, "Request stored after its client was answered"},
      {"stored-client-left", "POST", 201, true, true, std::nullopt, false, 201, nullptr},
      {"unstored-504", "PUT", 500, false, false, 504, false, 504, nullptr},
      {"read-504", "GET", 200, false, false, 504, false, 504, nullptr},
      {"unstored-client-left", "POST", 500, false, true, std::nullopt, false, 499, nullptr},
      {"unstored-503", "POST", 500, false, false, 503, false, 503, nullptr},
      {"unknown-504", "POST", 500, false, false, 504, true, 504,
       "Request outcome unknown: the server stopped before learning whether its write was stored"},
      {"unknown-client-left", "PUT", 500, false, true, std::nullopt, true, 499,
       "Request outcome unknown: the server stopped before learning whether its write was stored"},
      {"unknown-but-stored", "PUT", 200, true, false, std::nullopt, true, 200, nullptr},
  };
  auto queue = std::make_shared<middleware::AuditQueue>(svc);
  std::string sink;
  platform::log::CaptureForTesting(&sink);
  for (const auto& c : cases) {
    sink.clear();
    const std::string path = std::string("/api/v1/status-cases/") + c.name;
    auto handler = [&](platform::http::ResponseWriter& w, platform::http::Request& req) {
      platform::Context& ctx = req.Ctx();
      ctx.SettleOnCommit();
      if (c.client_left) ctx.CancelByClient();
      if (c.answered) ctx.MarkAnswered(*c.answered);
      if (c.unknown) ctx.MarkOutcomeUnknown();
      if (c.settled) ctx.MarkCommitted();
      w.WriteHeader(c.written);
    };
    auto chain = middleware::RequestID(
        middleware::LoggerWithSkipPaths({})(middleware::Audit(queue, {}, TrustedProxies{})(handler)));
    platform::http::Request req;
    req.method = c.method;
    req.path = path;
    req.headers.Set("X-Request-ID", std::string("req-") + c.name);
    platform::http::BufferedResponse res;
    chain(res, req);

    const auto lines = testsupport::Lines(sink);
    std::vector<std::string> messages;
    for (const auto& l : lines) {
      messages.emplace_back(l.at("message").as_string());
      if (l.at("message") == "HTTP Request") {
        // The access line: what the client got (here the handler's writer).
        const int logged = c.settled ? c.written : c.audited;
        EXPECT_EQ(l.at("status").as_int64(), logged) << c.name;
      } else {
        EXPECT_EQ(l.at("level"), "warn") << c.name;
        EXPECT_EQ(l.at("request_id").as_string(), std::string("req-") + c.name) << c.name;
        EXPECT_EQ(l.at("path").as_string(), path) << c.name;
      }
    }
    std::vector<std::string> want{"HTTP Request"};
    if (c.extra_line) want.emplace_back(c.extra_line);
    EXPECT_EQ(messages, want) << c.name << "\n" << sink;
  }
  platform::log::CaptureForTesting(nullptr);
  queue->Drain();

  auto bg = platform::Context::Background();
  for (const auto& c : cases) {
    auto r = db->Pool->QueryRow(*bg, "SELECT status_code, error_message FROM audit_logs WHERE path = $1",
                                std::string("/api/v1/status-cases/") + c.name);
    ASSERT_TRUE(r && *r) << c.name;
    EXPECT_EQ((**r).Get<int32_t>(0), c.audited) << c.name;
    EXPECT_EQ((**r).Get<std::optional<std::string>>(1),
              c.unknown && !c.settled ? std::optional<std::string>(middleware::kOutcomeUnknown) : std::nullopt)
        << c.name;
  }
}

}  // namespace
