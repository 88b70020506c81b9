#include "area/satusehat/client.hpp"

#include <algorithm>
#include <utility>

#include "platform/describe.hpp"
#include "platform/json/decode.hpp"
#include "platform/percent.hpp"

namespace area::satusehat {

namespace {

// Renewal starts this long before the token expires.
constexpr std::chrono::seconds kRenewBefore{300};
// The lifetime a token answer may give, whatever number it holds: added to a
// time point, a larger one would overflow it.
constexpr int64_t kShortestLifetime = 1;
constexpr int64_t kLongestLifetime = 24 * 60 * 60;

struct TokenResponse {
  std::string access_token;
  std::string token_type;  // decoded, not used
  int64_t expires_in = 0;
};
BOOST_DESCRIBE_STRUCT(TokenResponse, (), (access_token, token_type, expires_in))

bool ContextEnded(const platform::Context& ctx) { return ctx.Done(); }

}  // namespace

Client::Client(Config cfg, Transport transport, std::function<Clock::time_point()> now)
    : cfg_(std::move(cfg)), transport_(std::move(transport)), now_(std::move(now)) {}

bool Client::validLocked() const { return !token_.empty() && now_() < token_exp_ - kRenewBefore; }

platform::Expected<std::pair<std::string, int64_t>> Client::requestToken(const platform::Context& ctx) {
  OutboundRequest req;
  req.method = "POST";
  req.url = cfg_.BaseURL + "/oauth2/v1/accesstoken?grant_type=client_credentials";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "client_id=" + platform::PercentEncodeQuery(cfg_.ClientID) +
             "&client_secret=" + platform::PercentEncodeQuery(cfg_.ClientSecret);
  auto res = transport_(ctx, req);
  if (!res) return platform::Fail(res.error());
  if (res->status != 200)
    return platform::Fail(platform::Cat("token request failed: ", res->status_line, " - ", res->body));
  TokenResponse tok;
  if (auto ok = platform::json::DecodeInto(tok, res->body); !ok) return platform::Fail(ok.error());
  // A token that is empty or already expired is no token: nothing is ever
  // sent with an empty bearer.
  if (tok.access_token.empty()) return platform::Fail("token request failed: empty access token");
  if (tok.expires_in <= 0) return platform::Fail("token request failed: no lifetime");
  return std::make_pair(std::move(tok.access_token), std::clamp(tok.expires_in, kShortestLifetime, kLongestLifetime));
}

platform::Expected<std::string> Client::getToken(const platform::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (validLocked()) return token_;
    if (!renewing_) {
      renewing_ = true;
      lock.unlock();
      auto got = requestToken(ctx);
      const Clock::time_point received = now_();
      lock.lock();
      renewing_ = false;
      ++renewals_;
      if (got) {
        token_ = got->first;
        token_exp_ = received + std::chrono::seconds(got->second);
        failure_.reset();
      } else if (!ContextEnded(ctx)) {
        failure_ = got.error();
        failure_of_ = renewals_;
      }
      cv_.notify_all();
      if (!got) return platform::Fail(got.error());
      // The token just obtained is sent, even when its lifetime is within
      // the renewal margin.
      return got->first;
    }
    // Wait for the renewal under way, no longer than this request lives.
    const uint64_t waiting_for = renewals_;
    // Contexts are never constant objects, only passed by constant reference.
    auto& live = const_cast<platform::Context&>(ctx);
    const uint64_t hook = live.OnCancel([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    if (hook == 0) return platform::Fail(ctx.Err());
    auto ended = [&] { return renewals_ != waiting_for || ctx.Done(); };
    if (auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, *deadline, ended);
    } else {
      cv_.wait(lock, ended);
    }
    live.RemoveHook(hook);
    if (renewals_ == waiting_for) return platform::Fail(ctx.Err().empty() ? "context deadline exceeded" : ctx.Err());
    if (failure_ && failure_of_ == renewals_) return platform::Fail(*failure_);
    // Renewed (the loop's first test takes it), or the renewing caller's own
    // request ended: this one tries.
  }
}

platform::Expected<std::string> Client::Get(const platform::Context& ctx, const std::string& path) {
  return Do(ctx, "GET", path, "");
}

platform::Expected<std::string> Client::Post(const platform::Context& ctx, const std::string& path,
                                             const std::string& body) {
  return Do(ctx, "POST", path, body);
}

platform::Expected<std::string> Client::Do(const platform::Context& ctx, const std::string& method,
                                           const std::string& path, const std::string& body) {
  auto token = getToken(ctx);
  if (!token) return platform::Fail(token.error());
  OutboundRequest req;
  req.method = method;
  req.url = cfg_.BaseURL + "/fhir-r4/v1/" + path;
  req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  req.body = body;
  auto res = transport_(ctx, req);
  if (!res) return platform::Fail(res.error());
  if (res->status >= 400) return platform::Fail(platform::Cat("API error ", res->status, ": ", res->body));
  // A redirect (never followed) or an empty body is no resource.
  if (res->status < 200 || res->status > 299 || res->body.empty())
    return platform::Fail(platform::NewAppError(std::string(kUnusableAnswer), "SatuSehat service error", 502,
                                                platform::Error(std::to_string(res->status))));
  return std::move(res->body);
}

}  // namespace area::satusehat
