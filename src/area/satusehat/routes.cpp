// The national health-data platform: the 26 pass-through routes under
// /satusehat (all behind satusehat:read, the creates included) and the send
// log under /satusehat-logs. A success answers with the platform's own bytes;
// refusals and failures with the envelope.
#include <memory>
#include <string>
#include <utility>

#include "area/satusehat/client.hpp"
#include "area/satusehat/send_log.hpp"
#include "area/satusehat/service.hpp"
#include "frame/config/config.hpp"
#include "frame/kit/area.hpp"
#include "frame/middleware/auth.hpp"
#include "frame/response/response.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace area::satusehat {

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

constexpr const char* kCode = "satusehat:read";

void WritePlatformAnswer(ResponseWriter& w, int status, std::string bytes) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.WriteOwned(std::move(bytes));
}

// The create body as the platform is sent it: one JSON object (or null),
// re-encoded with its members sorted; empty when the body is neither.
std::string CreateBody(const std::string& body) {
  auto doc = platform::json::ParseDocument(body);
  if (!doc) return {};
  const auto kind = doc->Kind(0);
  if (kind != platform::json::NodeKind::kObject && kind != platform::json::NodeKind::kNull) return {};
  std::string out;
  if (!platform::json::AppendSorted(out, doc->Serialize(0))) return {};
  return out;
}

// A failure as the answer: an answer of the platform that carries no
// resource is 502 with its status, as the insurer's error statuses are; the
// others as their application error says (500 when none).
void ReplyError(ResponseWriter& w, const platform::Error& err) {
  const platform::AppError* app = err.App();
  if (app && app->code == kUnusableAnswer) {
    const std::string status = app->err ? app->err->Text() : std::string();
    platform::log::Warn().Str("status", status).Msg("SatuSehat answered without a resource");
    response::Error e;
    e.code = app->code;
    e.message = status;
    response::Err(w, app->status_code, app->message, {e});
    return;
  }
  response::HandleError(w, err);
}

class Handler {
 public:
  Handler(std::shared_ptr<SatuSehatService> svc, std::shared_ptr<SatuSehatAuditService> audit)
      : svc_(std::move(svc)), audit_(std::move(audit)) {}

  void Read(ResponseWriter& w, Request& r, const std::string& path) const {
    auto res = svc_->Get(r.Ctx(), path);
    if (!res) return ReplyError(w, res.error());
    WritePlatformAnswer(w, 200, std::move(*res));
  }

  void ReadById(ResponseWriter& w, Request& r, const char* type) const {
    const std::string id = r.Param("id");
    if (id.empty()) return response::BadRequest(w, "id required");
    Read(w, r, ReadPath(type, id));
  }

  // A create of type; logged in the send log unless logged is false
  // (MedicationRequest), which also answers 200 instead of 201.
  void Create(ResponseWriter& w, Request& r, const char* type, bool logged) const {
    std::string body = CreateBody(r.Body());
    if (body.empty()) return response::BadRequest(w, "Invalid JSON body");
    auto res = svc_->Create(r.Ctx(), type, body);
    if (logged) {
      LogSendParams p;
      if (const middleware::Caller* c = middleware::CallerOf(r.Ctx())) {
        p.PuskesmasID = c->puskesmas_id;
        p.UserID = c->user_id;
      }
      p.FHIRResource = type;
      p.FHIRMethod = "POST";
      p.FHIRPath = type;
      p.RequestBody = body;
      if (res) {
        p.ResponseStatus = 201;
        p.Success = true;
        p.ResponseBody = *res;
        if (!res->empty()) p.FHIRResourceID = ExtractFHIRIDFromResponse(*res);
      } else {
        p.ResponseStatus = 500;
        p.ErrorMessage = res.error().Text();
      }
      audit_->LogSend(p);
    }
    if (!res) return ReplyError(w, res.error());
    WritePlatformAnswer(w, logged ? 201 : 200, std::move(*res));
  }

 private:
  std::shared_ptr<SatuSehatService> svc_;
  std::shared_ptr<SatuSehatAuditService> audit_;
};

// The list's filters from the query; what does not read is no filter.
SatuSehatSendLogListParams ListParamsOf(const platform::Scope& s, const pagination::Params& p, const kit::Query& q) {
  SatuSehatSendLogListParams out;
  out.PuskesmasID = s.puskesmas_id;
  out.FHIRResource = q.Get("fhir_resource");
  const std::string success = q.Get("success");
  if (success == "true") out.Success = true;
  if (success == "false") out.Success = false;
  auto day = [](const std::string& text) -> std::optional<platform::Time> {
    auto d = platform::Date::Parse(text);
    if (!d) return std::nullopt;
    return platform::Time::FromUnix(d->DaysFromEpoch() * 86400);
  };
  out.DateFrom = day(q.Get("date_from"));
  out.DateTo = day(q.Get("date_to"));
  out.Limit = p.PerPage;
  out.Offset = p.Offset;
  out.SortBy = q.Get("sort_by");
  out.SortOrder = q.Get("sort_order");
  return out;
}

}  // namespace

void Register(kit::Area& a) {
  const auto& cfg = a.handles.config.SatuSehat;
  std::shared_ptr<Client> client;
  if (cfg.Enabled && !cfg.ClientID.empty() && !cfg.ClientSecret.empty())
    client = std::make_shared<Client>(Config{cfg.ClientID, cfg.ClientSecret, cfg.BaseURL, cfg.OrganizationID});
  auto svc = std::make_shared<SatuSehatService>(std::move(client));
  auto audit = std::make_shared<SatuSehatAuditService>(std::make_shared<SatuSehatSendLogRepository>(a.handles.pool));
  a.OnDrain([audit] { audit->Drain(); });
  auto h = std::make_shared<Handler>(svc, audit);

  auto g = a.Staff("/satusehat", "satusehat");
  auto read = [&](const char* type) {
    g.Raw("GET", std::string("/") + type + "/{id}", [h, type](ResponseWriter& w, Request& r) {
       h->ReadById(w, r, type);
     }).Code(kCode);
  };
  auto create = [&](const char* type, bool logged = true) {
    g.Raw("POST", std::string("/") + type, [h, type, logged](ResponseWriter& w, Request& r) {
       h->Create(w, r, type, logged);
     }).Code(kCode);
  };
  auto search = [&](const char* type, std::function<std::string(const Request&)> path) {
    g.Raw("GET", std::string("/") + type, [h, path](ResponseWriter& w, Request& r) {
       h->Read(w, r, path(r));
     }).Code(kCode);
  };

  read("Patient");
  search("Patient", [](const Request& r) { return SearchPatientPath(r.Query("identifier"), r.Query("name")); });
  create("Patient");
  read("Organization");
  read("Location");
  search("HealthcareService", [](const Request& r) { return HealthcareServicePath("", r.Query("specialty")); });
  g.Raw("GET", "/HealthcareService/{id}", [h](ResponseWriter& w, Request& r) {
     h->Read(w, r, HealthcareServicePath(r.Param("id"), r.Query("specialty")));
   }).Code(kCode);
  read("Practitioner");
  read("Encounter");
  create("Observation");
  create("Condition");
  create("Encounter");
  read("MedicationRequest");
  search("MedicationRequest", [](const Request& r) {
    return SearchRequestPath("MedicationRequest", r.Query("patient"), r.Query("encounter"), r.Query("authoredon"));
  });
  create("MedicationRequest", false);
  read("ServiceRequest");
  search("ServiceRequest", [](const Request& r) {
    return SearchRequestPath("ServiceRequest", r.Query("patient"), r.Query("encounter"), r.Query("authoredon"));
  });
  create("ServiceRequest");
  read("Specimen");
  create("Specimen");
  read("DiagnosticReport");
  search("DiagnosticReport", [](const Request& r) {
    return SearchDiagnosticReportPath(r.Query("patient"), r.Query("encounter"), r.Query("subject"));
  });
  create("DiagnosticReport");
  read("ImagingStudy");
  search("ImagingStudy",
         [](const Request& r) { return SearchImagingStudyPath(r.Query("patient"), r.Query("encounter")); });
  create("ImagingStudy");

  a.Staff("/satusehat-logs", "satusehat")
      .Get("/", kit::OK{"SatuSehat send logs"},
           [audit](const platform::Scope& s, pagination::Params p, const kit::Query& q) {
             return audit->List(s.ctx, ListParamsOf(s, p, q));
           });
}

}  // namespace area::satusehat
