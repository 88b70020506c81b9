// The request context once a write committed: cancels are noted, not
// applied, also one that came while the committing statement ran.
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
    bool request;       // SettleOnCommit
    bool client_first;  // the client left (CancelByClient) before the commit was known
    bool settled;       // what the commit makes of it
  };
  const Case cases[] = {
      {"request context", true, false, true},
      {"other context", false, false, false},
      // The statement committed while the client was leaving: what it
      // stored is what the request reports, not a request its client closed.
      {"client left while the commit ran", true, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Context ctx;
    if (tc.request) ctx.SettleOnCommit();
    int fired = 0;
    ctx.OnCancel([&] { ++fired; });
    if (tc.client_first) {
      ctx.CancelByClient();
      EXPECT_TRUE(ctx.ClosedByClient());
      EXPECT_TRUE(ctx.Done());
    }
    ctx.MarkCommitted();
    EXPECT_EQ(ctx.Settled(), tc.settled);
    EXPECT_FALSE(ctx.ClosedByClient());
    ctx.Cancel();
    ctx.CancelByClient();
    EXPECT_EQ(ctx.Done(), !tc.settled);
    EXPECT_EQ(ctx.Err(), tc.settled ? "" : "context canceled");
    EXPECT_FALSE(ctx.ClosedByClient());
    EXPECT_EQ(ctx.Abandoned(), tc.settled);
    // A cancel runs the hooks once, the one before the commit included.
    EXPECT_EQ(fired, tc.settled && !tc.client_first ? 0 : 1);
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

  // A commit known only once the time limit had passed settles the context
  // too: what it stored is answered, within kAfterCommit.
  Context late;
  late.SettleOnCommit();
  late.SetDeadline(Context::Clock::now() - 1ms);
  EXPECT_TRUE(late.Done());
  late.MarkCommitted();
  EXPECT_TRUE(late.Settled());
  EXPECT_FALSE(late.Done());
  ASSERT_TRUE(late.Deadline());
  EXPECT_GE(*late.Deadline(), Context::Clock::now() + Context::kAfterCommit - 1s);
}

}  // namespace
