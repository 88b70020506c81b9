// The national health-data platform: the 26 pass-through routes under
// /satusehat (all behind satusehat:read, the creates included) and the send
// log under /satusehat-logs. A success answers with the platform's own bytes
// (kit::Bytes); refusals and failures with the envelope.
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

constexpr const char* kCode = "satusehat:read";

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
platform::Error Refused(platform::Error err) {
  const platform::AppError* app = err.App();
  if (app && app->code == kUnusableAnswer) {
    const std::string status = app->err ? app->err->Text() : std::string();
    platform::log::Warn().Str("status", status).Msg("SatuSehat answered without a resource");
    return platform::Error::FromApp(
        platform::NewListedError(app->status_code, app->message, {{"", app->code, status}}));
  }
  return err;
}

// The platform's own bytes, or the failure's answer.
kit::Result<std::string> Passed(platform::Expected<std::string> res) {
  if (!res) return std::unexpected(Refused(std::move(res.error())));
  return std::move(*res);
}

// The create's body as it is sent on; 400 "Invalid JSON body" when it is no
// JSON object (or null).
struct Sent {
  std::string body;
  static kit::Result<Sent> From(const kit::Request& r) {
    std::string body = CreateBody(r.Body());
    if (body.empty()) return kit::BadRequest("Invalid JSON body");
    return Sent{std::move(body)};
  }
};

// Who sends, for the send log: the caller's centre and user as far as the
// token names them.
struct Sender {
  std::optional<platform::Uuid> puskesmas_id;
  std::optional<platform::Uuid> user_id;
  static kit::Result<Sender> From(const kit::Request&, const middleware::Caller* c) {
    if (!c) return Sender{};
    return Sender{c->puskesmas_id, c->user_id};
  }
};

class Handler {
 public:
  Handler(std::shared_ptr<SatuSehatService> svc, std::shared_ptr<SatuSehatAuditService> audit)
      : svc_(std::move(svc)), audit_(std::move(audit)) {}

  [[nodiscard]] kit::Result<std::string> Read(const platform::Context& ctx, const std::string& path) const {
    return Passed(svc_->Get(ctx, path));
  }

  [[nodiscard]] kit::Result<std::string> ReadById(const platform::Context& ctx, const std::string& id,
                                                  const char* type) const {
    if (id.empty()) return kit::BadRequest("id required");
    return Read(ctx, ReadPath(type, id));
  }

  // A create of type; logged in the send log unless logged is false
  // (MedicationRequest).
  [[nodiscard]] kit::Result<std::string> Create(const platform::Context& ctx, const Sent& sent, const Sender& sender,
                                                const char* type, bool logged) const {
    auto res = svc_->Create(ctx, type, sent.body);
    if (logged) {
      LogSendParams p;
      p.PuskesmasID = sender.puskesmas_id;
      p.UserID = sender.user_id;
      p.FHIRResource = type;
      p.FHIRMethod = "POST";
      p.FHIRPath = type;
      p.RequestBody = sent.body;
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
    return Passed(std::move(res));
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
  a.OnWorkers();
  const auto& cfg = a.handles.config.SatuSehat;
  std::shared_ptr<Client> client;
  if (cfg.Enabled && !cfg.ClientID.empty() && !cfg.ClientSecret.empty())
    client = std::make_shared<Client>(Config{cfg.ClientID, cfg.ClientSecret, cfg.BaseURL, cfg.OrganizationID});
  auto svc = std::make_shared<SatuSehatService>(std::move(client));
  auto audit = std::make_shared<SatuSehatAuditService>(std::make_shared<SatuSehatSendLogRepository>(a.handles.pool));
  a.OnDrain([audit] { audit->Drain(); });
  auto h = std::make_shared<Handler>(svc, audit);

  auto g = a.Staff("/satusehat", "satusehat");
  using Id = kit::Path<"id">;
  using platform::Context;
  auto read = [&](const char* type) {
    g.Get(std::string("/") + type + "/{id}", kit::Bytes{200}, [h, type](const Context& ctx, const Id& id) {
       return h->ReadById(ctx, *id, type);
     }).Code(kCode);
  };
  // A create answers 201, MedicationRequest's (not logged) 200.
  auto create = [&](const char* type, bool logged = true) {
    g.Post(std::string("/") + type, kit::Bytes{logged ? 201 : 200},
           [h, type, logged](const Context& ctx, const Sent& sent, const Sender& sender) {
             return h->Create(ctx, sent, sender, type, logged);
           })
        .Code(kCode);
  };
  auto search = [&](const char* type, std::function<std::string(const kit::Query&)> path) {
    g.Get(std::string("/") + type, kit::Bytes{200}, [h, path](const Context& ctx, const kit::Query& q) {
       return h->Read(ctx, path(q));
     }).Code(kCode);
  };

  read("Patient");
  search("Patient", [](const kit::Query& q) { return SearchPatientPath(q.Get("identifier"), q.Get("name")); });
  create("Patient");
  read("Organization");
  read("Location");
  search("HealthcareService", [](const kit::Query& q) { return HealthcareServicePath("", q.Get("specialty")); });
  g.Get("/HealthcareService/{id}", kit::Bytes{200}, [h](const Context& ctx, const Id& id, const kit::Query& q) {
     return h->Read(ctx, HealthcareServicePath(*id, q.Get("specialty")));
   }).Code(kCode);
  read("Practitioner");
  read("Encounter");
  create("Observation");
  create("Condition");
  create("Encounter");
  read("MedicationRequest");
  search("MedicationRequest", [](const kit::Query& q) {
    return SearchRequestPath("MedicationRequest", q.Get("patient"), q.Get("encounter"), q.Get("authoredon"));
  });
  create("MedicationRequest", false);
  read("ServiceRequest");
  search("ServiceRequest", [](const kit::Query& q) {
    return SearchRequestPath("ServiceRequest", q.Get("patient"), q.Get("encounter"), q.Get("authoredon"));
  });
  create("ServiceRequest");
  read("Specimen");
  create("Specimen");
  read("DiagnosticReport");
  search("DiagnosticReport", [](const kit::Query& q) {
    return SearchDiagnosticReportPath(q.Get("patient"), q.Get("encounter"), q.Get("subject"));
  });
  create("DiagnosticReport");
  read("ImagingStudy");
  search("ImagingStudy",
         [](const kit::Query& q) { return SearchImagingStudyPath(q.Get("patient"), q.Get("encounter")); });
  create("ImagingStudy");

  a.Staff("/satusehat-logs", "satusehat")
      .Get("/", kit::OK{"SatuSehat send logs"},
           [audit](const platform::Scope& s, pagination::Params p, const kit::Query& q) {
             return audit->List(s.ctx, ListParamsOf(s, p, q));
           });
}

}  // namespace area::satusehat
