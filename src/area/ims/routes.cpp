// The IMS assessments under /ims, codes medical_records:read|write.
#include <memory>
#include <optional>

#include "area/ims/repository.hpp"
#include "area/ims/service.hpp"
#include "area/programme/repository.hpp"
#include "kit/area.hpp"

namespace area::ims {

void Register(kit::Area& a) {
  auto svc = std::make_shared<ImsService>(std::make_shared<ImsRepository>(a.handles.pool),
                                          std::make_shared<programme::ProgramKhususRepository>(a.handles.pool));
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
