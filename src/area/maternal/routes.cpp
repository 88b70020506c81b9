// The maternal cohort under /kia/kohort-ibu, codes medical_records:read|write.
//
// These routes answer in a style of their own, not the envelope: a success
// is one JSON object whose keys come in alphabetical order ({"data":...,
// "success":true}, or {"success":true} alone); a refusal or failure is plain
// text, the message and a line break. A 500 always says "An unexpected error
// occurred"; its cause goes to the log only. The staff gates in front keep
// their enveloped 401 and 403.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "area/maternal/repository.hpp"
#include "area/maternal/service.hpp"
#include "frame/kit/area.hpp"
#include "frame/response/response.hpp"
#include "platform/internal.hpp"
#include "platform/json/decode.hpp"

namespace area::maternal {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// {"data":...,"success":true}; data is null when there is no cycle.
struct DataReply {
  std::optional<MaternalCycleResponse> data;
  bool success = true;
};
BOOST_DESCRIBE_STRUCT(DataReply, (), (data, success))

struct DoneReply {
  bool success = true;
};
BOOST_DESCRIBE_STRUCT(DoneReply, (), (success))

void PlainText(ResponseWriter& w, int status, const std::string& message) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message + "\n");
}

// A failure of the service: its application error when it has one below
// 500 (a patient or visit not found), else the fixed 500 text. The service
// logs the cause of each 500 it raises (platform::Internal); a failure that
// reaches here without an application error has not been, and is logged
// here.
void Failed(ResponseWriter& w, const platform::Error& err) {
  const platform::AppError* app = err.App();
  if (app && app->status_code < 500) return PlainText(w, app->status_code, app->message);
  if (!app) (void)platform::Unexpected(err, "Failed to answer the maternal cohort");
  PlainText(w, 500, std::string(platform::kUnexpectedErrorMessage));
}

// The caller's centre: every cohort record is kept to it. A token without
// one is refused as the other staff routes refuse it.
std::optional<platform::Scope> ScopeOf(ResponseWriter& w, Request& r) {
  auto scope = kit::detail::Read<platform::Scope>(r);
  if (!scope) {
    response::HandleError(w, scope.error());
    return std::nullopt;
  }
  return std::move(*scope);
}

// The path value as a UUID; answers 400 with the message when it is not one.
std::optional<platform::Uuid> PathId(ResponseWriter& w, const Request& r, const char* message) {
  auto id = platform::Uuid::Parse(r.Param("id"));
  if (!id) PlainText(w, 400, message);
  return id;
}

// The body decoded (nothing is validated); answers 400 with the decoder's
// message when it does not decode.
template <class T>
std::optional<T> DecodeBody(ResponseWriter& w, const Request& r) {
  T req{};
  if (auto ok = platform::json::DecodeInto(req, r.Body()); !ok) {
    PlainText(w, 400, ok.error().Text());
    return std::nullopt;
  }
  return req;
}

template <class T>
void Answer(ResponseWriter& w, const platform::Expected<T>& result) {
  if (!result) return Failed(w, result.error());
  if constexpr (std::is_void_v<T>) {
    response::JSON(w, 200, DoneReply{});
  } else {
    response::JSON(w, 200, DataReply{*result});
  }
}

// POST of a record of a cycle: decode, then the service's create.
template <class Req>
platform::http::Handler CreateRecord(std::shared_ptr<KiaKohortService> svc,
                                     platform::Expected<void> (KiaKohortService::*create)(const platform::Scope&,
                                                                                          const Req&) const) {
  return [svc = std::move(svc), create](ResponseWriter& w, Request& r) {
    auto scope = ScopeOf(w, r);
    if (!scope) return;
    auto req = DecodeBody<Req>(w, r);
    if (!req) return;
    Answer(w, ((*svc).*create)(*scope, *req));
  };
}

}  // namespace

void Register(kit::Area& a) {
  auto svc = std::make_shared<KiaKohortService>(std::make_shared<KiaKohortRepository>(a.handles.pool), a.handles.pool);
  auto g = a.Staff("/kia/kohort-ibu", "medical_records");

  // The router names the one parameter at this place {id}; here it is the
  // patient's id.
  g.Raw("GET", "/{id}", [svc](ResponseWriter& w, Request& r) {
    auto scope = ScopeOf(w, r);
    if (!scope) return;
    auto patient = PathId(w, r, "Invalid patient ID");
    if (!patient) return;
    Answer(w, svc->GetFullKohort(*scope, *patient));
  });
  g.Raw("POST", "/", [svc](ResponseWriter& w, Request& r) {
    auto scope = ScopeOf(w, r);
    if (!scope) return;
    auto req = DecodeBody<MaternalCycleRequest>(w, r);
    if (!req) return;
    Answer(w, svc->CreateMaternalCycle(*scope, *req));
  });
  g.Raw("PUT", "/{id}", [svc](ResponseWriter& w, Request& r) {
    auto scope = ScopeOf(w, r);
    if (!scope) return;
    auto id = PathId(w, r, "Invalid ID");
    if (!id) return;
    auto req = DecodeBody<MaternalCycleRequest>(w, r);
    if (!req) return;
    Answer(w, svc->UpdateMaternalCycle(*scope, *id, *req));
  });
  g.Raw("POST", "/anc", CreateRecord<ANCRecordRequest>(svc, &KiaKohortService::CreateANCRecord));
  g.Raw("POST", "/delivery", CreateRecord<DeliveryRecordRequest>(svc, &KiaKohortService::CreateDeliveryRecord));
  g.Raw("POST", "/pnc", CreateRecord<PNCRecordRequest>(svc, &KiaKohortService::CreatePNCRecord));
}

}  // namespace area::maternal
