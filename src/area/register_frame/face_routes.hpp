#pragma once
// The routes of a register, for the routes of the registers (the face
// without the route kit is area/register_frame/face.hpp).
#include <memory>
#include <string>

#include "area/register_frame/face.hpp"
#include "frame/kit/area.hpp"
#include "platform/scope.hpp"

namespace area::register_frame {

// The five routes of a register that has them all: GET /visit/{visitId},
// GET /{id}, POST /, PUT /{id}, DELETE /{id}. The steps read in the frame's
// order: the path id, the body, then the caller.
struct Messages {
  std::string retrieved, created, updated, deleted;
};

using RecordId = kit::Id<"Invalid ID">;
using VisitId = kit::Id<"Invalid Visit ID", "visitId">;

template <class M>
void DeclareRoutes(kit::Section& g, const std::shared_ptr<const Register<M>>& reg, const Messages& m) {
  using platform::Actor;
  using platform::Scope;
  g.Get("/visit/{visitId}", kit::OK{m.retrieved},
        [reg](VisitId visit, const Scope& s) { return reg->GetByVisit(s, visit); });
  g.Get("/{id}", kit::OK{m.retrieved}, [reg](RecordId id, const Scope& s) { return reg->GetByID(s, id); });
  g.Post("/", kit::Created{m.created},
         [reg](const kit::Json<typename M::CreateRequest>& req, const Actor& a) { return reg->Create(a, *req); });
  g.Put("/{id}", kit::OK{m.updated},
        [reg](RecordId id, const kit::Json<typename M::UpdateRequest>& req, const Actor& a) {
          return reg->Update(a, id, *req);
        });
  g.Delete("/{id}", kit::Done{m.deleted}, [reg](RecordId id, const Actor& a) { return reg->Delete(a, id); });
}

}  // namespace area::register_frame
