// The two open referral webhooks: every call is kept in the receive log with
// its headers, source, raw body and (for a JSON object) the parsed body, and
// acknowledged with 202. Nothing else happens to it.
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "area/webhook/repository.hpp"
#include "frame/config/config.hpp"
#include "frame/kit/area.hpp"
#include "frame/middleware/client_ip.hpp"
#include "frame/response/response.hpp"
#include "platform/internal.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/writer.hpp"

namespace area::webhook {

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Header names the log never keeps: credentials and session cookies.
bool Secret(std::string_view name) {
  for (std::string_view s : {"Authorization", "Cookie", "Proxy-Authorization", "Set-Cookie", "X-Api-Key"})
    if (platform::http::IEquals(name, s)) return true;
  return false;
}

// The canonical form of a header name: each word capitalised ("content-type"
// is "Content-Type"), so that one header sent in two spellings is one name.
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The headers as one JSON object, names in byte order, each with its first value.
std::string HeadersJSON(const Request& r) {
  std::map<std::string, std::string> first;
  for (const auto& [name, value] : r.headers.All()) {
    if (Secret(name) || platform::http::IEquals(name, "Host")) continue;
    first.emplace(Canonical(name), value);
  }
  std::string out;
  platform::json::Writer w(out);
  w.BeginObject();
  for (const auto& [name, value] : first) {
    w.Key(name);
    w.String(value);
  }
  w.EndObject();
  return out;
}

// The sender: the whole X-Forwarded-For value (its first field, invalid
// UTF-8 replaced) when the peer is a trusted proxy that sent one, otherwise
// the peer's own address and port.
std::string Source(const Request& r, const middleware::TrustedProxies& trusted) {
  std::string forwarded = r.HeaderText("X-Forwarded-For");
  if (!forwarded.empty()) {
    auto peer = middleware::IPAddr::Parse(middleware::HostOfRemoteAddr(r.remote_addr));
    if (peer && trusted.Contains(*peer)) return forwarded;
  }
  return r.remote_addr;
}

// The body re-encoded in sorted form when it is one JSON object (or the
// literal null); empty (NULL) for anything else.
std::string Parsed(const std::string& body) {
  auto doc = platform::json::ParseDocument(body);
  if (!doc) return {};
  const auto kind = doc->Kind(0);
  if (kind != platform::json::NodeKind::kObject && kind != platform::json::NodeKind::kNull) return {};
  std::string out;
  if (!platform::json::AppendSorted(out, body)) return {};
  return out;
}

class Handler {
 public:
  Handler(std::shared_ptr<WebhookReceiveLogRepository> repo, middleware::TrustedProxies trusted)
      : repo_(std::move(repo)), trusted_(std::move(trusted)) {}

  void Receive(ResponseWriter& w, Request& r, const char* type) const {
    WebhookReceiveLog log;
    log.webhook_type = type;
    log.headers_received.text = HeadersJSON(r);
    log.source_url = Source(r, trusted_);
    log.http_method = r.method;
    log.raw_payload = r.Body();
    log.parsed_data.text = Parsed(r.Body());
    if (auto res = repo_->Create(r.Ctx(), log); !res) {
      // 500 with the message alone, no error list.
      return response::HandleError(w, platform::Logged(platform::NewBareError(500, "Failed to log webhook"),
                                                       res.error(), "Failed to log webhook", {{"webhook_type", type}})
                                          .error());
    }
    response::JSON(w, 202, WebhookAck{log.id.String(), "Webhook received", false, true});
  }

 private:
  std::shared_ptr<WebhookReceiveLogRepository> repo_;
  middleware::TrustedProxies trusted_;
};

}  // namespace

void Register(kit::Area& a) {
  auto h = std::make_shared<Handler>(std::make_shared<WebhookReceiveLogRepository>(a.handles.pool),
                                     middleware::TrustedProxies(a.handles.config.Server.TrustedProxies));
  auto g = a.Open("/webhooks");
  g.Raw("POST", "/referral-in", [h](ResponseWriter& w, Request& r) { h->Receive(w, r, kTypeReferralIn); });
  g.Raw("POST", "/referral-out", [h](ResponseWriter& w, Request& r) { h->Receive(w, r, kTypeReferralOut); });
}

}  // namespace area::webhook
