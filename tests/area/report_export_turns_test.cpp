// The exports take turns: a few run at once, twice as many wait, and the
// rest answer 503 with Retry-After at once, as a full server answers; the
// ones that waited are answered once the running ones end. The exports are
// held running by a lock on the visits that the test holds.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/server/hash_lane_support.hpp"
#include "platform/db/described.hpp"
#include "support/tokens.hpp"

namespace report_export_turns_test {

using namespace hashlane;
using Clock = std::chrono::steady_clock;

const std::string kBusyBody = "{\"success\":false,\"message\":\"Server busy, try again later\"}\n";

// Exports of the visit report waiting on the test's lock.
int BlockedOnVisits(TestServer& srv) {
  auto n = srv.DB()->Pool->QueryRow(
      Ctx(),
      "SELECT count(*)::int FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = 'visits' "
      "AND NOT l.granted AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  return n && *n ? (*n)->Get<int32_t>(0) : -1;
}

// The connections with an answer to read now.
std::vector<size_t> Answered(const std::vector<std::unique_ptr<RawConn>>& conns) {
  std::vector<pollfd> fds;
  for (const auto& c : conns) fds.push_back({c->Fd(), POLLIN, 0});
  std::vector<size_t> out;
  if (poll(fds.data(), fds.size(), 0) <= 0) return out;
  for (size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents != 0) out.push_back(i);
  return out;
}

TEST(ReportExportTurns, AFewExportsRunAFewWaitAndTheRestAnswer503) {
  TestServer srv(true, [](config::Config& c) { c.Server.WriteTimeout = 60s; });
  const std::string token = testsupport::StaffToken(srv.Config(), std::vector<std::string>{"reports:read"},
                                                    "11111111-1111-4111-8111-111111111111", kCentre);
  auto tx = srv.DB()->Pool->Begin(Ctx());
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(Ctx(), "LOCK TABLE visits IN ACCESS EXCLUSIVE MODE").has_value());

  const size_t n = 3 * std::max(2u, std::thread::hardware_concurrency()) + 10;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (size_t i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<RawConn>(srv.Port(), 60, ("127.0.7." + std::to_string(1 + i % 200)).c_str()));
    const char* format = i % 2 ? "xlsx" : "pdf";
    ASSERT_TRUE(conns.back()->Send(std::string("GET /api/v1/reports/visits?format=") + format +
                                   " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
  }
  // The running ones hold their places on the lock, twice as many wait,
  // and the rest are answered at once.
  int running = 0;
  std::vector<size_t> busy;
  auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    running = BlockedOnVisits(srv);
    busy = Answered(conns);
    if (running >= 2 && busy.size() == n - 3 * static_cast<size_t>(running)) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(running, 2);
  ASSERT_EQ(busy.size(), n - 3 * static_cast<size_t>(running)) << running << " running";
  std::this_thread::sleep_for(300ms);  // and no more come
  EXPECT_EQ(BlockedOnVisits(srv), running);
  EXPECT_EQ(Answered(conns).size(), busy.size());
  for (size_t i : busy) {
    auto r = conns[i]->Read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Header("retry-after"), "5");
    EXPECT_EQ(r.body, kBusyBody);
  }

  // The lock goes: the running ones and those that waited are answered.
  ASSERT_TRUE(tx->Commit().has_value());
  size_t files = 0;
  for (size_t i = 0; i < n; ++i) {
    if (std::find(busy.begin(), busy.end(), i) != busy.end()) continue;
    auto r = conns[i]->Read();
    EXPECT_EQ(r.status, 200) << r.body;
    files += r.status == 200;
  }
  EXPECT_EQ(files, 3 * static_cast<size_t>(running));
}

}  // namespace report_export_turns_test
