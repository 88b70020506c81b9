// The family-planning register under /kb, codes medical_records:read|write|delete:
// the assessment of a visit (no read by its own id, no delete) and its
// observations.
#include <memory>

#include "area/kb/records.hpp"
#include "area/kb/repository.hpp"
#include "area/kb/service.hpp"
#include "area/register_frame/face.hpp"
#include "area/register_frame/face_routes.hpp"
#include "frame/kit/area.hpp"

namespace area::kb {

namespace {

using platform::Actor;
using platform::Scope;
using register_frame::RecordId;
using register_frame::VisitId;

}  // namespace

void Register(kit::Area& a) {
  auto pool = a.handles.pool;
  auto reg = std::make_shared<const Assessments>(pool, a.handles.audit);
  auto svc = std::make_shared<const KbService>(reg, std::make_shared<KbObservationRepository>(pool));
  auto g = a.Staff("/kb", "medical_records");

  // The visit's newest assessment with its observations; a visit without one
  // (or one of another centre) is a success without data.
  g.Get("/visit/{visitId}", kit::Found{"KB Assessment retrieved", "KB Assessment not found"},
        [svc](VisitId visit, const Scope& s) { return svc->GetByVisit(s, visit); });
  g.Post("/", kit::Created{"KB Assessment created"},
         [reg](const kit::Json<CreateKbAssessmentRequest>& req, const Actor& a) { return reg->Create(a, *req); });
  g.Put("/{id}", kit::OK{"KB Assessment updated"},
        [reg](RecordId id, const kit::Json<UpdateKbAssessmentRequest>& req, const Actor& a) {
          return reg->Update(a, id, *req);
        });
  g.Post("/observations", kit::Created{"KB Observation created"},
         [svc](const kit::Json<CreateKbObservationRequest>& req, const Actor& a) {
           return svc->CreateObservation(a, *req);
         });
  g.Delete("/observations/{id}", kit::Done{"KB Observation deleted"},
           [svc](RecordId id, const Actor& a) { return svc->DeleteObservation(a, id); });
}

}  // namespace area::kb
