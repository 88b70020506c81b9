// The IMS assessments under /ims, codes medical_records:read|write.
#include <memory>
#include <optional>

#include "area/ims/records.hpp"
#include "area/programme/face.hpp"
#include "frame/kit/area.hpp"

namespace area::ims {

using ImsService = programme::VisitRecordService<ImsAssessment, CreateImsAssessmentRequest>;

void Register(kit::Area& a) {
  auto svc = std::make_shared<const ImsService>(a.handles.pool, "ims_assessments", "IMS assessment");
  auto g = a.Staff("/ims", "medical_records");

  g.Get(
      "/visit/{visitId}", kit::OK{"IMS assessment retrieved"},
      [svc](kit::Id<"Invalid Visit ID", "visitId"> id, const platform::Scope& s) { return svc->GetByVisitID(s, id); });
  g.Post(
      "/", kit::OK{"IMS assessment saved"},
      [svc](const platform::Scope& s, const kit::Json<CreateImsAssessmentRequest>& req) -> kit::Result<ImsAssessment> {
        // A save names its visit: never a row under the nil id.
        if (req->visit_id.IsNil()) return kit::BadRequest("visit_id is required");
        return svc->Upsert(s, *req);
      });
}

}  // namespace area::ims
