// The laboratory under /laboratory: orders, their items' specimens and
// results, and the verification of results; codes laboratory:read|write.
#include <memory>
#include <string>

#include "area/laboratory/repository.hpp"
#include "area/laboratory/service.hpp"
#include "frame/kit/area.hpp"
#include "platform/json/decode.hpp"

namespace area::laboratory {

namespace {

using platform::Actor;
using platform::Scope;
using OrderId = kit::Id<"Invalid lab order ID">;
using ItemId = kit::Id<"Invalid item ID", "itemId">;
using ResultId = kit::Id<"Invalid result ID", "resultId">;

// The specimen's body: a missing, empty or unreadable one records the
// specimen without notes.
struct SpecimenBody {
  RecordSpecimenRequest value;
  // Reads the request itself, so that a bad body is not refused before the handler runs. The
  // specimen's collection counts even when its notes can't be read.
  static kit::Result<SpecimenBody> From(const platform::http::Request& r) {
    SpecimenBody out;
    // A failed decode may have filled part of the value, so it is replaced by a fresh one.
    if (!platform::json::DecodeInto(out.value, r.Body())) out.value = RecordSpecimenRequest{};
    return out;
  }
};

}  // namespace

// The handlers each hold a copy of the shared pointer, which keeps the one service alive after
// this function returns. Handlers that stamp a user take an Actor; reads and the order update,
// which record no user, take a Scope.
void Register(kit::Area& a) {
  auto svc = std::make_shared<LaboratoryService>(std::make_shared<LaboratoryRepository>(a.handles.pool));
  auto g = a.Staff("/laboratory", "laboratory");

  g.Get("/orders/by-visit", kit::OK{"Lab orders retrieved"},
        [svc](const Scope& s, kit::Required<"visit_id"> visit) -> kit::Result<std::vector<LabOrderResponse>> {
          // The visit id comes as plain query text, so it is parsed here and a malformed one is
          // refused before the service is called.
          auto visit_id = platform::Uuid::Parse(*visit);
          if (!visit_id) return kit::BadRequest("Invalid visit ID");
          return svc->ListLabOrdersByVisit(s, *visit_id);
        });
  // The filters are passed on as raw text; the service turns the dates into bounds.
  g.Get("/orders", kit::OK{"Lab orders retrieved"}, [svc](const Scope& s, pagination::Params p, const kit::Query& q) {
    return svc->ListLabOrders(s, p, q.Get("from_date"), q.Get("to_date"), q.Get("status"));
  });
  g.Get("/orders/{id}", kit::OK{"Lab order retrieved"},
        [svc](const Scope& s, OrderId id) { return svc->GetLabOrderByID(s, id); });
  g.Post("/orders", kit::Created{"Lab order created"},
         [svc](const Actor& a, const kit::Body<CreateLabOrderRequest>& req) { return svc->CreateLabOrder(a, *req); });
  g.Put("/orders/{id}", kit::OK{"Lab order updated"},
        [svc](const Scope& s, OrderId id, const kit::Body<UpdateLabOrderRequest>& req) {
          return svc->UpdateLabOrder(s, id, *req);
        });
  g.Post("/order-items/{itemId}/specimen", kit::OK{"Specimen recorded"},
         [svc](const Actor& a, ItemId id, const SpecimenBody& body) { return svc->RecordSpecimen(a, id, body.value); });
  g.Post(
      "/order-items/{itemId}/result", kit::OK{"Lab result entered"},
      [svc](const Actor& a, ItemId id, const kit::Json<EnterLabResultRequest>& req) -> kit::Result<LabResultResponse> {
        // An empty flag is allowed and stored as sent; the codes' rule
        // applies to any other.
        EnterLabResultRequest checked = *req;
        // Only the copy is changed. For a flag of "" the copy has none, so omitempty skips the
        // code list, while *req still carries "" to storage. A flag of "X" stays in the copy and
        // is refused.
        auto& flag = checked.abnormal_flag.value;
        if (flag && flag->empty()) flag.reset();
        if (auto refused = kit::Validate(checked)) return std::unexpected(std::move(*refused));
        return svc->EnterLabResult(a, id, *req);
      });
  g.Post("/results/{resultId}/verify", kit::OK{"Lab result verified"},
         [svc](const Actor& a, ResultId id) { return svc->VerifyLabResult(a, id); });
}

}  // namespace area::laboratory
