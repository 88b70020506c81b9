// The audit trail across a PostgreSQL outage. Front-desk clients register
// visits and delete patients while other clients send requests that fail or
// only read; the server's PostgreSQL (a private one: stopping the shared one
// would break the tests running beside this one) is stopped at once, as a
// crash stops it, and started again. During the outage every request fails
// and its entry waits in the recorder's queue, which is small here so that
// it fills. Afterwards every stored write that was answered has its entry
// with the status it was answered; what the queue gave up were entries of
// failures and reads, logged as counts, a line per interval; and the trail
// resumed promptly once the database was back.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/log/log.hpp"
#include "platform/uuid.hpp"
#include "support/api.hpp"
#include "support/log_lines.hpp"
#include "support/private_postgres.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCentre = "00000000-0000-4000-8000-000000000001";  // the migrations seed it
constexpr const char* kUmum = "00000000-0000-4000-8006-000000000001";    // its general clinic
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr size_t kQueueCapacity = 100;
constexpr int kWriters = 8;  // front-desk clients registering visits
constexpr int kFailing = 4;  // clients whose requests fail or only read
constexpr int kDeletions = 24;
constexpr auto kBefore = 2s, kOutage = 3s, kAfter = 3s;

// Seconds since the epoch of the wall clock, as the database's now() tells them.
double WallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// An answered request: the tag it carried as its User-Agent (and, for a
// registration, as the visit's notes) and the status it got.
struct Sent {
  std::string tag;
  long status;
};

TEST(AuditOutage, EveryStoredWriteKeepsItsEntryAcrossAnOutage) {
  testsupport::PrivatePostgres pg;
  testsupport::TestServer srv(true, [&](config::Config& c) {
    c.Database = pg.MigratedDatabase();
    c.Database.MaxOpenConns = 24;
    c.Server.AuditQueueCapacity = kQueueCapacity;
  });
  const config::DatabaseConfig dbcfg = srv.Config().Database;
  const auto auth = testsupport::StaffHeaders(
      srv.Config(),
      std::vector<std::string>{"patients:read", "patients:write", "patients:delete", "visits:read", "visits:write"},
      kUser, kCentre);
  std::vector<std::string> registered, doomed;
  for (int i = 0; i < 16; ++i)
    registered.push_back(testsupport::SeedPatient(srv, kCentre, "OUT-R" + std::to_string(i), "Pasien Antre"));
  for (int i = 0; i < kDeletions; ++i)
    doomed.push_back(testsupport::SeedPatient(srv, kCentre, "OUT-D" + std::to_string(i), "Pasien Hapus"));

  std::string sink;
  platform::log::CaptureForTesting(&sink);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Sent> registrations, deletions;
  std::map<long, int> failing;  // status -> answers
  auto headers = [&](const std::string& tag) {
    auto h = auth;
    h.push_back("User-Agent: " + tag);
    return h;
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < kWriters; ++t)
    clients.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; !stop; ++i) {
        const std::string tag = "reg-" + std::to_string(t) + "-" + std::to_string(i);
        const std::string& patient = registered[rng() % registered.size()];
        auto res = srv.Post(
            "/api/v1/visits",
            R"({"patient_id":")" + patient + R"(","poli_id":")" + kUmum + R"(","notes":")" + tag + "\"}", headers(tag));
        std::lock_guard lock(mu);
        registrations.push_back({tag, res.status});
      }
    });
  for (int t = 0; t < kFailing; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const std::string tag = "fail-" + std::to_string(t) + "-" + std::to_string(i);
        // A read of no patient (404), and a registration without one (400).
        auto res = i % 2 ? srv.Get("/api/v1/patients/" + platform::Uuid::New().String(), headers(tag))
                         : srv.Post("/api/v1/visits", R"({"poli_id":")" + std::string(kUmum) + "\"}", headers(tag));
        std::lock_guard lock(mu);
        ++failing[res.status];
      }
    });
  // The deletions spread over the whole run, the outage included.
  const auto start = Clock::now();
  const auto run = kBefore + kOutage + kAfter;
  clients.emplace_back([&] {
    for (int k = 0; k < kDeletions && !stop; ++k) {
      std::this_thread::sleep_until(start + run * k / kDeletions);
      const std::string tag = "del-" + std::to_string(k);
      auto res = srv.Delete("/api/v1/patients/" + doomed[k], headers(tag));
      std::lock_guard lock(mu);
      deletions.push_back({doomed[k], res.status});
    }
  });

  std::this_thread::sleep_for(kBefore);
  platform::log::Info().Msg("test: stopping PostgreSQL");
  pg.StopImmediately();
  // Nothing is stored from here until the start.
  const double stopped_at = WallNow();
  std::this_thread::sleep_for(kOutage);
  pg.Start();
  const double ready_at = WallNow();
  platform::log::Info().Msg("test: PostgreSQL ready");
  std::this_thread::sleep_for(kAfter);
  stop = true;
  for (auto& c : clients) c.join();
  // A graceful stop drains the queue.
  ASSERT_TRUE(srv.Stop());
  const double run_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  platform::log::CaptureForTesting(nullptr);

  // What the database holds.
  auto direct = database::NewPostgresDB(dbcfg);
  ASSERT_TRUE(direct) << direct.error().Text();
  auto bg = platform::Context::Background();
  auto texts = [&](const std::string& sql) {
    auto r = (*direct)->Pool->Select<std::string>(*bg, sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Text());
    return r ? std::set<std::string>(r->begin(), r->end()) : std::set<std::string>{};
  };
  const std::set<std::string> stored_visits = texts("SELECT notes FROM visits WHERE notes LIKE 'reg-%'");
  const std::set<std::string> stored_deletions =
      texts("SELECT id::text FROM patients WHERE medical_record_number LIKE 'OUT-D%' AND deleted_at IS NOT NULL");
  // The entries of the writes: tag or path, and status.
  std::map<std::string, int> reg_audit, del_audit;
  for (const auto& row : texts("SELECT user_agent || ' ' || status_code FROM audit_logs "
                               "WHERE method = 'POST' AND path = '/api/v1/visits' AND user_agent LIKE 'reg-%'")) {
    const size_t sp = row.rfind(' ');
    reg_audit[row.substr(0, sp)] = std::stoi(row.substr(sp + 1));
  }
  for (const auto& row : texts("SELECT substr(path, length('/api/v1/patients/') + 1) || ' ' || status_code "
                               "FROM audit_logs WHERE method = 'DELETE' AND user_agent LIKE 'del-%'")) {
    const size_t sp = row.rfind(' ');
    del_audit[row.substr(0, sp)] = std::stoi(row.substr(sp + 1));
  }
  auto resumed = (*direct)->Pool->QueryRow(
      *bg,
      "SELECT COALESCE(extract(epoch FROM min(created_at))::float8, 0) FROM audit_logs WHERE created_at > "
      "to_timestamp($1)",
      stopped_at);
  ASSERT_TRUE(resumed && *resumed) << (resumed ? "no row" : resumed.error().Text());
  const double resumed_at = (*resumed)->Get<double>(0);
  (*direct)->Close();

  // Every stored write answered 2xx has its entry with that status.
  struct Tally {
    int answered = 0, stored = 0, audited = 0;
    std::vector<std::string> unaudited;  // the first few
  };
  auto tally = [](const std::vector<Sent>& sent, long ok, const std::set<std::string>& stored,
                  const std::map<std::string, int>& audit) {
    Tally t;
    for (const Sent& s : sent) {
      if (s.status != ok) continue;
      ++t.answered;
      t.stored += stored.contains(s.tag);
      auto it = audit.find(s.tag);
      if (it != audit.end() && it->second == ok) {
        ++t.audited;
      } else if (t.unaudited.size() < 5) {
        t.unaudited.push_back(s.tag + (it == audit.end() ? " (no entry)" : " (" + std::to_string(it->second) + ")"));
      }
    }
    return t;
  };
  const Tally reg = tally(registrations, 201, stored_visits, reg_audit);
  const Tally del = tally(deletions, 204, stored_deletions, del_audit);
  for (const Tally* t : {&reg, &del}) {
    EXPECT_EQ(t->stored, t->answered);
    EXPECT_EQ(t->audited, t->answered) << "for instance " << testing::PrintToString(t->unaudited);
  }
  // A write the database committed as the connection broke was answered
  // 500 (the server never learnt it was stored): only the requests in flight
  // at the stop can be such.
  std::set<std::string> answered_ok;
  for (const Sent& s : registrations)
    if (s.status == 201) answered_ok.insert(s.tag);
  int in_doubt = 0, in_doubt_audited = 0;
  for (const auto& tag : stored_visits)
    if (!answered_ok.contains(tag)) {
      ++in_doubt;
      in_doubt_audited += reg_audit.contains(tag);
    }
  EXPECT_LE(in_doubt, kWriters);
  int reg_failed = 0;
  for (const Sent& s : registrations) reg_failed += s.status >= 500;
  EXPECT_GT(reg_failed, 0) << "no registration failed: the outage did not happen";

  // What the queue gave up: entries of failures and reads only, a line per
  // interval (a second) at most, with their count.
  const auto lines = testsupport::Lines(sink);
  int64_t dropped = 0, dropped_stored = 0, drop_lines = 0, drop_lines_after_ready = 0;
  bool ready = false, reachable_again = false;
  for (const auto& l : lines) {
    const auto& msg = l.at("message").as_string();
    if (msg == "test: PostgreSQL ready") ready = true;
    if (msg == "Audit database reachable again") reachable_again = true;
    EXPECT_NE(msg, "Audit database unreachable at shutdown, entries lost");
    if (msg != "Audit queue full, entry dropped") continue;
    ++drop_lines;
    drop_lines_after_ready += ready;
    dropped += l.at("dropped").as_int64();
    dropped_stored += l.at("stored_writes").as_int64();
  }
  EXPECT_GT(dropped, 0) << "the queue never filled";
  EXPECT_EQ(dropped_stored, 0);
  EXPECT_LE(drop_lines, static_cast<int64_t>(run_seconds) + 2);
  EXPECT_TRUE(reachable_again);
  // The writer tries again within a second once the database is away for
  // long; the bound leaves room for a busy machine.
  const double resume_delay = resumed_at - ready_at;
  EXPECT_GT(resumed_at, 0) << "no entry stored after the outage";
  EXPECT_LT(resume_delay, 4.0);

  int failing_total = 0;
  for (const auto& [status, n] : failing) failing_total += n;
  std::cout << "registrations: " << registrations.size() << " sent, " << reg.answered << " answered 201, "
            << stored_visits.size() << " stored, " << reg.audited << " of the 201s audited 201, " << in_doubt
            << " stored but answered otherwise (" << in_doubt_audited << " of them audited), " << reg_failed
            << " answered 5xx\n"
            << "deletions: " << deletions.size() << " sent, " << del.answered << " answered 204, "
            << stored_deletions.size() << " stored, " << del.audited << " of the 204s audited 204\n"
            << "failing or reading requests: " << failing_total << "\n"
            << "dropped entries: " << dropped << " (" << dropped_stored << " of stored writes) in " << drop_lines
            << " lines, " << drop_lines_after_ready << " after PostgreSQL was ready\n"
            << "trail resumed " << resume_delay << " s after PostgreSQL was ready\n";
}

}  // namespace
