// Clients on a bad network: each write is sent over a raw socket and the
// connection reset (SO_LINGER 0) some time after, from at once to 20 ms
// later. Whatever the moment, the audit trail says what was stored: a stored
// write has an entry with the 2xx status its handler gives, and an entry of
// 499 (or none, when the server never read the request) means nothing was
// stored. The writes are single statements (a setting saved and deleted, a
// tariff created, a file record deleted) and transactions (a patient
// registered, a tariff edited).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/uuid.hpp"
#include "support/api.hpp"
#include "support/raw_http.hpp"
#include "support/suites.hpp"

using testsupport::RawConn;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";

class ClientResetsTest : public testsupport::ClinicalTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }

  static std::string Request(const std::string& method, const std::string& path, const std::string& agent,
                             const std::string& body = "") {
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: t\r\nUser-Agent: " + agent + "\r\n";
    for (const auto& h : testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, kUser, kCentreA))
      raw += h + "\r\n";
    if (!body.empty() || method != "DELETE")
      raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return raw + "\r\n" + body;
  }

  // Sends the request and resets the connection `delay` later.
  static void SendAndReset(const std::string& raw, std::chrono::microseconds delay) {
    RawConn c(srv->Port(), 30);
    if (!c.Send(raw)) return;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    linger hard{1, 0};
    setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.Close();
  }

  // The audit statuses of the requests sent with these user agents, once
  // the server has ended them all (no new entry for two seconds).
  static std::map<std::string, std::string> AuditedByAgent(const std::string& like) {
    const std::string count = "SELECT count(*)::text FROM audit_logs WHERE user_agent LIKE '" + like + "'";
    std::string last = One(count);
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (int still = 0; still < 20 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      std::string now = One(count);
      still = now == last ? still + 1 : 0;
      last = now;
    }
    std::map<std::string, std::string> out;
    auto bg = platform::Context::Background();
    auto rows = srv->DB()->Pool->Query(
        *bg,
        "SELECT user_agent, string_agg(status_code::text, ',') FROM audit_logs WHERE user_agent LIKE $1 GROUP BY 1",
        like);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows)
      for (const auto& r : *rows) out[std::string(r.Text(0))] = std::string(r.Text(1));
    return out;
  }
};

// One write: its request, and whether what it writes is in the database.
struct Write {
  std::string kind;
  std::string agent;
  std::string raw;
  std::function<bool()> stored;
  std::chrono::microseconds delay{0};
};

struct Tally {
  int writes = 0, stored = 0, audited_2xx = 0, audited_499 = 0, unaudited = 0, other = 0;
};

TEST_F(ClientResetsTest, TheAuditOfAResetWriteSaysWhatWasStored) {
  const std::string centre = kCentreA;
  // 41 delays from 0 to 20 ms, three writes of each kind at each.
  std::vector<std::chrono::microseconds> delays;
  for (int us = 0; us <= 20000; us += 500) delays.emplace_back(us);
  constexpr int kPerDelay = 3;

  std::vector<Write> writes;
  int n = 0;
  auto add = [&](const std::string& kind, std::chrono::microseconds delay, const std::string& method,
                 const std::string& path, const std::string& body, std::function<bool()> stored) {
    const std::string agent = "reset-" + kind + "-" + std::to_string(++n);
    writes.push_back({kind, agent, Request(method, path, agent, body), std::move(stored), delay});
  };
  for (auto delay : delays) {
    for (int k = 0; k < kPerDelay; ++k) {
      const std::string tag = std::to_string(n);
      {
        const std::string key = "put-" + tag;
        add("setting PUT", delay, "PUT", "/api/v1/settings/reset/" + key,
            R"({"category":"reset","key":")" + key + R"(","value":)" + tag + "}", [key, centre] {
              return One("SELECT count(*)::text FROM settings WHERE puskesmas_id = '" + centre +
                         "' AND category = 'reset' AND key = '" + key + "'") == "1";
            });
      }
      {
        const std::string key = "del-" + tag;
        Exec("INSERT INTO settings (id, puskesmas_id, category, key, value) VALUES ($1, $2, 'reset', $3, '1')",
             {platform::Uuid::New().String(), centre, key});
        add("setting DELETE", delay, "DELETE", "/api/v1/settings/reset/" + key, "", [key, centre] {
          return One("SELECT count(*)::text FROM settings WHERE puskesmas_id = '" + centre +
                     "' AND category = 'reset' AND key = '" + key + "'") == "0";
        });
      }
      {
        const std::string code = "RST-" + tag;
        add("tariff POST", delay, "POST", "/api/v1/master/tariffs",
            R"({"code":")" + code + R"(","name":"Tarif Reset )" + tag + R"(","price":1000})", [code, centre] {
              return One("SELECT count(*)::text FROM tariffs WHERE puskesmas_id = '" + centre + "' AND code = '" +
                         code + "'") == "1";
            });
      }
      {
        const std::string id = platform::Uuid::New().String();
        Exec(
            "INSERT INTO file_attachments (id, puskesmas_id, entity_type, entity_id, original_filename,"
            " stored_filename, file_size) VALUES ($1, $2, 'patient', $1, 'a.pdf', $3, 1)",
            {id, centre, "a-" + id + ".pdf"});
        add("file DELETE", delay, "DELETE", "/api/v1/files/" + id, "",
            [id] { return One("SELECT count(*)::text FROM file_attachments WHERE id = '" + id + "'") == "0"; });
      }
      {
        const std::string name = "Pasien Reset " + tag;
        add("patient POST (transaction)", delay, "POST", "/api/v1/patients",
            R"({"full_name":")" + name + R"(","address":"Jl. Putus )" + tag + R"("})", [name, centre] {
              return One("SELECT count(*)::text FROM patients WHERE puskesmas_id = '" + centre + "' AND full_name = '" +
                         name + "'") == "1";
            });
      }
      {
        const std::string id = platform::Uuid::New().String();
        const std::string code = "RSU-" + tag;
        Exec("INSERT INTO tariffs (id, puskesmas_id, code, name, price) VALUES ($1, $2, $3, 'Tarif Lama', 500)",
             {id, centre, code});
        const std::string name = "Tarif Baru " + tag;
        add("tariff PUT (transaction)", delay, "PUT", "/api/v1/master/tariffs/" + id,
            R"({"code":")" + code + R"(","name":")" + name + R"(","price":700,"is_active":true})",
            [id, name] { return One("SELECT name FROM tariffs WHERE id = '" + id + "'") == name; });
      }
    }
  }

  // In a fixed mixed order, eight clients at once, so that the writes meet
  // each other too.
  std::shuffle(writes.begin(), writes.end(), std::mt19937(7));
  std::atomic<size_t> next{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < writes.size();) SendAndReset(writes[i].raw, writes[i].delay);
    });
  for (auto& t : clients) t.join();

  const auto audited = AuditedByAgent("reset-%");
  std::map<std::string, Tally> tallies;
  for (const auto& w : writes) {
    Tally& t = tallies[w.kind];
    const bool stored = w.stored();
    auto it = audited.find(w.agent);
    const std::string status = it == audited.end() ? "" : it->second;
    const bool ok_status = status.size() == 3 && status[0] == '2';
    ++t.writes;
    t.stored += stored;
    if (ok_status) {
      ++t.audited_2xx;
    } else if (status == "499") {
      ++t.audited_499;
    } else if (status.empty()) {
      ++t.unaudited;
    } else {
      ++t.other;
    }
    if (stored) {
      EXPECT_TRUE(ok_status) << w.kind << " " << w.agent << " (reset after " << w.delay.count()
                             << " us) was stored but audited '" << status << "'";
    } else {
      EXPECT_FALSE(ok_status) << w.kind << " " << w.agent << " (reset after " << w.delay.count() << " us) was audited "
                              << status << " but not stored";
      EXPECT_TRUE(status.empty() || status == "499")
          << w.kind << " " << w.agent << " stored nothing and was audited " << status;
    }
  }
  Tally all;
  for (const auto& [kind, t] : tallies) {
    std::printf("%-28s writes %3d  stored %3d  audited 2xx %3d  499 %3d  none %3d  other %d\n", kind.c_str(), t.writes,
                t.stored, t.audited_2xx, t.audited_499, t.unaudited, t.other);
    all.writes += t.writes;
    all.stored += t.stored;
    all.audited_2xx += t.audited_2xx;
    all.audited_499 += t.audited_499;
  }
  std::printf("%-28s writes %3d  stored %3d  audited 2xx %3d  499 %3d\n", "all", all.writes, all.stored,
              all.audited_2xx, all.audited_499);
  // The resets fell both before and after something was stored.
  EXPECT_GT(all.stored, 0);
  EXPECT_GT(all.audited_499, 0);
}

// The deterministic form: another session holds the setting's row, the PUT
// waits for it, the client resets, and the row is let go 5 ms later, so that
// the statement ends while the request is being ended for its client. Each
// run either stored the value and audited 200, or stored nothing and audited
// 499; never stored and 499.
TEST_F(ClientResetsTest, AWriteLetGoJustAfterItsClientResetIsAuditedAsStored) {
  const std::string centre = kCentreA;
  auto bg = platform::Context::Background();
  auto& pool = *srv->DB()->Pool;
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'"
      " AND pid <> $1::int";
  constexpr int kRuns = 40;
  std::map<std::string, int> outcomes;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    const std::string key = "held-" + std::to_string(i);
    Exec("INSERT INTO settings (id, puskesmas_id, category, key, value) VALUES ($1, $2, 'held', $3, '0')",
         {platform::Uuid::New().String(), centre, key});
    auto holder = pool.Begin(*bg);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->Exec(*bg, "SELECT id FROM settings WHERE category = 'held' AND key = $1 FOR UPDATE", key));
    auto holder_pid = holder->QueryRow(*bg, "SELECT pg_backend_pid()");
    ASSERT_TRUE(holder_pid && *holder_pid);
    const std::string pid = std::to_string((**holder_pid).Get<int64_t>(0));

    const std::string agent = "held-" + std::to_string(i);
    {
      RawConn c(srv->Port(), 30);
      ASSERT_TRUE(c.Send(Request("PUT", "/api/v1/settings/held/" + key, agent,
                                 R"({"category":"held","key":")" + key + R"(","value":1})")));
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (Count(waiting, pid) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(Count(waiting, pid), 1);
      linger hard{1, 0};
      setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      c.Close();
    }
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(holder->Rollback(*bg));

    std::string status;
    for (int k = 0; k < 400 && status.empty(); ++k) {
      status = testsupport::DbText(*srv,
                                   "SELECT COALESCE(string_agg(status_code::text, ','), '') FROM audit_logs"
                                   " WHERE user_agent = $1",
                                   {agent});
      if (status.empty()) std::this_thread::sleep_for(50ms);
    }
    const bool stored = One("SELECT value::text FROM settings WHERE category = 'held' AND key = '" + key + "'") == "1";
    if (stored) {
      EXPECT_EQ(status, "200") << "stored";
    } else {
      EXPECT_EQ(status, "499") << "not stored";
    }
    ++outcomes[std::string(stored ? "stored" : "nothing stored") + ", audited " + status];
  }
  std::printf("held row let go 5 ms after the reset, %d runs:", kRuns);
  for (const auto& [outcome, runs] : outcomes) std::printf(" %s: %d;", outcome.c_str(), runs);
  std::printf("\n");
}

// A request that waits on the database (for a row another session holds,
// or for a connection of the full pool) holds no I/O thread meanwhile: the
// liveness probe, answered on the I/O thread that reads it, answers on every
// one of them while the writes wait.
TEST_F(ClientResetsTest, RequestsWaitingOnTheDatabaseHoldNoIoThread) {
  auto bg = platform::Context::Background();
  auto& pool = *srv->DB()->Pool;
  Exec("INSERT INTO settings (id, puskesmas_id, category, key, value) VALUES ($1, $2, 'held', 'shared', '0')",
       {platform::Uuid::New().String(), kCentreA});
  auto holder = pool.Begin(*bg);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(*bg, "SELECT id FROM settings WHERE category = 'held' AND key = 'shared' FOR UPDATE"));
  // More writes than the pool has connections: some wait for the row, the
  // rest for a connection.
  constexpr int kWrites = 30;
  std::vector<std::unique_ptr<RawConn>> writes;
  for (int i = 0; i < kWrites; ++i) {
    writes.push_back(std::make_unique<RawConn>(srv->Port(), 30));
    ASSERT_TRUE(
        writes.back()->Send(Request("PUT", "/api/v1/settings/held/shared", "waits-" + std::to_string(i),
                                    R"({"category":"held","key":"shared","value":)" + std::to_string(i) + "}")));
  }
  // Asked on the holder's own connection: the pool has none to spare.
  auto waiting = [&] {
    auto row = holder->QueryRow(
        *bg, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
    return row && *row ? (**row).Get<int64_t>(0) : -1;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_GT(waiting(), 0);

  // New connections go to the I/O threads in turn: twice as many as there
  // are threads reach each of them.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < 2 * threads; ++i) {
    SCOPED_TRACE(i);
    RawConn probe(srv->Port(), 5);
    ASSERT_TRUE(probe.Send("GET /health/live HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(probe.Read().status, 200);
  }
  for (const auto& w : writes) EXPECT_FALSE(w->Readable(0));

  ASSERT_TRUE(holder->Rollback(*bg));
  for (const auto& w : writes) EXPECT_EQ(w->Read().status, 200);
}

}  // namespace
