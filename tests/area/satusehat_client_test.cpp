// The platform client's token lifetime and its renewal, with the exchange
// and the clock taken over by the test (no network, no waiting).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "area/satusehat/client.hpp"

namespace {

using area::satusehat::Client;
using area::satusehat::OutboundRequest;
using area::satusehat::OutboundResponse;

struct Platform {
  std::vector<OutboundRequest> seen;
  std::string token_body = R"({"access_token":"T","expires_in":3600})";
  int fhir_status = 200;

  area::satusehat::Transport Transport() {
    return [this](const platform::Context&, const OutboundRequest& r) -> platform::Expected<OutboundResponse> {
      seen.push_back(r);
      if (r.url.find("/oauth2/") != std::string::npos) return OutboundResponse{200, "200 OK", token_body};
      return OutboundResponse{fhir_status, std::to_string(fhir_status), R"({"ok":1})"};
    };
  }
  size_t Tokens() const {
    size_t n = 0;
    for (const auto& r : seen) n += r.url.find("/oauth2/") != std::string::npos;
    return n;
  }
};

TEST(SatuSehatClientToken, RenewsFiveMinutesBeforeExpiry) {
  Platform p;
  Client::Clock::time_point now{};
  Client c({"id", "secret", "https://platform.example", ""}, p.Transport(), [&] { return now; });
  auto ctx = platform::Context::Background();
  using std::chrono::seconds;
  struct Step {
    seconds at;
    size_t tokens;
  };
  // Obtained at 0 with a lifetime of 3600 s: valid strictly before 3300 s.
  for (const Step& s : std::vector<Step>{{seconds(0), 1},
                                         {seconds(1), 1},
                                         {seconds(3299), 1},
                                         {seconds(3300), 2},
                                         {seconds(3301), 2},
                                         {seconds(6599), 2},
                                         {seconds(6600), 3}}) {
    SCOPED_TRACE(s.at.count());
    now = Client::Clock::time_point(s.at);
    ASSERT_TRUE(c.Get(*ctx, "Patient/x"));
    EXPECT_EQ(p.Tokens(), s.tokens);
  }
  EXPECT_EQ(p.seen.back().url, "https://platform.example/fhir-r4/v1/Patient/x");
}

TEST(SatuSehatClientToken, ShortLifetimesRenewEveryCallAndFhirFailuresKeepTheToken) {
  Platform p;
  p.token_body = R"({"access_token":"T","expires_in":300})";
  Client c({"id", "secret", "https://platform.example", ""}, p.Transport(), [] { return Client::Clock::time_point{}; });
  auto ctx = platform::Context::Background();
  ASSERT_TRUE(c.Get(*ctx, "A"));
  ASSERT_TRUE(c.Get(*ctx, "B"));
  EXPECT_EQ(p.Tokens(), 2u);  // a token within the margin is used once, then due

  p.token_body = R"({"access_token":"T2","expires_in":3600})";
  p.fhir_status = 401;
  auto failed = c.Get(*ctx, "C");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), R"(API error 401: {"ok":1})");
  EXPECT_FALSE(c.Get(*ctx, "D"));
  EXPECT_EQ(p.Tokens(), 3u);  // the 401 answers did not renew the token
  EXPECT_EQ(p.seen.back().headers.front().second, "Bearer T2");
}

// Whatever lifetime the answer gives, the token is held at most a day (and
// nothing overflows the clock): renewal starts five minutes before.
TEST(SatuSehatClientToken, LifetimesAreHeldToADay) {
  using std::chrono::seconds;
  constexpr int64_t kDay = 86400;
  for (const char* lifetime : {"9223372036854775807", "86401", "86400"}) {
    SCOPED_TRACE(lifetime);
    Platform p;
    p.token_body = std::string(R"({"access_token":"T","expires_in":)") + lifetime + "}";
    Client::Clock::time_point now{};
    Client c({"id", "secret", "https://platform.example", ""}, p.Transport(), [&] { return now; });
    auto ctx = platform::Context::Background();
    for (int64_t at : {int64_t{0}, kDay - 301, kDay - 300, kDay - 299}) {
      SCOPED_TRACE(at);
      now = Client::Clock::time_point(seconds(at));
      ASSERT_TRUE(c.Get(*ctx, "Patient/x"));
    }
    EXPECT_EQ(p.Tokens(), 2u);  // at 0, and again at a day less five minutes
  }
}

TEST(SatuSehatClientToken, AnEndedRequestSendsNothing) {
  Platform p;
  Client c({"id", "secret", "https://platform.example", ""}, area::satusehat::CurlExchange);
  auto ctx = platform::Context::Background();
  ctx->Cancel();
  auto res = c.Get(*ctx, "Patient/x");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("context canceled"), std::string::npos) << res.error().Text();

  // Plain http to a host that is not loopback is refused before connecting.
  Client plain({"id", "secret", "http://platform.example", ""}, area::satusehat::CurlExchange);
  auto refused = plain.Get(*platform::Context::Background(), "Patient/x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("not loopback"), std::string::npos) << refused.error().Text();
}

}  // namespace
