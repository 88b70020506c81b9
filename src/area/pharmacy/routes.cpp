// The pharmacy under /pharmacy: stock entries and their ledger, dispensing
// of prescriptions, purchase orders; codes pharmacy:read|write.
#include <memory>
#include <string>

#include "area/emr/face.hpp"
#include "area/master/face.hpp"
#include "area/pharmacy/repository.hpp"
#include "area/pharmacy/service.hpp"
#include "frame/kit/area.hpp"
#include "frame/kit/number.hpp"

namespace area::pharmacy {

namespace {

using platform::Actor;
using platform::Scope;
using StockId = kit::Id<"Invalid stock ID">;
using OrderId = kit::Id<"Invalid purchase order ID">;

// The movement list's limit: a whole number from 1 to 100, else 50.
int64_t MovementLimit(const std::string& text) {
  auto v = kit::WholeNumber(text);
  // Out-of-range values are not clamped to the nearest bound: "100" gives 100, but "500", "0" and
  // non-numeric text all give 50.
  return v && *v >= 1 && *v <= 100 ? *v : 50;
}

}  // namespace

void Register(kit::Area& a) {
  // The service gets the pool besides its repository because a dispense spans several repository
  // calls in one transaction: those methods are static and take the caller's Tx. Each handler
  // below captures the shared_ptr by value, which keeps the service alive after Register returns.
  auto svc = std::make_shared<PharmacyService>(std::make_shared<PharmacyRepository>(a.handles.pool),
                                               master::NewMedicineReferences(a.handles.pool),
                                               emr::NewMedicalRecords(a.handles.pool), a.handles.pool);
  auto g = a.Staff("/pharmacy", "pharmacy");

  // Identifiers stay text in these parameters, while the repository's StockFilter wants parsed
  // ones, so the conversion happens between this handler and the query.
  g.Get("/stocks", kit::OK{"Stocks retrieved"}, [svc](const Scope& s, pagination::Params p, const kit::Query& q) {
    StockListParams f;
    f.search = q.Get("search");
    f.category_id = q.Get("category_id");
    f.medicine_reference_id = q.Get("medicine_reference_id");
    f.sort_by = q.Get("sort_by");
    f.sort_order = q.Get("sort_order");
    f.low_stock = q.Get("low_stock") == "true";  // exactly: "TRUE" and "1" leave the filter off
    // Only a flag here; the repository filters by a last day (expiring_until), so the client
    // cannot choose the window.
    f.expiring = q.Get("expiring") == "true";
    return svc->ListStocks(s, p, f);
  });
  g.Get("/stocks/{id}", kit::OK{"Stock retrieved"},
        [svc](StockId id, const Scope& s) { return svc->GetStockByID(s, id); });
  // StockIn adds to an existing entry of the same medicine, batch and expiry date, so a "created"
  // answer does not prove that a new entry exists.
  g.Post("/stocks", kit::Created{"Stock added"},
         [svc](const Actor& a, const kit::Body<StockInRequest>& req) { return svc->AddStock(a, *req); });
  g.Post("/stocks/adjust", kit::OK{"Stock adjusted"},
         [svc](const Actor& a, const kit::Body<AdjustStockRequest>& req) { return svc->AdjustStock(a, *req); });
  g.Post("/dispense", kit::OK{"Prescription dispensed successfully"},
         [svc](const Actor& a, const kit::Body<DispenseRequest>& req) { return svc->DispensePrescription(a, *req); });
  g.Get("/stock-movements", kit::OK{"Stock movements retrieved"},
        [svc](const Scope& s, const kit::Query& q) -> kit::Result<std::vector<StockMovementResponse>> {
          // A value that is no identifier counts as absent.
          auto stock = platform::Uuid::Parse(q.Get("stock_id"));
          // One usable identifier is enough. With both, the stock entry decides; with a malformed
          // stock_id and a valid medicine_id, the answer covers the whole medicine.
          auto medicine = platform::Uuid::Parse(q.Get("medicine_id"));
          // Tests the parsed values, so stock_id=abc alone is refused just like a request with
          // neither.
          if (!stock && !medicine) return kit::BadRequest("stock_id or medicine_id is required");
          return svc->GetStockMovements(s, stock, medicine, MovementLimit(q.Get("limit")));
        });

  g.Get("/purchase-orders", kit::OK{"Purchase orders retrieved"},
        [svc](const Scope& s, pagination::Params p, const kit::Query& q) {
          // The five texts share one type, so a swapped pair would still compile; keep them in the
          // service's parameter order.
          return svc->ListPurchaseOrders(s, p, q.Get("status"), q.Get("date_from"), q.Get("date_to"), q.Get("sort_by"),
                                         q.Get("sort_order"));
        });
  g.Get("/purchase-orders/{id}", kit::OK{"Purchase order retrieved"},
        [svc](const Scope& s, OrderId id) { return svc->GetPurchaseOrderByID(s, id); });
  g.Post(
      "/purchase-orders", kit::Created{"Purchase order created"},
      [svc](const Actor& a, const kit::Body<PurchaseOrderRequest>& req) { return svc->CreatePurchaseOrder(a, *req); });
  // The repository replaces the order's lines as a whole and only while it is a draft.
  g.Put("/purchase-orders/{id}", kit::OK{"Purchase order updated"},
        [svc](const Scope& s, OrderId id, const kit::Body<PurchaseOrderRequest>& req) {
          return svc->UpdatePurchaseOrder(s, id, *req);
        });
  g.Post("/purchase-orders/{id}/submit", kit::OK{"Purchase order submitted"},
         [svc](const Scope& s, OrderId id) { return svc->SubmitPurchaseOrder(s, id); });
  // Takes an Actor, unlike submit and cancel, because receiving also books stock and writes
  // movements.
  g.Post("/purchase-orders/{id}/receive", kit::OK{"Purchase order received"},
         [svc](const Actor& a, OrderId id, const kit::Body<ReceivePurchaseOrderRequest>& req) {
           return svc->ReceivePurchaseOrder(a, id, *req);
         });
  g.Post("/purchase-orders/{id}/cancel", kit::NoContent{},
         [svc](const Scope& s, OrderId id) { return svc->CancelPurchaseOrder(s, id); });
}

}  // namespace area::pharmacy
