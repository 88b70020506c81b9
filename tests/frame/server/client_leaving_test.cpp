// Clients that leave mid-request, over real sockets against the whole
// server: a half-closed client is answered like any other; a reset after a
// write committed cancels nothing that follows, so the answer and the audit
// entry report what was stored; a reset before anything committed is the
// client's doing (499), stops the statement on the server and keeps its
// connection.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/fiber.hpp"
#include "platform/log/log.hpp"
#include "support/api.hpp"
#include "support/log_lines.hpp"
#include "support/raw_http.hpp"
#include "support/suites.hpp"
#include "support/tokens.hpp"

using testsupport::RawConn;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";

class ClientLeavingTest : public testsupport::ClinicalTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static std::vector<std::string> Auth() {
    return testsupport::StaffHeaders(
        srv->Config(), std::vector<std::string>{"patients:read", "patients:write", "visits:read", "visits:write"},
        kUser, kCentreA);
  }
  static std::string Fields() {
    std::string out;
    for (const auto& h : Auth()) out += h + "\r\n";
    return out;
  }
  static std::string Get(const std::string& path, const std::string& fields = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n";
  }
};

// The requests sent before the client shut down its sending side are all
// answered, in order, the last saying close; then the connection ends.
TEST_F(ClientLeavingTest, HalfClosedClientsAreAnswered) {
  struct Case {
    const char* name;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {"health", {Get("/health")}},
      {"staff route", {Get("/api/v1/patients", Fields())}},
      {"five pipelined staff requests",
       {Get("/api/v1/patients", Fields()), Get("/api/v1/visits", Fields()), Get("/api/v1/patients?page=2", Fields()),
        Get("/health"), Get("/api/v1/patients?limit=1", Fields())}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(srv->Port(), 30);
    std::string raw;
    for (const auto& r : tc.requests) raw += r;
    ASSERT_TRUE(c.Send(raw));
    shutdown(c.Fd(), SHUT_WR);
    for (size_t i = 0; i < tc.requests.size(); ++i) {
      auto res = c.Read();
      EXPECT_EQ(res.status, 200) << i << ": " << res.body;
      EXPECT_EQ(res.Header("connection") == "close", i + 1 == tc.requests.size()) << i;
    }
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

// The client resets between the commit of its visit and the read-back that
// builds the answer (the commit waits until the listener has seen the
// reset): the visit is stored, and the audit entry says 201.
TEST_F(ClientLeavingTest, ResetAfterACommittedWriteIsAuditedAsStored) {
  const std::string patient = RegisterPatient(Auth(), "Rina Pergi", "Jl. Cempaka 4");
  ASSERT_FALSE(patient.empty());

  struct Step {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> armed{false};
    bool committed = false;
    bool seen = false;  // the listener took the reset for the request's end
  };
  auto step = std::make_shared<Step>();
  platform::db::testing::SetAfterCommit([step](const platform::Context& ctx) {
    // Only the request's own commit (the audit writer's context has no
    // deadline).
    if (!ctx.Deadline() || !step->armed.exchange(false)) return;
    std::unique_lock lock(step->mu);
    step->committed = true;
    step->cv.notify_all();
    // The request runs on a fiber of the connection's I/O thread: it waits
    // as the database client waits, so that the thread sees the reset.
    lock.unlock();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!(ctx.Abandoned() || ctx.Done()) && std::chrono::steady_clock::now() < until)
      platform::fiber::SleepUntil(std::chrono::steady_clock::now() + 5ms);
    lock.lock();
    step->seen = ctx.Abandoned() || ctx.Done();
  });
  struct Unhook {
    ~Unhook() { platform::db::testing::SetAfterCommit({}); }
  } unhook;

  const std::string body = R"({"patient_id":")" + patient + R"(","poli_id":")" + kUmum + R"("})";
  std::string raw = "POST /api/v1/visits HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + Fields() +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  step->armed = true;
  {
    RawConn c(srv->Port(), 30);
    ASSERT_TRUE(c.Send(raw));
    {
      std::unique_lock lock(step->mu);
      ASSERT_TRUE(step->cv.wait_for(lock, 20s, [&] { return step->committed; }));
    }
    linger hard{1, 0};
    setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.Close();
  }

  // The audit entry is written behind the answer.
  std::string status;
  for (int i = 0; i < 200 && status.empty(); ++i) {
    status =
        One("SELECT COALESCE(string_agg(status_code::text, ',' ORDER BY created_at), '') FROM audit_logs "
            "WHERE method = 'POST' AND path = '/api/v1/visits'");
    if (status.empty()) std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lock(step->mu);
    EXPECT_TRUE(step->seen);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM visits WHERE patient_id = $1", patient), 1);
  EXPECT_EQ(status, "201");
}

// A registration whose patient another session holds waits for it; the
// client resets meanwhile. The request is audited and logged as closed by
// its client (499, a warning; no 500 and no error line), nothing is stored,
// the waiting statement is stopped on the server, and its connection goes
// back to the pool: 200 such resets open no new connections.
TEST_F(ClientLeavingTest, ResetsBeforeTheCommitAreClosedByTheClientAndKeepTheirConnections) {
  const std::string patient = RegisterPatient(Auth(), "Rina Tunggu", "Jl. Cempaka 6");
  ASSERT_FALSE(patient.empty());
  const std::string audited = "SELECT COUNT(*)::text FROM audit_logs WHERE method = 'POST' AND path = '/api/v1/visits'";
  const int64_t audited_before = std::stoll(One(audited));

  auto bg = platform::Context::Background();
  auto& pool = *srv->DB()->Pool;
  auto holder = pool.Begin(*bg);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(*bg, "SELECT id FROM patients WHERE id = $1::uuid FOR UPDATE", patient));
  auto holder_pid = holder->QueryRow(*bg, "SELECT pg_backend_pid()");
  ASSERT_TRUE(holder_pid && *holder_pid);
  const std::string pid = std::to_string((**holder_pid).Get<int64_t>(0));
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'"
      " AND pid <> $1::int";
  // Whether the registration's statement still runs (or its transaction is
  // still open): a waiting backend's wait event is briefly empty whenever it
  // wakes and sleeps again, so "no one waits" alone is no proof it stopped.
  const std::string running =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state <> 'idle'"
      " AND pid <> $1::int AND pid <> pg_backend_pid() AND query LIKE 'WITH held AS%'";

  const std::string body = R"({"patient_id":")" + patient + R"(","poli_id":")" + kUmum + R"("})";
  const std::string raw = "POST /api/v1/visits HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + Fields() +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Sends the registration, waits until it waits for the patient, resets,
  // and waits until the server has stopped the statement.
  auto reset_while_waiting = [&]() -> bool {
    RawConn c(srv->Port(), 30);
    if (!c.Send(raw)) return false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (Count(waiting, pid) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    if (Count(waiting, pid) != 1) return false;
    linger hard{1, 0};
    setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.Close();
    const auto stopped = std::chrono::steady_clock::now() + 20s;
    while (Count(running, pid) != 0 && std::chrono::steady_clock::now() < stopped) std::this_thread::sleep_for(2ms);
    return Count(running, pid) == 0;
  };

  std::string sink;
  platform::log::CaptureForTesting(&sink);
  const bool first = reset_while_waiting();
  // The request's line is written as it ends, just after the statement stops.
  for (int i = 0; i < 200 && sink.find("/api/v1/visits") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  platform::log::CaptureForTesting(nullptr);
  ASSERT_TRUE(first);

  bool access_line = false;
  for (const auto& line : testsupport::Lines(sink)) {
    EXPECT_NE(line.at("level"), "error") << boost::json::serialize(line);
    if (line.at("message") == "HTTP Request" && line.at("path") == "/api/v1/visits") {
      access_line = true;
      EXPECT_EQ(line.at("status").as_int64(), 499);
      EXPECT_EQ(line.at("level"), "warn");
    }
  }
  EXPECT_TRUE(access_line) << sink;

  // Once its connection is back, no reset costs a connection.
  const int64_t opened = pool.Stats().opened_conns;
  constexpr int kResets = 200;
  int done = 0;
  for (int i = 0; i < kResets; ++i) {
    if (!reset_while_waiting()) break;
    ++done;
  }
  EXPECT_EQ(done, kResets);
  // A few may come from the probes of this test taking a connection while the
  // others are busy; a connection lost per reset would be hundreds.
  EXPECT_LE(pool.Stats().opened_conns - opened, 5);
  ASSERT_TRUE(holder->Rollback(*bg));

  EXPECT_EQ(Count("SELECT COUNT(*) FROM visits WHERE patient_id = $1", patient), 0);
  const std::string want = std::to_string(audited_before + 1 + done);
  for (int i = 0; i < 200 && One(audited) != want; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(One(audited), want);
  EXPECT_EQ(One("SELECT string_agg(DISTINCT status_code::text, ',') FROM audit_logs WHERE method = 'POST'"
                " AND path = '/api/v1/visits' AND status_code <> 201"),
            "499");
  // The patient is free again: the next registration goes through.
  auto res = srv->Post("/api/v1/visits", body, Auth());
  EXPECT_EQ(res.status, 201) << res.body;
}

// The time limit passes while the request's commit is being confirmed (the
// hook holds it past the limit): what was stored is answered and audited
// 201, not 504.
class CommitAtTheTimeLimitTest : public ClientLeavingTest {
 protected:
  static void SetUpTestSuite() {
    StartServer([](config::Config& c) { c.Server.WriteTimeout = 1s; });
  }
};

TEST_F(CommitAtTheTimeLimitTest, AWriteCommittedAsTheLimitPassesIsAnsweredAsStored) {
  const std::string patient = RegisterPatient(Auth(), "Rina Telat", "Jl. Cempaka 5");
  ASSERT_FALSE(patient.empty());
  auto armed = std::make_shared<std::atomic<bool>>(true);
  platform::db::testing::SetAfterCommit([armed](const platform::Context& ctx) {
    if (!ctx.Deadline() || !armed->exchange(false)) return;
    platform::fiber::SleepUntil(std::chrono::steady_clock::now() + 1500ms);
  });
  struct Unhook {
    ~Unhook() { platform::db::testing::SetAfterCommit({}); }
  } unhook;

  const std::string audited = "SELECT COUNT(*)::text FROM audit_logs WHERE method = 'POST' AND path = '/api/v1/visits'";
  const std::string before = One(audited);
  auto res = srv->Post("/api/v1/visits", R"({"patient_id":")" + patient + R"(","poli_id":")" + kUmum + R"("})", Auth());
  EXPECT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM visits WHERE patient_id = $1", patient), 1);
  // The audit entry is written behind the answer.
  for (int i = 0; i < 200 && One(audited) == before; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(One("SELECT status_code::text FROM audit_logs WHERE method = 'POST' AND path = '/api/v1/visits' "
                "ORDER BY created_at DESC LIMIT 1"),
            "201");
}

}  // namespace
