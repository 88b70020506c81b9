// A PostgreSQL that stops answering (its processes stopped with SIGSTOP, as
// a hung host or a debugger stops them) holds no I/O thread: while requests
// wait on it past their time limit, and their statements are cancelled, the
// liveness probe and a request that needs no database answer at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/uuid.hpp"
#include "support/api.hpp"
#include "support/private_postgres.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFreezeCentre = "00000000-0000-4000-8000-000000000001";  // the migrations seed it
constexpr const char* kFreezeUser = "11111111-1111-4111-8111-111111111111";

// The parent of a process, from /proc (0 when it cannot be read).
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The postmaster and every process it started.
std::vector<pid_t> ServerProcesses(pid_t postmaster) {
  std::vector<pid_t> out;
  if (postmaster <= 1) return out;
  out.push_back(postmaster);
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid > 0 && ParentOf(pid) == postmaster) out.push_back(pid);
    }
    closedir(d);
  }
  return out;
}

struct Sample {
  double live = 0, refused = 0;  // seconds
  long live_status = 0, refused_status = 0;
};

TEST(PostgresFreeze, TheLivenessProbeAndARequestWithoutTheDatabaseAnswerThroughAFreeze) {
  testsupport::PrivatePostgres pg;
  testsupport::TestServer srv(true, [&](config::Config& c) {
    c.Database = pg.MigratedDatabase();
    c.Database.MaxOpenConns = 16;
    c.Server.WriteTimeout = 2s;
  });
  const auto auth =
      testsupport::StaffHeaders(srv.Config(), std::vector<std::string>{"patients:read"}, kFreezeUser, kFreezeCentre);
  ASSERT_EQ(srv.Get("/api/v1/patients", auth).status, 200);
  auto bg = platform::Context::Background();
  auto backend = srv.DB()->Pool->QueryRow(*bg, "SELECT pg_backend_pid()");
  ASSERT_TRUE(backend && *backend);
  const pid_t postmaster = ParentOf(static_cast<pid_t>((*backend)->Get<int64_t>(0)));
  ASSERT_GT(postmaster, 1);
  std::vector<pid_t> procs;
  // The server goes on whatever the test's end, a failure included.
  struct Thaw {
    const std::vector<pid_t>& procs;
    ~Thaw() {
      for (pid_t p : procs) kill(p, SIGCONT);
    }
  } thaw{procs};

  std::atomic<bool> stop{false};
  std::atomic<int> timed_out{0};
  std::vector<std::thread> waiters;
  constexpr int kWaiters = 24;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      while (!stop) {
        // A patient's read (no such patient: 404), which the database answers.
        auto res = srv.Get("/api/v1/patients/" + platform::Uuid::New().String(), auth);
        if (res.status == 504) ++timed_out;
      }
    });
  std::this_thread::sleep_for(300ms);
  // The postmaster first, so that it starts no one meanwhile; then all it
  // started.
  procs = ServerProcesses(postmaster);
  ASSERT_GE(procs.size(), 2u);
  ASSERT_EQ(kill(procs[0], SIGSTOP), 0);
  procs = ServerProcesses(postmaster);
  for (pid_t p : procs) ASSERT_EQ(kill(p, SIGSTOP), 0) << p;
  std::vector<Sample> samples;
  const auto until = Clock::now() + 10s;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  while (Clock::now() < until) {
    Sample s;
    auto t0 = Clock::now();
    s.live_status = srv.Get("/health/live").status;
    s.live = seconds(Clock::now() - t0);
    t0 = Clock::now();
    s.refused_status = srv.Get("/api/v1/patients", {"Authorization: Bearer not-a-token"}).status;
    s.refused = seconds(Clock::now() - t0);
    samples.push_back(s);
    std::this_thread::sleep_for(250ms);
  }
  const int timed_out_in_freeze = timed_out.load();
  for (pid_t p : procs) kill(p, SIGCONT);
  stop = true;
  for (auto& w : waiters) w.join();

  double worst = 0;
  int slow = 0;
  for (const auto& s : samples) {
    worst = std::max({worst, s.live, s.refused});
    if (s.live >= 1 || s.refused >= 1) ++slow;
    EXPECT_EQ(s.live_status, 200);
    EXPECT_EQ(s.refused_status, 401);
  }
  std::cout << "freeze: " << samples.size() << " samples, " << slow << " at 1 s or more, worst " << worst
            << " s; 504s during the freeze: " << timed_out_in_freeze << "\n";
  // Waiters went past their time limit while the server was stopped.
  EXPECT_GT(timed_out_in_freeze, kWaiters);
  EXPECT_GE(samples.size(), 20u);
  EXPECT_EQ(slow, 0) << "worst " << worst << " s";
  // The database answers again once it goes on.
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    answered = srv.Get("/api/v1/patients", auth).status == 200;
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered);
}

}  // namespace
