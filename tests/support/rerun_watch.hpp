#pragma once
// The check of the run with every transaction run twice (DB_TEST_FORCE_RERUN=1,
// see platform/db/db.cpp; scripts/test runs the area suites so): a request
// that answered 2xx must have left no "Failed to" line of a failed run in
// the log, since what a rerun completed did not fail. Such a line is one
// whose error a conflict caused (SQLSTATE 40001 or 40P01, the forced one
// included, 25P02 of a statement after it, a COMMIT that rolled back); a
// request that answers 2xx and logs a failure of another cause (a row of an
// import that could not be stored) is not this check's business. The
// in-process server's lines are told apart by the thread that wrote them: a
// request is served on one thread, and its access line ("HTTP Request", with
// the status it was logged with) is that thread's last line for it. A 2xx
// access line after such a line of its thread fails the running test.
#include <string_view>

namespace testsupport {

// Starts the check when DB_TEST_FORCE_RERUN=1 (once per process; the test
// server calls it as it starts). Without the switch it does nothing.
void WatchForcedReruns();
// What the check does with one line written on the calling thread.
void CheckLineUnderForcedReruns(std::string_view line);

}  // namespace testsupport
