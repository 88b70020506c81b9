// The audit queue across a database that goes away and comes back: the test
// PostgreSQL is reached through a local relay that can be cut, as a restart
// cuts every connection and refuses new ones, without disturbing the server
// itself (other test binaries use it at the same time). Entries queued
// meanwhile are stored once it is back; a refused entry still costs only
// itself; a drain gives up after its time and says what is lost; entries of
// stored writes keep their place while failures fill the queue; the writer
// tries again at least about once a second however long the database is away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/audit/repository.hpp"
#include "frame/audit/service.hpp"
#include "frame/db/postgres.hpp"
#include "frame/middleware/audit.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/log/log.hpp"
#include "support/db_support.hpp"
#include "support/log_lines.hpp"

namespace {

using namespace std::chrono_literals;

// A TCP relay to host:port. While down it cuts every relayed connection and
// closes each new one as soon as it is accepted.
class Relay {
 public:
  Relay(const std::string& host, int port) {
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &target_.sin_addr);
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 64) != 0)
      throw std::runtime_error("relay: cannot listen");
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    Down();
    for (auto& t : pumps_) t.join();
    close(listen_fd_);
  }
  int Port() const { return port_; }
  // Connections refused while down, and when.
  int Refused() const { return refused_.load(); }
  std::vector<std::chrono::steady_clock::time_point> RefusedAt() const {
    std::lock_guard lock(mu_);
    return refused_at_;
  }
  void Down() {
    up_ = false;
    std::lock_guard lock(mu_);
    for (auto& c : conns_)
      if (!c->closed) {
        shutdown(c->client, SHUT_RDWR);
        shutdown(c->server, SHUT_RDWR);
      }
  }
  void Up() { up_ = true; }

 private:
  struct Conn {
    int client = -1, server = -1;
    int pumps_left = 2;
    bool closed = false;
  };

  void Accept() {
    while (!stop_) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      if (!up_) {
        {
          std::lock_guard lock(mu_);
          refused_at_.push_back(std::chrono::steady_clock::now());
        }
        ++refused_;
        close(fd);
        continue;
      }
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(s, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
        close(s);
        close(fd);
        continue;
      }
      auto c = std::make_shared<Conn>(Conn{fd, s});
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      pumps_.emplace_back([this, c] { Pump(c, c->client, c->server); });
      pumps_.emplace_back([this, c] { Pump(c, c->server, c->client); });
    }
  }

  void Pump(const std::shared_ptr<Conn>& c, int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) break;
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
      if (off < n) break;
    }
    std::lock_guard lock(mu_);
    shutdown(c->client, SHUT_RDWR);
    shutdown(c->server, SHUT_RDWR);
    if (--c->pumps_left == 0) {
      close(c->client);
      close(c->server);
      c->closed = true;
    }
  }

  sockaddr_in target_{};
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> up_{true};
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> refused_at_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

class AuditRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = testsupport::FreshDatabase();
    relay_ = std::make_unique<Relay>(cfg_.Host, cfg_.Port);
    config::DatabaseConfig through = cfg_;
    through.Host = "127.0.0.1";
    through.Port = relay_->Port();
    auto d = database::NewPostgresDB(through);
    ASSERT_TRUE(d) << d.error().Text();
    db_ = *d;
    svc_ = audit::NewAuditService(audit::NewAuditRepository(db_->Pool));
    platform::log::CaptureForTesting(&sink_);
  }
  void TearDown() override {
    platform::log::CaptureForTesting(nullptr);
    svc_.reset();
    if (db_) db_->Close();
    db_.reset();
    relay_.reset();
  }

  // Rows of an action, counted past the relay.
  int64_t Rows(const std::string& action) const {
    auto direct = database::NewPostgresDB(cfg_);
    EXPECT_TRUE(direct) << direct.error().Text();
    if (!direct) return -1;
    auto bg = platform::Context::Background();
    auto r = (*direct)->Pool->QueryRow(*bg, "SELECT COUNT(*) FROM audit_logs WHERE action = $1", action);
    (*direct)->Close();
    EXPECT_TRUE(r) << r.error().Text();
    return r && *r ? (*r)->Get<int64_t>(0) : -1;
  }
  static audit::AuditLog Entry(const std::string& action) {
    audit::AuditLog e;
    e.action = action;
    e.status_code = 200;
    return e;
  }
  // The captured lines with this message; read only once the writer ended.
  std::vector<boost::json::object> LinesWith(std::string_view message) const {
    std::vector<boost::json::object> out;
    for (auto& l : testsupport::Lines(sink_))
      if (l.contains("message") && l.at("message").as_string() == message) out.push_back(l);
    return out;
  }
  // Waits until the writer has been refused at least n connections (the
  // bound only keeps a broken writer from hanging the run).
  void AwaitRefused(int n) const {
    auto give_up = std::chrono::steady_clock::now() + 120s;
    while (relay_->Refused() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_GE(relay_->Refused(), n) << "the writer never tried again";
  }

  config::DatabaseConfig cfg_;
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<database::PostgresDB> db_;
  std::shared_ptr<audit::AuditService> svc_;
  std::string sink_;
};

TEST_F(AuditRetryTest, EntriesQueuedWhileTheDatabaseIsAwayAreStoredWhenItIsBack) {
  middleware::AuditQueue q(
      svc_, {.capacity = 10000, .batch_size = 10, .retry_initial = 5ms, .retry_max = 20ms, .drain_timeout = 120s});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.Push(Entry("restart-test")));
  // One entry the database refuses (not UTF-8) costs only itself.
  auto bad = Entry("restart-test");
  bad.user_agent = std::string("bad \xff bytes");
  ASSERT_TRUE(q.Push(bad));

  // Every open connection is cut and new ones are refused, as in a restart;
  // entries keep coming meanwhile.
  relay_->Down();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.Push(Entry("restart-test")));
  AwaitRefused(3);  // the writer has tried, and tried again
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.Push(Entry("restart-test")));
  relay_->Up();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.Push(Entry("restart-test")));
  q.Drain();

  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_EQ(Rows("restart-test"), 200);
  EXPECT_EQ(LinesWith("Failed to create audit log").size(), 1u) << sink_;
  EXPECT_FALSE(LinesWith("Audit database unreachable, retrying").empty()) << sink_;
  EXPECT_TRUE(LinesWith("Audit database unreachable at shutdown, entries lost").empty()) << sink_;
}

TEST_F(AuditRetryTest, DrainGivesUpAfterItsTimeAndLogsWhatIsLost) {
  middleware::AuditQueue q(
      svc_, {.capacity = 10000, .batch_size = 10, .retry_initial = 5ms, .retry_max = 20ms, .drain_timeout = 200ms});
  relay_->Down();
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(q.Push(Entry("never-back")));
  AwaitRefused(2);
  q.Drain();  // returns although the database never came back
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_FALSE(q.Push(Entry("never-back")));

  auto lost = LinesWith("Audit database unreachable at shutdown, entries lost");
  ASSERT_EQ(lost.size(), 1u) << sink_;
  EXPECT_EQ(lost[0].at("entries").as_int64(), 25);
  EXPECT_EQ(lost[0].at("level").as_string(), "error");
  relay_->Up();
  EXPECT_EQ(Rows("never-back"), 0);
}

// While the database is away, failures fill the queue: a batch that could
// not be stored goes back to the queue, so that its entries of failures give
// way too, and every stored write's entry is kept and stored once it is back.
TEST_F(AuditRetryTest, StoredWritesKeepTheirEntriesWhileFailuresFillTheQueue) {
  using Kind = middleware::AuditQueue::Kind;
  // One writer: the count below is of what one writer holds out of the queue.
  middleware::AuditQueue q(
      svc_,
      {.capacity = 10, .batch_size = 5, .writers = 1, .retry_initial = 5ms, .retry_max = 20ms, .drain_timeout = 120s});
  relay_->Down();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.Push(Entry("outage-failure"), Kind::kFailedOrRead));
  AwaitRefused(2);  // a batch was tried, and tried again
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(q.Push(Entry("outage-stored"), Kind::kStoredWrite)) << i;
  // A full queue refuses these; one finds room only while the writer holds
  // a batch out of the queue for its next try.
  int taken_late = 0;
  for (int i = 0; i < 5; ++i) taken_late += q.Push(Entry("outage-failure"), Kind::kFailedOrRead) ? 1 : 0;
  relay_->Up();
  q.Drain();

  EXPECT_EQ(Rows("outage-stored"), 10);
  // Of the failures only those the writer was trying at that moment (one
  // batch at most) and those that found room so can be left.
  const int64_t failures = Rows("outage-failure");
  EXPECT_LE(failures, 5 + taken_late);
  int64_t dropped = 0;
  for (const auto& l : LinesWith("Audit queue full, entry dropped")) {
    dropped += l.at("dropped").as_int64();
    EXPECT_EQ(l.at("stored_writes").as_int64(), 0);
  }
  EXPECT_EQ(failures + dropped, 15) << sink_;
}

// However long the database stays away, the writer tries again at least
// about once a second, so the trail resumes about a second after the
// database answers. (Doubling without that bound leaves gaps of 1.6 s and
// 3.2 s within the first six seconds.)
TEST_F(AuditRetryTest, TheWriterTriesAgainAboutEverySecond) {
  middleware::AuditQueue q(svc_, {.drain_timeout = 120s});
  relay_->Down();
  ASSERT_TRUE(q.Push(Entry("retry-gap")));
  AwaitRefused(1);
  std::this_thread::sleep_for(6500ms);
  const auto at = relay_->RefusedAt();
  relay_->Up();
  q.Drain();
  EXPECT_EQ(Rows("retry-gap"), 1);
  ASSERT_GE(at.size(), 2u);
  auto widest = 0ms;
  for (size_t i = 1; i < at.size(); ++i)
    widest = std::max(widest, std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]));
  // A second and what a busy machine adds to it.
  EXPECT_LT(widest, 2500ms);
  // The last try was recent, too.
  EXPECT_LT(std::chrono::steady_clock::now() - at.back(), 10s);
}

TEST(AuditUnreachable, TellsConnectionFailuresFromRefusedStatements) {
  struct Case {
    const char* text;
    const char* sql_state;  // as the database layer fills it
    bool unreachable;
  };
  const Case cases[] = {
      {"failed to create audit logs: server closed the connection unexpectedly", "", true},
      {"failed to create audit logs: connection to server at \"127.0.0.1\", port 5432 failed: Connection refused", "",
       true},
      {"failed to create audit logs: context deadline exceeded", "", true},
      {"ERROR: terminating connection due to administrator command (SQLSTATE 57P01)", "57P01", true},
      {"FATAL: the database system is starting up (SQLSTATE 57P03)", "57P03", true},
      {"FATAL: the database system is shutting down (SQLSTATE 57P02)", "57P02", true},
      {"FATAL: connection failure (SQLSTATE 08006)", "08006", true},
      {"failed to create audit logs: closed pool", "", false},
      {"ERROR: invalid byte sequence for encoding \"UTF8\": 0xff (SQLSTATE 22021)", "22021", false},
      {"ERROR: duplicate key value violates unique constraint \"audit_logs_pkey\" (SQLSTATE 23505)", "23505", false},
      {"ERROR: canceling statement due to user request (SQLSTATE 57014)", "57014", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(audit::DatabaseUnreachable(platform::Error(c.text).WithDatabaseFields(c.sql_state, "")), c.unreachable)
        << c.text;
}

}  // namespace
