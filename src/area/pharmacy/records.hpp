#pragma once
// The pharmacy's rows (stock entries, movements, dispensings, purchase orders
// and their lines), request bodies and answers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::pharmacy {

template <class T>
using Opt = platform::OmitEmpty<std::optional<T>>;

inline constexpr const char* MovementIn = "in";
inline constexpr const char* MovementOut = "out";
inline constexpr const char* ReferenceAdjustment = "adjustment";
inline constexpr const char* ReferenceDispensing = "dispensing";
inline constexpr const char* ReferencePurchase = "purchase";

inline constexpr const char* POStatusDraft = "draft";
inline constexpr const char* POStatusOrdered = "ordered";
inline constexpr const char* POStatusReceived = "received";
inline constexpr const char* POStatusCancelled = "cancelled";

// The five fields of a medicine that stock entries and order lines carry.
struct MedicineBrief {
  platform::Uuid id;
  std::string code;
  std::string name;
  Opt<std::string> generic_name;
  Opt<std::string> strength;
};
BOOST_DESCRIBE_STRUCT(MedicineBrief, (), (id, code, name, generic_name, strength))

// One row of medicine_stocks with its medicine.
struct MedicineStock {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  platform::Uuid medicine_reference_id;
  Opt<std::string> batch_number;
  Opt<platform::DayTime> expiry_date;
  double quantity = 0;
  Opt<platform::Uuid> unit_id;
  Opt<std::string> unit_text;
  double unit_cost = 0;
  Opt<std::string> shelf_location;
  bool is_active = true;
  platform::Time created_at;
  platform::Time updated_at;

  Opt<MedicineBrief> medicine_reference;  // not a column
};
BOOST_DESCRIBE_STRUCT(MedicineStock, (),
                      (id, puskesmas_id, medicine_reference_id, batch_number, expiry_date, quantity, unit_id, unit_text,
                       unit_cost, shelf_location, is_active, created_at, updated_at, medicine_reference))

// True from 00:00 UTC of the expiry date on; never without one.
bool IsExpired(const MedicineStock& s, const platform::Time& now);

// One row of stock_movements.
struct StockMovement {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  Opt<platform::Uuid> stock_id;
  platform::Uuid medicine_reference_id;
  std::string movement_type;
  double quantity = 0;
  Opt<double> quantity_before;
  Opt<double> quantity_after;
  Opt<std::string> batch_number;
  Opt<platform::DayTime> expiry_date;
  Opt<platform::Uuid> unit_id;
  Opt<std::string> unit_text;
  Opt<std::string> reference_type;
  Opt<platform::Uuid> reference_id;
  Opt<std::string> notes;
  platform::Time movement_date;
  platform::Time created_at;
  Opt<platform::Uuid> created_by;
};
BOOST_DESCRIBE_STRUCT(StockMovement, (),
                      (id, puskesmas_id, stock_id, medicine_reference_id, movement_type, quantity, quantity_before,
                       quantity_after, batch_number, expiry_date, unit_id, unit_text, reference_type, reference_id,
                       notes, movement_date, created_at, created_by))

// One row of dispensings.
struct Dispensing {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  platform::Uuid prescription_id;
  platform::Uuid prescription_item_id;
  Opt<platform::Uuid> stock_id;
  double quantity_dispensed = 0;
  Opt<std::string> unit_text;
  std::string status;
  Opt<platform::Time> dispensed_at;
  Opt<platform::Uuid> dispensed_by;
  Opt<std::string> notes;
  platform::Time created_at;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Dispensing, (),
                      (id, puskesmas_id, prescription_id, prescription_item_id, stock_id, quantity_dispensed, unit_text,
                       status, dispensed_at, dispensed_by, notes, created_at, updated_at))

// One row of purchase_order_items with its medicine.
struct PurchaseOrderItem {
  platform::Uuid id;
  platform::Uuid purchase_order_id;
  platform::Uuid medicine_reference_id;
  Opt<std::string> batch_number;
  Opt<platform::DayTime> expiry_date;
  double quantity_ordered = 0;
  double quantity_received = 0;
  Opt<platform::Uuid> unit_id;
  Opt<std::string> unit_text;
  double unit_price = 0;
  double total_price = 0;
  Opt<std::string> notes;
  platform::Time created_at;

  Opt<MedicineBrief> medicine_reference;  // not a column
};
BOOST_DESCRIBE_STRUCT(PurchaseOrderItem, (),
                      (id, purchase_order_id, medicine_reference_id, batch_number, expiry_date, quantity_ordered,
                       quantity_received, unit_id, unit_text, unit_price, total_price, notes, created_at,
                       medicine_reference))

// One row of purchase_orders; its lines are filled by the one-order reader.
struct PurchaseOrder {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string order_number;
  platform::DayTime order_date;
  Opt<std::string> supplier_name;
  Opt<std::string> supplier_address;
  std::string status;
  double total_amount = 0;
  Opt<std::string> notes;
  platform::Time created_at;
  platform::Time updated_at;
  Opt<platform::Uuid> created_by;

  std::vector<PurchaseOrderItem> items;  // not a column
};
BOOST_DESCRIBE_STRUCT(PurchaseOrder, (),
                      (id, puskesmas_id, order_number, order_date, supplier_name, supplier_address, status,
                       total_amount, notes, created_at, updated_at, created_by))

// ---------------------------------------------------------------- requests

struct StockInRequest {
  kit::UuidText medicine_reference_id;
  std::optional<std::string> batch_number;
  std::optional<kit::DateText> expiry_date;  // a text that is no date counts as absent
  double quantity = 0;
  std::optional<platform::Uuid> unit_id;
  std::optional<std::string> unit_text;
  std::optional<double> unit_cost;
  std::optional<std::string> shelf_location;
  std::optional<std::string> notes;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"medicine_reference_id", "required,uuid"},
      {"expiry_date", "omitempty,date"},
      {"quantity", "required,gt=0,lte=1000000"},
      {"unit_cost", "omitempty,lte=1000000000000"},
  };
};
BOOST_DESCRIBE_STRUCT(StockInRequest, (),
                      (medicine_reference_id, batch_number, expiry_date, quantity, unit_id, unit_text, unit_cost,
                       shelf_location, notes))

struct AdjustStockRequest {
  kit::UuidText stock_id;
  double quantity = 0;  // the signed change
  std::optional<std::string> notes;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"stock_id", "required,uuid"},
      {"quantity", "required,lte=1000000"},
  };
};
BOOST_DESCRIBE_STRUCT(AdjustStockRequest, (), (stock_id, quantity, notes))

// The stock list's filters as the query gives them.
struct StockListParams {
  std::string search;
  std::string category_id;
  std::string medicine_reference_id;
  bool low_stock = false;
  bool expiring = false;
  std::string sort_by;
  std::string sort_order;
};

struct DispenseItemRequest {
  kit::UuidText prescription_item_id;
  kit::UuidText stock_id;
  double quantity_dispensed = 0;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"prescription_item_id", "required,uuid"},
      {"stock_id", "required,uuid"},
      {"quantity_dispensed", "required,gt=0,lte=1000000"},
  };
};
BOOST_DESCRIBE_STRUCT(DispenseItemRequest, (), (prescription_item_id, stock_id, quantity_dispensed))

struct DispenseRequest {
  kit::UuidText prescription_id;
  platform::List<DispenseItemRequest> items;
  std::optional<std::string> notes;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"prescription_id", "required,uuid"},
      {"items", "required,min=1,dive"},
  };
};
BOOST_DESCRIBE_STRUCT(DispenseRequest, (), (prescription_id, items, notes))

struct CreatePOItemRequest {
  kit::UuidText medicine_reference_id;
  std::optional<std::string> batch_number;
  std::optional<kit::DateText> expiry_date;
  double quantity_ordered = 0;
  std::optional<platform::Uuid> unit_id;
  std::optional<std::string> unit_text;
  double unit_price = 0;
  std::optional<std::string> notes;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"medicine_reference_id", "required,uuid"},
      {"expiry_date", "omitempty,date"},
      {"quantity_ordered", "required,gt=0,lte=1000000"},
      {"unit_price", "gte=0,lte=1000000000000"},
  };
};
BOOST_DESCRIBE_STRUCT(CreatePOItemRequest, (),
                      (medicine_reference_id, batch_number, expiry_date, quantity_ordered, unit_id, unit_text,
                       unit_price, notes))

// The body of a create and of an update (which rewrites the whole draft).
struct PurchaseOrderRequest {
  kit::DateText order_date;  // empty: now at a create, the stored date at an update
  std::optional<std::string> supplier_name;
  std::optional<std::string> supplier_address;
  std::optional<std::string> notes;
  platform::List<CreatePOItemRequest> items;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"order_date", "omitempty,date"},
      {"items", "required,min=1,dive"},
  };
};
BOOST_DESCRIBE_STRUCT(PurchaseOrderRequest, (), (order_date, supplier_name, supplier_address, notes, items))

struct ReceivePOItemRequest {
  kit::UuidText item_id;
  double quantity_received = 0;
  std::optional<std::string> batch_number;
  std::optional<kit::DateText> expiry_date;
  std::optional<std::string> shelf_location;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"item_id", "required,uuid"},
      {"quantity_received", "required,gt=0,lte=1000000"},
      {"expiry_date", "omitempty,date"},
  };
};
BOOST_DESCRIBE_STRUCT(ReceivePOItemRequest, (), (item_id, quantity_received, batch_number, expiry_date, shelf_location))

struct ReceivePurchaseOrderRequest {
  platform::List<ReceivePOItemRequest> items;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"items", "required,min=1,dive"},
  };
};
BOOST_DESCRIBE_STRUCT(ReceivePurchaseOrderRequest, (), (items))

// ---------------------------------------------------------------- answers

// The medicine of a stock entry or an order line, answered as it is read.
using MedicineReferenceResponse = MedicineBrief;

struct MedicineStockResponse {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  platform::Uuid medicine_reference_id;
  Opt<std::string> batch_number;
  Opt<platform::Time> expiry_date;
  double quantity = 0;
  Opt<std::string> unit_text;
  double unit_cost = 0;
  Opt<std::string> shelf_location;
  bool is_active = false;
  bool is_expired = false;
  platform::Time created_at;
  platform::Time updated_at;
  Opt<MedicineReferenceResponse> medicine_reference;
};
BOOST_DESCRIBE_STRUCT(MedicineStockResponse, (),
                      (id, puskesmas_id, medicine_reference_id, batch_number, expiry_date, quantity, unit_text,
                       unit_cost, shelf_location, is_active, is_expired, created_at, updated_at, medicine_reference))

struct StockMovementResponse {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  platform::Uuid medicine_reference_id;
  std::string movement_type;
  double quantity = 0;
  Opt<double> quantity_before;
  Opt<double> quantity_after;
  Opt<std::string> batch_number;
  Opt<std::string> reference_type;
  Opt<std::string> notes;
  platform::Time movement_date;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(StockMovementResponse, (),
                      (id, puskesmas_id, medicine_reference_id, movement_type, quantity, quantity_before,
                       quantity_after, batch_number, reference_type, notes, movement_date, created_at))

struct DispensingResponse {
  platform::Uuid id;
  Opt<platform::Uuid> prescription_id;
  platform::Uuid prescription_item_id;
  platform::Uuid stock_id;
  double quantity_dispensed = 0;
  std::string status;
  platform::Time dispensed_at;
  Opt<platform::Time> created_at;
};
BOOST_DESCRIBE_STRUCT(DispensingResponse, (),
                      (id, prescription_id, prescription_item_id, stock_id, quantity_dispensed, status, dispensed_at,
                       created_at))

struct DispenseResponse {
  platform::Uuid prescription_id;
  std::vector<DispensingResponse> items;
  platform::Time dispensed_at;
};
BOOST_DESCRIBE_STRUCT(DispenseResponse, (), (prescription_id, items, dispensed_at))

struct PurchaseOrderItemResponse {
  platform::Uuid id;
  platform::Uuid medicine_reference_id;
  Opt<std::string> batch_number;
  Opt<platform::Time> expiry_date;
  double quantity_ordered = 0;
  double quantity_received = 0;
  Opt<std::string> unit_text;
  double unit_price = 0;
  double total_price = 0;
  Opt<std::string> notes;
  Opt<MedicineReferenceResponse> medicine_reference;
};
BOOST_DESCRIBE_STRUCT(PurchaseOrderItemResponse, (),
                      (id, medicine_reference_id, batch_number, expiry_date, quantity_ordered, quantity_received,
                       unit_text, unit_price, total_price, notes, medicine_reference))

struct PurchaseOrderResponse {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string order_number;
  platform::Time order_date;
  Opt<std::string> supplier_name;
  Opt<std::string> supplier_address;
  std::string status;
  double total_amount = 0;
  Opt<std::string> notes;
  platform::Time created_at;
  platform::Time updated_at;
  platform::OmitEmpty<std::vector<PurchaseOrderItemResponse>> items;
};
BOOST_DESCRIBE_STRUCT(PurchaseOrderResponse, (),
                      (id, puskesmas_id, order_number, order_date, supplier_name, supplier_address, status,
                       total_amount, notes, created_at, updated_at, items))

}  // namespace area::pharmacy
