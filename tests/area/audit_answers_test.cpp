// The audit entry of a request that its time limit answered (504) while its
// write was still waiting on the database: stored after the 504, it is
// audited with its handler's status and the log says it was stored after its
// answer; not stored, it is audited 504 (the status its client got), not the
// 500 its handler wrote once its statement was stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/log/log.hpp"
#include "support/log_lines.hpp"
#include "support/suites.hpp"
#include "support/tokens.hpp"

using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kVisitRows =
    "SELECT COUNT(*)::text FROM audit_logs WHERE method = 'POST' AND path = '/api/v1/visits'";

class AnsweredByTheTimeLimitTest : public testsupport::ClinicalTest {
 protected:
  static void SetUpTestSuite() {
    StartServer([](config::Config& c) { c.Server.WriteTimeout = 1s; });
  }
  static std::vector<std::string> Auth() {
    return testsupport::StaffHeaders(
        srv->Config(), std::vector<std::string>{"patients:read", "patients:write", "visits:write"}, kUser, kCentreA);
  }
  static std::string Body(const std::string& patient) {
    return R"({"patient_id":")" + patient + R"(","poli_id":")" + kUmum + R"("})";
  }
  // The status of the latest entry of the visit registrations, once there
  // are more than `before` (the trail is written behind the answer).
  static std::string AuditedAfter(const std::string& before) {
    const std::string want = std::to_string(std::stoll(before) + 1);
    for (int i = 0; i < 400 && One(kVisitRows) != want; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(One(kVisitRows), want);
    return One(
        "SELECT status_code::text FROM audit_logs WHERE method = 'POST' AND path = '/api/v1/visits' "
        "ORDER BY created_at DESC LIMIT 1");
  }
  // The captured lines, once the request's access line is among them (it is
  // written as the handler ends, after its answer).
  static std::vector<boost::json::object> LinesOnceLogged(const std::string& sink, size_t want) {
    for (int i = 0; i < 400; ++i) {
      size_t n = 0;
      for (const auto& l : testsupport::Lines(sink))
        if (l.at("message") == "HTTP Request" && l.at("path") == "/api/v1/visits") ++n;
      if (n >= want) break;
      std::this_thread::sleep_for(25ms);
    }
    return testsupport::Lines(sink);
  }
};

// The registration's insert waits, inside a trigger that outlasts a cancel
// (it counts each one it swallowed), for an advisory lock this test holds;
// the time limit answers 504 and cancels it; once a cancel was swallowed the
// lock is let go, and the insert commits. The server sends its cancel again
// until the statement ends, so that a later cancel may still stop it in the
// moment between the lock and the statement's end: then nothing is stored
// and the entry says 504. Either way the store and the entry agree; the
// scenario runs until a write was stored after its 504 (the usual outcome).
TEST_F(AnsweredByTheTimeLimitTest, AWriteStoredAfterThe504IsAuditedAsStored) {
  Exec("CREATE SEQUENCE IF NOT EXISTS test_visit_cancels");
  Exec(R"(CREATE OR REPLACE FUNCTION test_visit_waits() RETURNS trigger AS $$
          BEGIN
            LOOP
              BEGIN
                PERFORM pg_advisory_xact_lock_shared(730063);
                EXIT;
              EXCEPTION WHEN query_canceled THEN
                -- the cancel is spent (and counted); wait on
                PERFORM nextval('test_visit_cancels');
              END;
            END LOOP;
            RETURN NULL;
          END $$ LANGUAGE plpgsql)");
  struct Drop {
    ~Drop() { Exec("DROP TRIGGER IF EXISTS test_visit_waits ON visits"); }
  } drop;
  auto cancels = [] {
    return std::stoll(One("SELECT CASE WHEN is_called THEN last_value ELSE 0 END::text FROM test_visit_cancels"));
  };

  bool stored_once = false;
  for (int attempt = 0; attempt < 5 && !stored_once; ++attempt) {
    const std::string patient = RegisterPatient(Auth(), "Rina Sesudah", "Jl. Kenanga " + std::to_string(7 + attempt));
    ASSERT_FALSE(patient.empty());
    Exec("DROP TRIGGER IF EXISTS test_visit_waits ON visits");
    Exec("CREATE TRIGGER test_visit_waits AFTER INSERT ON visits FOR EACH ROW WHEN (NEW.patient_id = '" + patient +
         "'::uuid) EXECUTE FUNCTION test_visit_waits()");
    auto bg = platform::Context::Background();
    auto holder = srv->DB()->Pool->Acquire(*bg);
    ASSERT_TRUE(holder) << holder.error().Text();
    ASSERT_TRUE(holder->Exec(*bg, "SELECT pg_advisory_lock(730063)"));
    const std::string before = One(kVisitRows);
    const int64_t cancels_before = cancels();
    std::string sink;
    platform::log::CaptureForTesting(&sink);
    auto res = srv->Post("/api/v1/visits", Body(patient), Auth());
    EXPECT_EQ(res.status, 504) << res.body;
    for (int i = 0; i < 400 && cancels() == cancels_before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(cancels(), cancels_before) << "the statement was never cancelled";
    ASSERT_TRUE(holder->Exec(*bg, "SELECT pg_advisory_unlock(730063)"));
    holder->Release();

    const std::string audited = AuditedAfter(before);
    const int64_t stored = Count("SELECT COUNT(*) FROM visits WHERE patient_id = $1", patient);
    const auto lines = LinesOnceLogged(sink, 1);
    platform::log::CaptureForTesting(nullptr);
    EXPECT_EQ(audited, stored == 1 ? "201" : "504") << "stored " << stored;
    bool access = false, stored_after = false;
    for (const auto& l : lines) {
      if (l.at("message") == "HTTP Request" && l.at("path") == "/api/v1/visits") {
        access = true;
        EXPECT_EQ(l.at("status").as_int64(), 504);  // what its client got
      }
      if (l.at("message") == "Request stored after its client was answered") {
        stored_after = true;
        EXPECT_EQ(l.at("status").as_int64(), 504);
        EXPECT_EQ(l.at("path"), "/api/v1/visits");
      }
    }
    EXPECT_TRUE(access) << sink;
    EXPECT_EQ(stored_after, stored == 1) << sink;
    stored_once = stored == 1;
  }
  EXPECT_TRUE(stored_once) << "no write was stored after its 504 in 5 tries";
}

// The registration waits on its patient, whose row this test holds; the
// time limit answers 504 and its statement is stopped: nothing is stored,
// and the entry says 504, as its log line does.
TEST_F(AnsweredByTheTimeLimitTest, AWriteThatDoesNotCommitAfterThe504IsAudited504) {
  const std::string patient = RegisterPatient(Auth(), "Rina Tidak Jadi", "Jl. Kenanga 8");
  ASSERT_FALSE(patient.empty());
  auto bg = platform::Context::Background();
  auto holder = srv->DB()->Pool->Begin(*bg);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(*bg, "SELECT id FROM patients WHERE id = $1::uuid FOR UPDATE", patient));
  const std::string before = One(kVisitRows);
  std::string sink;
  platform::log::CaptureForTesting(&sink);
  auto res = srv->Post("/api/v1/visits", Body(patient), Auth());
  EXPECT_EQ(res.status, 504) << res.body;
  // Let go within the time a cancelled statement is waited for.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(holder->Rollback(*bg));

  EXPECT_EQ(AuditedAfter(before), "504");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM visits WHERE patient_id = $1", patient), 0);
  const auto lines = LinesOnceLogged(sink, 1);
  platform::log::CaptureForTesting(nullptr);
  bool access = false;
  for (const auto& l : lines) {
    EXPECT_NE(l.at("message"), "Request stored after its client was answered");
    if (l.at("message") == "HTTP Request" && l.at("path") == "/api/v1/visits") {
      access = true;
      EXPECT_EQ(l.at("status").as_int64(), 504);
    }
  }
  EXPECT_TRUE(access) << sink;
}

}  // namespace
