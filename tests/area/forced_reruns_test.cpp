// The check of the run with every transaction run twice
// (support/rerun_watch.hpp): which lines of the in-process server fail the
// running test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/rerun_watch.hpp"

using testsupport::CheckLineUnderForcedReruns;

namespace {

constexpr const char* kConflictLine =
    R"j({"level":"warn","error":"failed to get visit: ERROR: serialization failure forced for tests)j"
    R"j( (DB_TEST_FORCE_RERUN) (SQLSTATE 40001)","caller":"area/x.cpp:1","message":"Failed to get visit"})j";
constexpr const char* kAbortedLine =
    R"j({"level":"error","error":"ERROR: current transaction is aborted, commands ignored until end of)j"
    R"j( transaction block (SQLSTATE 25P02)","message":"Failed to save item"})j";
constexpr const char* kOtherCauseLine =
    R"j({"level":"error","error":"failed to create patient: ERROR: index row size 3304 exceeds btree)j"
    R"j( version 4 maximum 2704 (SQLSTATE 54000)","message":"Failed to create patient"})j";
constexpr const char* kAnswered200 = R"j({"level":"info","method":"POST","status":200,"message":"HTTP Request"})j";
constexpr const char* kAnswered500 = R"j({"level":"error","method":"POST","status":500,"message":"HTTP Request"})j";

TEST(ForcedRerunWatch, AFailedRunsLineFailsTheTestOfARequestThatSucceeded) {
  // A request whose rerun succeeded after its first run logged failures.
  EXPECT_NONFATAL_FAILURE(
      {
        CheckLineUnderForcedReruns(kConflictLine);
        CheckLineUnderForcedReruns(kAbortedLine);
        CheckLineUnderForcedReruns(kAnswered200);
      },
      "a request answered 200 under DB_TEST_FORCE_RERUN=1 but logged a failure");
  // The access line ended that request: the next one starts clean.
  CheckLineUnderForcedReruns(kAnswered200);

  // A request that failed may log its failure; so may one that answered
  // 2xx for a failure of another cause; lines of other threads belong to
  // their own requests; lines of readable mode are not read.
  CheckLineUnderForcedReruns(kConflictLine);
  CheckLineUnderForcedReruns(kAnswered500);
  CheckLineUnderForcedReruns(kAnswered200);
  CheckLineUnderForcedReruns(kOtherCauseLine);
  CheckLineUnderForcedReruns(kAnswered200);
  std::thread other([] { CheckLineUnderForcedReruns(kConflictLine); });
  other.join();
  CheckLineUnderForcedReruns(kAnswered200);
  CheckLineUnderForcedReruns("12:00:00 WRN Failed to get visit error=... (SQLSTATE 40001)");
  CheckLineUnderForcedReruns(kAnswered200);
}

}  // namespace
