// The special programmes under /program-khusus, codes program_khusus:read|write:
// the programme types, a centre's activities and their participants.
#include <memory>
#include <optional>
#include <string>

#include "area/programme/repository.hpp"
#include "area/programme/service.hpp"
#include "frame/kit/area.hpp"
#include "frame/middleware/auth.hpp"

namespace area::programme {

namespace {

using platform::Scope;

// A body of this register: any decoding failure is 400 "Invalid JSON".
template <class T>
struct Body {
  T value;
  const T& operator*() const { return value; }
  const T* operator->() const { return &value; }

  // Decoding is the sole check made here. Whether a required field is filled is up to the handler,
  // so a decoded body can still be refused there.
  static kit::Result<Body> From(const kit::Request& r) {
    Body out;
    if (!platform::json::DecodeInto(out.value, r.Body())) return kit::BadRequest("Invalid JSON");
    return out;
  }
};

// The caller's user when the token names one; a row without it records no author.
struct Author {
  std::optional<platform::Uuid> id;
  // A missing caller is no error here: it gives an empty id, just as a caller without a user does.
  static kit::Result<Author> From(const kit::Request&, const middleware::Caller* c) {
    return Author{c ? c->user_id : std::nullopt};
  }
};

// Unlike the day of a new activity, a date that does not parse raises no error here. The filter
// then carries no value for that bound.
ActivityFilter FilterOf(const kit::Query& q) {
  return ActivityFilter{q.Get("program_type"), platform::Date::Parse(q.Get("date_from")),
                        platform::Date::Parse(q.Get("date_to"))};
}

}  // namespace

void Register(kit::Area& a) {
  // The handlers below capture this pointer by value, so the service and its repository live on
  // after Register returns.
  auto svc = std::make_shared<ProgramKhususService>(std::make_shared<ProgramKhususRepository>(a.handles.pool));
  auto g = a.Staff("/program-khusus", "program_khusus");

  g.Get("/types", kit::OK{"Program types retrieved"}, [svc](const Scope& s) { return svc->ListTypes(s.ctx); });
  g.Get("/activities", kit::OK{"Activities retrieved"},
        [svc](const Scope& s, pagination::Params p, const kit::Query& q) {
          return svc->ListActivities(s, FilterOf(q), p);
        });
  g.Get("/activities/{id}", kit::OK{"Activity retrieved"},
        [svc](kit::Id<"Invalid ID"> id, const Scope& s) { return svc->GetActivity(s, id); });
  g.Post("/activities", kit::Created{"Activity created"},
         [svc](const Scope& s, Author author, const Body<CreateActivityBody>& body) -> kit::Result<IdResponse> {
           // Only emptiness is tested here. A day such as "soon" passes this test and is refused
           // by the service with its own date message.
           if (body->program_type_code.empty() || body->activity_date.empty())
             return kit::BadRequest("program_type_code and activity_date required");
           return svc->CreateActivity(s, *body, author.id);
         });
  g.Get("/activities/{id}/participants", kit::OK{"Participants retrieved"},
        [svc](kit::Id<"Invalid ID"> id, const Scope& s) { return svc->ListParticipants(s, id); });
  g.Post("/activities/{id}/participants", kit::Created{"Participant added"},
         [svc](kit::Id<"Invalid activity ID"> id, const Scope& s, Author author,
               const Body<AddParticipantBody>& body) -> kit::Result<IdResponse> {
           // A malformed id is answered 400 here, before the database is asked. A well-formed id
           // that the centre does not have gets its 404 from the service.
           auto patient = platform::Uuid::Parse(body->patient_id);
           if (!patient) return kit::BadRequest("Invalid patient_id");
           // The values follow the field order of NewParticipant. An empty status is passed on as
           // it is, because the service fills in the default, and absent notes become an empty
           // string.
           NewParticipant p{id, *patient, std::nullopt, body->status, body->notes.value_or(""), author.id};
           // An absent visit_id and an empty one both mean a participation without a visit, so
           // p.visit_id stays unset for them.
           if (body->visit_id && !body->visit_id->empty()) {
             // A visit that cannot be read is refused, not dropped.
             p.visit_id = platform::Uuid::Parse(*body->visit_id);
             if (!p.visit_id) return kit::BadRequest("Invalid visit_id");
           }
           return svc->AddParticipant(s, std::move(p));
         });
  // The id is read from the placeholder visitId, so the name in the path and the one in kit::Id
  // must stay the same.
  g.Get(
      "/participants/visit/{visitId}", kit::OK{"Participant retrieved"},
      [svc](kit::Id<"Invalid visit ID", "visitId"> id, const Scope& s) { return svc->GetParticipantByVisitID(s, id); });
}

}  // namespace area::programme
