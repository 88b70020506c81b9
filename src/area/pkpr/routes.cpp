// The adolescent-health register under /pkpr, codes
// medical_records:read|write|delete: no read by the assessment's own id, and
// a delete that writes no register audit entry.
#include <memory>

#include "area/emr/face.hpp"
#include "area/pkpr/records.hpp"
#include "area/register_frame/routes.hpp"
#include "frame/kit/area.hpp"
#include "frame/middleware/auth.hpp"
#include "frame/response/response.hpp"

namespace area::pkpr {

namespace {

using platform::Actor;
using Assessments = register_frame::Register<PkprAssessmentRegister>;
using register_frame::RecordId;

// GET /visit/{visitId}: a visit without an assessment (or one of another
// centre) is a success without data.
void GetByVisit(const Assessments& reg, kit::ResponseWriter& w, kit::Request& r) {
  auto visit = platform::Uuid::Parse(r.Param("visitId"));
  if (!visit) return response::BadRequest(w, "Invalid Visit ID");
  const middleware::Caller* c = middleware::CallerOf(r.Ctx());
  if (!c || !c->puskesmas_id) return response::Unauthorized(w, "Unauthorized");
  auto rec = reg.FindByVisit(platform::Scope{r.Ctx(), *c->puskesmas_id}, *visit);
  if (!rec) return response::HandleError(w, rec.error());
  if (!*rec) return response::Message(w, 200, "PKPR Assessment not found");
  response::Success(w, 200, "PKPR Assessment retrieved", Assessments::Answer(**rec));
}

}  // namespace

void Register(kit::Area& a) {
  auto reg =
      std::make_shared<const Assessments>(a.handles.pool, emr::NewMedicalRecords(a.handles.pool), a.handles.audit);
  auto g = a.Staff("/pkpr", "medical_records");

  g.Raw("GET", "/visit/{visitId}", [reg](kit::ResponseWriter& w, kit::Request& r) { GetByVisit(*reg, w, r); });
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
