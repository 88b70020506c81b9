// The bill of a visit under /billing, codes billing:read|write.
#include <expected>
#include <memory>
#include <string>

#include "area/billing/repository.hpp"
#include "area/billing/service.hpp"
#include "frame/kit/area.hpp"

namespace area::billing {

namespace {

using platform::Actor;
using platform::Scope;

// The visit of a billing route: the path's {visit_id}, or the query's
// visit_id when the path segment is empty.
struct BillingVisitId {
  platform::Uuid value;
  operator const platform::Uuid&() const { return value; }  // NOLINT: an id is a UUID

  static kit::Result<BillingVisitId> From(const kit::Request& r) {
    std::string text = r.Param("visit_id");
    if (text.empty()) text = r.Query("visit_id");
    if (text.empty()) return kit::BadRequest("visit_id is required");
    auto id = platform::Uuid::Parse(text);
    if (!id) return kit::BadRequest("Invalid visit ID");
    return BillingVisitId{*id};
  }
};

}  // namespace

void Register(kit::Area& a) {
  auto svc = std::make_shared<BillingService>(std::make_shared<BillingRepository>(a.handles.pool), a.handles.pool);
  auto g = a.Staff("/billing", "billing");

  g.Get("/visits/{visit_id}", kit::OK{"Billing summary retrieved"},
        [svc](const Scope& s, BillingVisitId id) { return svc->GetVisitBilling(s, id); });
  g.Post("/visits/{visit_id}/charges", kit::Created{"Charge added"},
         [svc](const Actor& a, BillingVisitId id, const kit::Body<AddChargeRequest>& req) {
           return svc->AddCharge(a, id, *req);
         });
  g.Post("/visits/{visit_id}/payments", kit::Created{"Payment recorded"},
         [svc](const Actor& a, BillingVisitId id, const kit::Body<CreatePaymentRequest>& req) {
           return svc->CreatePayment(a, id, *req);
         });
}

}  // namespace area::billing
