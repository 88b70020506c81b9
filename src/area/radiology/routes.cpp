// Radiology orders under /radiology, gated by the medical-record codes.
#include <memory>
#include <vector>

#include "area/radiology/repository.hpp"
#include "area/radiology/service.hpp"
#include "frame/kit/area.hpp"

namespace area::radiology {

// Both handlers capture their own copy of the shared pointer, which keeps the service and its
// repository alive after this function returns.
void Register(kit::Area& a) {
  auto svc = std::make_shared<RadiologyService>(std::make_shared<RadiologyRepository>(a.handles.pool));
  auto g = a.Staff("/radiology", "medical_records");

  g.Get("/orders", kit::OK{"Radiology Orders Retrieved"},
        [svc](kit::Required<"visit_id"> visit,
              const platform::Scope& s) -> kit::Result<std::vector<RadiologyOrderResponse>> {
          // Text that is no UUID is refused here and reaches no query, whereas a well-formed id
          // without orders in the centre gives an empty list.
          auto visit_id = platform::Uuid::Parse(*visit);
          if (!visit_id) return kit::BadRequest("Invalid visit ID");
          return svc->GetOrdersByVisitID(s, *visit_id);
        });
  g.Post("/orders", kit::Created{"Radiology Order Created"},
         [svc](const platform::Actor& a, const kit::Body<CreateRadiologyOrderRequest>& req) {
           return svc->CreateOrder(a, *req);
         });
}

}  // namespace area::radiology
