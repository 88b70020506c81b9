// The inpatient assessment, its progress notes and the bed lists under
// /inpatient, codes medical_records:read|write.
#include <expected>
#include <memory>

#include "area/inpatient/repository.hpp"
#include "area/inpatient/service.hpp"
#include "area/visit/face.hpp"
#include "frame/kit/area.hpp"
#include "frame/middleware/auth.hpp"

namespace area::inpatient {

namespace {

// The caller's centre for the bed lists, which answer a token without one
// with 400 "Workspace context required" rather than 401.
struct BedScope {
  platform::Scope scope;

  static kit::Result<BedScope> From(const kit::Request& r, const middleware::Caller* c) {
    // The null test comes first because the next one reads through c; the centre is dereferenced
    // below only after both have passed.
    if (!c || !c->puskesmas_id) return kit::BadRequest("Workspace context required");
    return BedScope{platform::Scope{r.Ctx(), *c->puskesmas_id}};
  }
};

}  // namespace

void Register(kit::Area& a) {
  // The repository, the visits and the service share one pool. The handlers capture svc by value,
  // so the service lives as long as any of them holds it.
  auto svc = std::make_shared<InpatientService>(std::make_shared<InpatientRepository>(a.handles.pool),
                                                visit::NewVisits(a.handles.pool), a.handles.pool);
  auto g = a.Staff("/inpatient", "medical_records");

  // The return type is spelled out because the two kinds of return differ in type and a lambda
  // could not deduce a common one.
  g.Get("/assessment", kit::OK{"Inpatient Assessment Retrieved"},
        [svc](const platform::Scope& s, kit::Required<"visit_id"> visit) -> kit::Result<InpatientAssessmentResponse> {
          // The query value arrives as text, so a malformed id is answered 400 before the service
          // is called.
          auto id = platform::Uuid::Parse(*visit);
          if (!id) return kit::BadRequest("Invalid visit ID");
          return svc->GetAssessmentByVisitID(s, *id);
        });
  // The same POST makes the first save and replaces it later, hence OK; a progress note is a new
  // row each time, hence Created.
  g.Post("/assessment", kit::OK{"Inpatient Assessment Saved"},
         [svc](const platform::Actor& a, const kit::Body<CreateInpatientAssessmentRequest>& req) {
           return svc->CreateOrUpdateAssessment(a, *req);
         });
  g.Post("/progress-notes", kit::Created{"Progress Note Created"},
         [svc](const platform::Actor& a, const kit::Body<CreateInpatientProgressNoteRequest>& req) {
           return svc->CreateProgressNote(a, *req);
         });
  g.Get("/beds", kit::OK{"Beds Retrieved"}, [svc](const BedScope& b) { return svc->GetBeds(b.scope); });
  g.Get("/available-beds", kit::OK{"Available Beds Retrieved"},
        [svc](const BedScope& b) { return svc->GetAvailableBeds(b.scope); });
}

}  // namespace area::inpatient
