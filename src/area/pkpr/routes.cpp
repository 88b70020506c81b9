// The adolescent-health register under /pkpr, codes
// medical_records:read|write|delete: no read by the assessment's own id, and
// a delete that writes no register audit entry.
#include <memory>
#include <optional>

#include "area/pkpr/records.hpp"
#include "area/register_frame/face.hpp"
#include "area/register_frame/face_routes.hpp"
#include "frame/kit/area.hpp"

namespace area::pkpr {

namespace {

using platform::Actor;
using Assessments = register_frame::Register<PkprAssessmentRegister>;
using register_frame::RecordId;
using register_frame::VisitId;

}  // namespace

void Register(kit::Area& a) {
  auto reg = std::make_shared<const Assessments>(a.handles.pool, a.handles.audit);
  auto g = a.Staff("/pkpr", "medical_records");

  // A visit without an assessment (or one of another centre) is a success without data.
  g.Get("/visit/{visitId}", kit::Found{"PKPR Assessment retrieved", "PKPR Assessment not found"},
        [reg](VisitId visit, const platform::Scope& s) -> platform::Expected<std::optional<Assessments::Response>> {
          auto rec = reg->FindByVisit(s, visit);
          if (!rec) return platform::Fail(std::move(rec.error()));
          if (!*rec) return std::nullopt;
          return Assessments::Answer(**rec);
        });
  g.Post("/", kit::Created{"PKPR Assessment created"},
         [reg](const kit::Json<CreatePkprAssessmentRequest>& req, const Actor& a) { return reg->Create(a, *req); });
  g.Put("/{id}", kit::OK{"PKPR Assessment updated"},
        [reg](RecordId id, const kit::Json<UpdatePkprAssessmentRequest>& req, const Actor& a) {
          return reg->Update(a, id, *req);
        });
  g.Delete("/{id}", kit::Done{"PKPR Assessment deleted"},
           [reg](RecordId id, const Actor& a) { return reg->Delete(a, id); });
}

}  // namespace area::pkpr
