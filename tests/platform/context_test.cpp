// The request context once a write committed: cancels are noted, not
// applied.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/context.hpp"

using platform::Context;
using namespace std::chrono_literals;

namespace {

TEST(Context, ACommitSettlesARequestsContext) {
  struct Case {
    const char* name;
    bool request;          // SettleOnCommit
    bool cancelled_first;  // cancelled before the commit
    bool settled;          // what the commit makes of it
  };
  const Case cases[] = {
      {"request context", true, false, true},
      {"other context", false, false, false},
      {"cancelled before the commit", true, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Context ctx;
    if (tc.request) ctx.SettleOnCommit();
    int fired = 0;
    ctx.OnCancel([&] { ++fired; });
    if (tc.cancelled_first) ctx.Cancel();
    ctx.MarkCommitted();
    EXPECT_EQ(ctx.Settled(), tc.settled);
    ctx.Cancel();
    EXPECT_EQ(ctx.Done(), !tc.settled);
    EXPECT_EQ(ctx.Abandoned(), tc.settled);
    EXPECT_EQ(fired, tc.settled ? 0 : 1);
    // Work that stops with its request sees it over either way.
    EXPECT_TRUE(ctx.Over());
  }
}

TEST(Context, TheTimeLimitLastsPastACommit) {
  Context ctx;
  ctx.SettleOnCommit();
  const auto deadline = Context::Clock::now() + 20ms;
  ctx.SetDeadline(deadline);
  ctx.MarkCommitted();
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GE(*ctx.Deadline(), deadline + Context::kAfterCommit - 1s);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Err(), "");

  // Past its time limit a context is not settled.
  Context late;
  late.SettleOnCommit();
  late.SetDeadline(Context::Clock::now() - 1ms);
  late.MarkCommitted();
  EXPECT_FALSE(late.Settled());
  EXPECT_TRUE(late.Done());
}

}  // namespace
