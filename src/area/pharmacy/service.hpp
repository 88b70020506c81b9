#pragma once
// The rules of the pharmacy: the stock list, stock-in and adjustment with
// their ledger, the dispensing of prescriptions, and purchase orders from
// draft to receipt. Everything keeps to the caller's centre; a record of
// another centre answers as a missing one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/pharmacy/records.hpp"
#include "frame/pagination/pagination.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}
namespace area::master {
class MedicineReferences;
}
namespace area::emr {
class MedicalRecords;
}

namespace area::pharmacy {

class PharmacyRepository;

class PharmacyService {
 public:
  // A dispense runs in a transaction of the pool.
  PharmacyService(std::shared_ptr<PharmacyRepository> repo, std::shared_ptr<const master::MedicineReferences> master,
                  std::shared_ptr<const emr::MedicalRecords> emr, std::shared_ptr<platform::db::Pool> pool);

  platform::Expected<pagination::Page<std::vector<MedicineStockResponse>>> ListStocks(const platform::Scope& s,
                                                                                      const pagination::Params& p,
                                                                                      const StockListParams& f) const;
  platform::Expected<MedicineStockResponse> GetStockByID(const platform::Scope& s, const platform::Uuid& id) const;
  platform::Expected<MedicineStockResponse> AddStock(const platform::Actor& a, const StockInRequest& req) const;
  platform::Expected<MedicineStockResponse> AdjustStock(const platform::Actor& a, const AdjustStockRequest& req) const;
  // A limit below 1 is 50.
  platform::Expected<std::vector<StockMovementResponse>> GetStockMovements(
      const platform::Scope& s, const std::optional<platform::Uuid>& stock_id,
      const std::optional<platform::Uuid>& medicine_id, int64_t limit) const;

  platform::Expected<DispenseResponse> DispensePrescription(const platform::Actor& a, const DispenseRequest& req) const;

  // Texts as the query gives them; a date that does not read drops its bound.
  platform::Expected<pagination::Page<std::vector<PurchaseOrderResponse>>> ListPurchaseOrders(
      const platform::Scope& s, const pagination::Params& p, const std::string& status, const std::string& date_from,
      const std::string& date_to, const std::string& sort_by, const std::string& sort_order) const;
  platform::Expected<PurchaseOrderResponse> GetPurchaseOrderByID(const platform::Scope& s,
                                                                 const platform::Uuid& id) const;
  platform::Expected<PurchaseOrderResponse> CreatePurchaseOrder(const platform::Actor& a,
                                                                const PurchaseOrderRequest& req) const;
  platform::Expected<PurchaseOrderResponse> UpdatePurchaseOrder(const platform::Scope& s, const platform::Uuid& id,
                                                                const PurchaseOrderRequest& req) const;
  platform::Expected<PurchaseOrderResponse> SubmitPurchaseOrder(const platform::Scope& s,
                                                                const platform::Uuid& id) const;
  platform::Expected<PurchaseOrderResponse> ReceivePurchaseOrder(const platform::Actor& a, const platform::Uuid& id,
                                                                 const ReceivePurchaseOrderRequest& req) const;
  platform::Expected<void> CancelPurchaseOrder(const platform::Scope& s, const platform::Uuid& id) const;

 private:
  // The order lines of a create or update, each with its medicine checked,
  // and their total.
  platform::Expected<double> BuildItems(const platform::Context& ctx, const PurchaseOrderRequest& req,
                                        std::vector<PurchaseOrderItem>& items) const;
  platform::Expected<PurchaseOrderResponse> ReadBack(const platform::Scope& s, const platform::Uuid& id) const;

  std::shared_ptr<PharmacyRepository> repo_;
  std::shared_ptr<const master::MedicineReferences> master_;
  std::shared_ptr<const emr::MedicalRecords> emr_;
  std::shared_ptr<platform::db::Pool> pool_;
};

MedicineStockResponse ToMedicineStockResponse(const MedicineStock& s);
PurchaseOrderResponse ToPurchaseOrderResponse(const PurchaseOrder& o);

}  // namespace area::pharmacy
