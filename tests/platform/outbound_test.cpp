/*
 * Starts calls at a fake HTTP server on the loopback address and checks both sides: what the call
 * returns, and what the server recorded. The first test covers a full exchange, the second which
 * URLs and hosts are accepted, and the third how a context stops a call before it starts or while
 * it waits. Where the server's record matters, a test waits on that record, so the order of events
 * doesn't rest on timing alone.
 */
#include "platform/outbound.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/loopback.hpp"
#include "support/fake_http.hpp"

namespace {

using namespace std::chrono_literals;
using platform::outbound::Call;
using platform::outbound::Request;

TEST(Outbound, CallsALoopbackPeerWithTheGivenHeaders) {
  testsupport::FakeHttpServer fake([](const testsupport::FakeRequest& r) {
    return testsupport::FakeReply{201, "text/plain", r.method + " " + r.target + " " + r.body, {}};
  });
  Request req;
  req.method = "POST";
  // The escaped slash and the query must arrive as written. The fake echoes its target, so a call
  // that decoded %2F would give /a/b/c and fail the body check.
  req.url = fake.BaseURL() + "/a/b%2Fc?x=1";
  req.headers = {{"X-Cons-Id", "42"}, {"User_key", "k"}};
  req.body = "hello";
  auto res = Call(*platform::Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "POST /a/b%2Fc?x=1 hello");
  auto seen = fake.Requests().at(0);
  EXPECT_EQ(seen.Exact("X-Cons-Id"), std::vector<std::string>{"42"});
  EXPECT_EQ(seen.Exact("User_key"), std::vector<std::string>{"k"});
}

TEST(Outbound, RefusesPlainHttpBeyondLoopbackAndOtherSchemes) {
  for (const char* url : {"http://example.com/x", "http://10.0.0.1/x", "ftp://127.0.0.1/x", "file:///etc/passwd",
                          "not a url", "gopher://localhost/"}) {
    Request req;
    req.url = url;
    EXPECT_FALSE(Call(*platform::Context::Background(), req)) << url;
  }
  for (const char* host : {"127.0.0.1", "127.9.9.9", "localhost", "LOCALHOST", "[::1]", "::1"})
    EXPECT_TRUE(platform::IsLoopbackHost(host)) << host;
  for (const char* host : {"128.0.0.1", "example.com", "::2", "localhost.example.com"})
    EXPECT_FALSE(platform::IsLoopbackHost(host)) << host;
}

TEST(Outbound, EndsWhenTheRequestContextEnds) {
  testsupport::FakeHttpServer fake([](const testsupport::FakeRequest&) {
    // The 30 s delay outlasts the 20 s waits below, so a connection seen closing there was ended
    // by the caller and not by a finished reply.
    return testsupport::FakeReply{200, "text/plain", "late", 30s};
  });
  // Cancelled (the client went away).
  {
    auto ctx = platform::Context::Background();
    // Cancels only after the server has recorded the request, so the cancel hits a call in flight
    // and not one that hasn't been sent.
    std::thread canceller([&] {
      while (fake.Requests().empty()) std::this_thread::sleep_for(10ms);
      ctx->Cancel();
    });
    Request req;
    req.url = fake.BaseURL() + "/slow";
    auto res = Call(*ctx, req);
    canceller.join();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "context canceled");
    EXPECT_TRUE(fake.WaitPeerClosed(1, 20s));
  }
  // Its deadline passed: the limit is the time the request has left.
  {
    auto ctx = platform::Context::Background();
    ctx->SetDeadline(platform::Context::Clock::now() + 300ms);
    Request req;
    req.url = fake.BaseURL() + "/slow";
    auto res = Call(*ctx, req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "context deadline exceeded");
    // The count runs over the life of the fake: the cancelled call closed the first connection,
    // this one closes the second.
    EXPECT_TRUE(fake.WaitPeerClosed(2, 20s));
  }
  // Already done: nothing is sent.
  {
    auto ctx = platform::Context::Background();
    ctx->Cancel();
    // Drops the two requests recorded above, without which the emptiness check below couldn't
    // hold.
    fake.ClearRequests();
    Request req;
    req.url = fake.BaseURL() + "/slow";
    EXPECT_FALSE(Call(*ctx, req));
    // Gives a request sent by mistake time to reach the server before the record is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fake.Requests().empty());
  }
}

TEST(Outbound, UnreachablePeerIsAnError) {
  int port;
  {
    // Takes a port that was just in use and frees it at the end of the block, so the call finds
    // nobody listening there.
    testsupport::FakeHttpServer gone;
    port = gone.Port();
  }
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  EXPECT_FALSE(Call(*platform::Context::Background(), req));
}

}  // namespace
