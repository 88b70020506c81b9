// The tuberculosis register under /tb, codes medical_records:read|write.
#include <memory>

#include "area/tb/repository.hpp"
#include "area/tb/service.hpp"
#include "frame/kit/area.hpp"

namespace area::tb {

// Each handler captures its own copy of svc, which keeps the service and its repository alive
// after Register returns.
void Register(kit::Area& a) {
  auto svc = std::make_shared<TbService>(std::make_shared<TbRepository>(a.handles.pool), a.handles.pool);
  auto g = a.Staff("/tb", "medical_records");

  g.Get(
      "/visit/{visitId}", kit::OK{"TB assessment retrieved"},
      [svc](kit::Id<"Invalid Visit ID", "visitId"> id, const platform::Scope& s) { return svc->GetByVisitID(s, id); });
  g.Post("/", kit::Created{"TB assessment created"},
         [svc](const platform::Scope& s, const kit::Json<CreateTbAssessmentRequest>& req) {
           return svc->Create(s, *req);
         });
  // The record is named by the path alone: this body type has no visit or participant, unlike the
  // one for creating, so a save cannot reassign the record.
  g.Put("/{id}", kit::OK{"TB assessment updated"},
        [svc](kit::Id<"Invalid ID"> id, const platform::Scope& s, const kit::Json<UpdateTbAssessmentRequest>& req) {
          return svc->Update(s, id, *req);
        });
}

}  // namespace area::tb
