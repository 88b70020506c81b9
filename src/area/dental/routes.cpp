// The dental chart under /odontograms, codes medical_records:read|write.
#include <memory>
#include <string>

#include "area/dental/repository.hpp"
#include "area/dental/service.hpp"
#include "frame/kit/area.hpp"

namespace area::dental {

namespace {

using platform::Actor;
using platform::Scope;
using ChartId = kit::Id<"Invalid odontogram ID">;
using VisitId = kit::Id<"Invalid visit ID", "visitId">;
using PatientId = kit::Id<"Invalid patient ID", "patientId">;
using ToothId = kit::Id<"Invalid tooth ID">;
using ConditionId = kit::Id<"Invalid condition ID">;
using RestorationId = kit::Id<"Invalid restoration ID">;

// "1", "t", "T", "true", "TRUE" and "True" are true; anything else false.
bool BoolText(const std::string& v) {
  // The match is exact, so "tRUE", "yes" or an empty text gives false, and /teeth/data then
  // answers with the permanent teeth.
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

}  // namespace

void Register(kit::Area& a) {
  // The handlers below copy this shared pointer, which keeps the service alive after Register
  // returns. Repository and service get the same pool, because the service opens the transactions
  // that the repository's writes run in.
  auto svc = std::make_shared<DentalService>(std::make_shared<DentalRepository>(a.handles.pool), a.handles.pool);
  auto g = a.Staff("/odontograms", "medical_records");

  // A GET that can write: the first read of a visit's chart creates it. The read by chart id below
  // never does.
  g.Get("/visit/{visitId}", kit::OK{"Odontogram retrieved successfully"},
        [svc](const Scope& s, VisitId id) { return svc->GetByVisitID(s, id); });
  g.Get("/{id}", kit::OK{"Odontogram retrieved successfully"},
        [svc](const Scope& s, ChartId id) { return svc->GetByID(s, id); });
  g.Get("/patient/{patientId}", kit::OK{"Odontograms retrieved successfully"},
        [svc](const Scope& s, PatientId id, pagination::Params p) { return svc->GetByPatientID(s, p, id); });
  // The return type is spelled out because the two returns differ in type, a bare failure and the
  // service's result.
  g.Put("/{id}", kit::OK{"Odontogram updated successfully"},
        [svc](const Actor& a, ChartId id, const kit::Json<UpdateOdontogramRequest>& req) -> kit::Result<Odontogram> {
          auto updated = svc->Update(a, id, *req);
          // Compared by address, not by text: only the very object the service fails with is
          // turned into an error on the doctor_id field. Other failures go out unchanged.
          if (!updated && updated.error().App() == ErrDoctorOfAnotherCentre.get()) {
            return platform::Fail(platform::NewFieldError("doctor_id", "doctor", ErrDoctorOfAnotherCentre->message));
          }
          return updated;
        });
  g.Put("/teeth/{id}", kit::Done{"Tooth updated successfully"},
        [svc](const Actor& a, ToothId id, const kit::Json<UpdateToothRequest>& req) {
          return svc->UpdateTooth(a, id, *req);
        });
  // The id in this path is the tooth's, while /conditions/{id} takes the condition's own id.
  g.Post("/teeth/{id}/conditions", kit::Created{"Tooth condition created successfully"},
         [svc](const Actor& a, ToothId id, const kit::Json<ToothConditionRequest>& req) {
           return svc->CreateToothCondition(a, id, *req);
         });
  g.Put("/conditions/{id}", kit::OK{"Tooth condition updated successfully"},
        [svc](const Actor& a, ConditionId id, const kit::Json<ToothConditionRequest>& req) {
          return svc->UpdateToothCondition(a, id, *req);
        });
  g.Post("/teeth/{id}/restorations", kit::Created{"Tooth restoration created successfully"},
         [svc](const Actor& a, ToothId id, const kit::Json<ToothRestorationRequest>& req) {
           return svc->CreateToothRestoration(a, id, *req);
         });
  g.Put("/restorations/{id}", kit::OK{"Tooth restoration updated successfully"},
        [svc](const Actor& a, RestorationId id, const kit::Json<ToothRestorationRequest>& req) {
          return svc->UpdateToothRestoration(a, id, *req);
        });
  g.Post("/procedures/number", kit::OK{"Procedure number generated"},
         [svc](const Actor& a,
               const kit::Json<GenerateProcedureNumberRequest>& req) -> kit::Result<ProcedureNumberResponse> {
           // Numbers are counted per centre, so an actor without one is refused with a bad request
           // before the service is asked.
           if (a.puskesmas_id.IsNil()) return kit::BadRequest("Puskesmas ID not found");
           return svc->GenerateProcedureNumber(a, *req);
         });
  // Captures no service: the list is static and needs no database.
  g.Get("/teeth/data", kit::OK{"Teeth data retrieved"},
        [](const kit::Query& q) { return GetTeethData(BoolText(q.Get("include_deciduous"))); });
}

}  // namespace area::dental
