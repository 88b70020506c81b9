#include "area/satusehat/http_call.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/http/http.hpp"

namespace area::satusehat {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Ends the transfer once the caller's context has ended.
int Progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const platform::Context*>(ctx)->Done() ? 1 : 0;
}

bool Loopback(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Only https, or http to a loopback host.
platform::Expected<void> CheckURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return platform::Fail("invalid URL");
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "", h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return {};
  if (s == "http" && Loopback(h)) return {};
  return platform::Fail("unsupported scheme or plain http to a host that is not loopback");
}

}  // namespace

platform::Expected<OutboundResponse> CurlExchange(const platform::Context& ctx, const OutboundRequest& req) {
  GlobalInit();
  const std::string what = req.method + " " + req.url;
  if (auto ok = CheckURL(req.url); !ok) return platform::Fail(ok.error().Wrap(what));
  if (ctx.Done()) return platform::Fail(what + ": " + ctx.Err());

  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(kCallLimit));
  if (auto left = ctx.Remaining()) {
    limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
    if (limit.count() < 1) return platform::Fail(what + ": context deadline exceeded");
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return platform::Fail(what + ": cannot start a transfer");
  CURL* c = h.get();
  OutboundResponse res;
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // the path as composed: no dot segments taken out
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<platform::Context*>(&ctx));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
  if (!req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  struct curl_slist* headers = nullptr;
  // No "Expect: 100-continue" pause, and no Accept header the caller did not set.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  for (const auto& [name, value] : req.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    if (ctx.Done()) return platform::Fail(what + ": " + ctx.Err());
    return platform::Fail(what + ": " + curl_easy_strerror(rc));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  res.status = static_cast<int>(code);
  res.status_line = std::to_string(code);
  std::string_view reason = platform::http::StatusText(res.status);
  if (!reason.empty()) res.status_line += " " + std::string(reason);
  return res;
}

}  // namespace area::satusehat
