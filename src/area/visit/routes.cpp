// The visits under /visits and the daily queue under /queue; both use the
// visit codes.
#include <memory>
#include <string>

#include "area/visit/repository.hpp"
#include "area/visit/service.hpp"
#include "frame/kit/area.hpp"

namespace area::visit {

namespace {

using platform::Actor;
using platform::Scope;
using VisitId = kit::Id<"Invalid visit ID">;

// The list's filters as the query gives them: text that is no UUID or no
// date adds no condition.
ListFilter FilterOf(const kit::Query& q) {
  ListFilter f;
  // A nil UUID is how ListVisits knows to leave the condition out, so a mistyped poli_id lists the
  // visits of every clinic of the centre instead of failing.
  f.patient_id = platform::Uuid::Parse(q.Get("patient_id")).value_or(platform::Uuid{});
  f.poli_id = platform::Uuid::Parse(q.Get("poli_id")).value_or(platform::Uuid{});
  // This exact day is ANDed with the date_from and date_to range, both ends inclusive: a
  // visit_date earlier than date_from matches nothing.
  f.visit_date = platform::Date::Parse(q.Get("visit_date"));
  // Taken unchecked: an unknown status still becomes a condition and matches no visit, while an
  // empty one adds none.
  f.status = q.Get("status");
  f.date_from = platform::Date::Parse(q.Get("date_from"));
  f.date_to = platform::Date::Parse(q.Get("date_to"));
  f.sort_by = q.Get("sort_by");
  f.sort_order = q.Get("sort_order");
  return f;
}

}  // namespace

void Register(kit::Area& a) {
  // Each handler below copies this shared_ptr, which keeps the service alive after Register
  // returns.
  auto svc = std::make_shared<VisitService>(std::make_shared<VisitRepository>(a.handles.pool), a.handles.pool);

  auto visits = a.Staff("/visits", "visits");
  visits.Get(
      "/", kit::OK{"Visits retrieved successfully"},
      [svc](const Scope& s, pagination::Params p, const kit::Query& q) { return svc->ListVisits(s, p, FilterOf(q)); });
  visits.Get("/{id}", kit::OK{"Visit retrieved successfully"},
             [svc](const Scope& s, VisitId id) { return svc->GetVisit(s, id); });
  visits.Post("/", kit::Created{"Visit registered successfully"},
              [svc](const Actor& a, const kit::Body<CreateVisitRequest>& req) { return svc->CreateVisit(a, *req); });
  visits.Put("/{id}", kit::OK{"Visit updated successfully"},
             [svc](const Actor& a, VisitId id, const kit::Body<UpdateVisitRequest>& req) {
               return svc->UpdateVisit(a, id, *req);
             });
  // Sets the status alone: "completed" sent here stamps completed_at but leaves the outcome and
  // final diagnosis as they were.
  visits.Put("/{id}/status", kit::Done{"Visit status updated successfully"},
             [svc](const Actor& a, VisitId id, const kit::Body<UpdateVisitStatusRequest>& req) {
               return svc->UpdateVisitStatus(a, id, req->status);
             });
  // Overwrites the outcome and final diagnosis with the body's values, whatever the visit held
  // before; the doctor changes only if one is sent as a UUID.
  visits.Post("/{id}/complete", kit::Done{"Visit completed successfully"},
              [svc](const Actor& a, VisitId id, const kit::Body<CompleteVisitRequest>& req) {
                return svc->CompleteVisit(a, id, *req);
              });

  a.Staff("/queue", "visits")
      .Get("/", kit::OK{"Queue retrieved successfully"},
           [svc](const Scope& s, kit::Required<"poli_id"> poli,
                 const kit::Query& q) -> kit::Result<std::vector<VisitQueueResponse>> {
             // Unlike the list's filter, an unreadable clinic is refused, since ListQueue always
             // selects by one clinic.
             auto poli_id = platform::Uuid::Parse(*poli);
             if (!poli_id) return kit::BadRequest("Invalid poli ID");
             // An empty queue_date means today, but an unreadable one is a validation error.
             return svc->ListQueue(s, *poli_id, q.Get("queue_date"), q.Get("status"));
           });
}

}  // namespace area::visit
