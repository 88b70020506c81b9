// Read-only proxy of the national insurer's primary-care service under
// /bpjs/pcare (code bpjs:read). A success is the insurer's JSON re-encoded,
// not the envelope; refusals and failures use the envelope.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "area/bpjs/client.hpp"
#include "area/bpjs/service.hpp"
#include "frame/config/config.hpp"
#include "frame/kit/area.hpp"
#include "frame/kit/number.hpp"
#include "frame/response/response.hpp"
#include "platform/internal.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace area::bpjs {

namespace {

namespace log = platform::log;
using platform::http::Request;
using platform::http::ResponseWriter;

// A query value as a decimal whole number, a leading '+' allowed, beyond
// the 64-bit range its largest value; absent, unparsable or negative is 0,
// which the insurer's path reads as it reads a negative number.
int64_t QueryInt(const Request& r, std::string_view name) {
  return kit::WholeNumber(r.Query(name), {.plus_sign = true, .saturate = true}).value_or(0);
}

// The insurer's JSON re-encoded (sorted members, numbers as doubles) and a
// newline, or the bytes as they came when they are not one JSON value.
void WriteJSON(ResponseWriter& w, std::string body) {
  w.Header().Set("Content-Type", "application/json");
  std::string out;
  if (platform::json::AppendSorted(out, body)) {
    out.push_back('\n');
  } else {
    out = std::move(body);
  }
  w.WriteHeader(200);
  w.WriteOwned(std::move(out));
}

void Reply(ResponseWriter& w, BPJSService::Result res) {
  if (!res) return response::HandleError(w, platform::PassOrUnexpected(res.error(), "BPJS PCare call failed").error());
  // An error status of the insurer is no success: its status goes back,
  // and to the log with the body's size; not the body, which may name the
  // member asked about.
  if (res->status < 200 || res->status > 299) {
    log::Warn()
        .Int("status", res->status)
        .Uint("body_bytes", res->body.size())
        .Msg("BPJS PCare answered with an error status");
    response::Err(w, 502, "BPJS service error", {{"", "BPJS_STATUS", std::to_string(res->status)}});
    return;
  }
  WriteJSON(w, std::move(res->body));
}

// The names of the values of a route's path, in their order.
std::vector<std::string> NamesOf(std::string_view route) {
  std::vector<std::string> out;
  for (size_t open = route.find('{'); open != std::string_view::npos; open = route.find('{', open + 1))
    out.emplace_back(route.substr(open + 1, route.find('}', open) - open - 1));
  return out;
}

}  // namespace

void Register(kit::Area& a) {
  a.OnWorkers();
  const config::BPJSPCareConfig& c = a.handles.config.BPJSPCare;
  std::shared_ptr<const Client> client;
  if (c.Enabled && !c.ConsID.empty() && !c.SecretKey.empty()) client = std::make_shared<const Client>(c);
  auto svc = std::make_shared<const BPJSService>(client);
  auto g = a.Staff("/bpjs/pcare", "bpjs");

  // The keyword of the query wins over the path's; /peserta has none of its
  // own. A card type names the kind of number the keyword is.
  auto peserta = [svc](ResponseWriter& w, Request& r) {
    if (auto refused = kit::PathRefusal(r, "keyword")) return response::HandleError(w, *refused);
    std::string keyword = r.Query("keyword");
    if (keyword.empty()) keyword = r.Param("keyword");
    if (keyword.empty()) return response::BadRequest(w, "keyword required");
    const std::string card = r.Query("jenis_kartu");
    auto value = [&](std::string_view name) { return name == "keyword" ? keyword : card; };
    Reply(w, svc->Get(r.Ctx(), InsurerPath(card.empty() ? "peserta/{keyword}" : "peserta/{jenis_kartu}/{keyword}",
                                           value, 0, 0)));
  };
  g.Raw("GET", "/peserta", peserta);
  g.Raw("GET", "/peserta/{keyword}", peserta).PersonalTail();

  // Every other operation: 400 with its message when a value of the path is
  // empty, 400 "Invalid request" when one is not UTF-8, then the insurer's
  // answer for its path.
  for (const Operation& op : kOperations) {
    kit::Route& route = g.Raw("GET", op.route, [svc, op, names = NamesOf(op.route)](ResponseWriter& w, Request& r) {
      for (const auto& name : names)
        if (r.Param(name).empty()) return response::BadRequest(w, op.missing);
      for (const auto& name : names)
        if (auto refused = kit::PathRefusal(r, name)) return response::HandleError(w, *refused);
      auto value = [&](std::string_view name) { return r.Param(name); };
      Reply(w, svc->Get(r.Ctx(), InsurerPath(op.insurer, value, QueryInt(r, "start"), QueryInt(r, "limit"))));
    });
    if (op.personal) route.PersonalTail();
  }
}

}  // namespace area::bpjs
