// The emergency (IGD) assessment under /igd, codes medical_records:read|write.
#include <memory>

#include "area/igd/repository.hpp"
#include "area/igd/service.hpp"
#include "area/visit/face.hpp"
#include "frame/kit/area.hpp"

namespace area::igd {

// Both handlers hold their own shared_ptr to one service, which keeps it alive after Register has
// returned.
void Register(kit::Area& a) {
  auto svc = std::make_shared<IGDService>(std::make_shared<IGDRepository>(a.handles.pool),
                                          visit::NewVisits(a.handles.pool), a.handles.pool);
  auto g = a.Staff("/igd", "medical_records");

  g.Get("/assessment", kit::OK{"IGD Assessment Retrieved"},
        [svc](const platform::Scope& s, kit::Required<"visit_id"> visit) -> kit::Result<IGDAssessmentResponse> {
          // A visit_id that does not parse is answered as a bad request here and does not reach
          // the service.
          auto id = platform::Uuid::Parse(*visit);
          if (!id) return kit::BadRequest("Invalid visit ID");
          return svc->GetAssessmentByVisitID(s, *id);
        });
  // The Actor parameter hides the Area of the same name. An empty visit id is turned down by the
  // service, not here.
  g.Post("/assessment", kit::OK{"IGD Assessment Saved"},
         [svc](const platform::Actor& a, const kit::Body<CreateIGDAssessmentRequest>& req) {
           return svc->CreateOrUpdateAssessment(a, *req);
         });
}

}  // namespace area::igd
