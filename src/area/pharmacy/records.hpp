/*
 * Declares what the pharmacy's endpoints accept and what they answer. Each request body carries a
 * table of rules for its keys, with ids and dates as text types where a rule has to judge their
 * form. Members that equal a row's are taken from the row in model.hpp, so request, row and answer
 * share one definition. The rules judge a request on its own; limits that depend on the stored
 * stock are left to the repository, which checks them under a lock.
 */
#pragma once
// The pharmacy's request bodies and answers; the answers are views of the
// rows in model.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/pharmacy/model.hpp"
#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::pharmacy {

// ---------------------------------------------------------------- requests

struct StockInRequest {
  // Held as text so that the uuid rule below can judge it.
  kit::UuidText medicine_reference_id;
  std::optional<std::string> batch_number;
  std::optional<kit::DateText> expiry_date;  // a text that is no date counts as absent
  double quantity = 0;
  std::optional<platform::Uuid> unit_id;
  std::optional<std::string> unit_text;
  std::optional<double> unit_cost;
  std::optional<std::string> shelf_location;
  std::optional<std::string> notes;

  // The upper limit bounds one booking. The repository checks the resulting balance again, because
  // a quantity that is acceptable alone can exceed the bound once it is added to the stock.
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

  // The quantity has no lower limit here, since a reduction is negative. Whether the stock can
  // bear it is decided in AdjustStock: -5 on an entry of 3 is answered as insufficient.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"stock_id", "required,uuid"},
      {"quantity", "required,lte=1000000"},
  };
};
BOOST_DESCRIBE_STRUCT(AdjustStockRequest, (), (stock_id, quantity, notes))

// The stock list's filters as the query gives them.
struct StockListParams {
  // Ids are still plain text here and expiring is a mere flag, while the repository's filter takes
  // optional ids and a last expiry date. The conversion has to happen before the repository is
  // called.
  std::string search;
  std::string category_id;
  std::string medicine_reference_id;
  bool low_stock = false;
  bool expiring = false;
  std::string sort_by;
  std::string sort_order;
};

struct DispenseItemRequest {
  // The prescription line being served; it can be dispensed once, whichever stock entry is named
  // with it.
  kit::UuidText prescription_item_id;
  kit::UuidText stock_id;
  // Compared with the balance of the entry once that is locked, so a request that passes the rules
  // can still be refused as insufficient.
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

  // min=1 refuses an empty list, and dive carries the check on into each item, whose own rules
  // then apply.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"prescription_id", "required,uuid"},
      {"items", "required,min=1,dive"},
  };
};
BOOST_DESCRIBE_STRUCT(DispenseRequest, (), (prescription_id, items, notes))

struct CreatePOItemRequest {
  kit::UuidText medicine_reference_id;
  // Taken from the row. The expiry date after it is declared by hand, because it arrives as text
  // while the row holds a day.
  PLATFORM_VIEW_MEMBERS(PurchaseOrderItem, (batch_number))
  std::optional<kit::DateText> expiry_date;
  // quantity_received and total_price are not among the accepted members, so a body cannot set
  // them; a new line starts with nothing received.
  PLATFORM_VIEW_MEMBERS(PurchaseOrderItem, (quantity_ordered, unit_id, unit_text, unit_price, notes))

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
  // Number, status and total are left out here, so they cannot come from the body.
  PLATFORM_VIEW_MEMBERS(PurchaseOrder, (supplier_name, supplier_address, notes))
  platform::List<CreatePOItemRequest> items;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"order_date", "omitempty,date"},
      {"items", "required,min=1,dive"},
  };
};
// Lists the members taken from the row as well as those declared here; a key missing from this
// list would not be part of the description.
BOOST_DESCRIBE_STRUCT(PurchaseOrderRequest, (), (order_date, supplier_name, supplier_address, notes, items))

struct ReceivePOItemRequest {
  // The id of the order line, not of the medicine: one order may carry the same medicine on
  // several lines.
  kit::UuidText item_id;
  double quantity_received = 0;
  // Batch and expiry date are part of the stock key, so goods that differ in either are held in
  // separate stock entries.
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

  // As in the other lists, at least one item is needed and each is checked by its own rules.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"items", "required,min=1,dive"},
  };
};
BOOST_DESCRIBE_STRUCT(ReceivePurchaseOrderRequest, (), (items))

// ---------------------------------------------------------------- answers

// The medicine of a stock entry or an order line, answered as it is read.
using MedicineReferenceResponse = MedicineBrief;

// The answers name the rows' members; unit ids are stored, not answered.
PLATFORM_VIEW(MedicineStockSummary, MedicineStock,
              (id, puskesmas_id, medicine_reference_id, batch_number, expiry_date, quantity, unit_text, unit_cost,
               shelf_location, is_active))

struct MedicineStockResponse : MedicineStockSummary {
  // Not a member of MedicineStock, so it cannot be copied from the row. It depends on the current
  // time, which IsExpired in model.hpp takes as an argument.
  bool is_expired = false;
  PLATFORM_VIEW_MEMBERS(MedicineStock, (created_at, updated_at, medicine_reference))
};
// Names only the members added here; those of the summary come in through the base class given as
// the second argument.
BOOST_DESCRIBE_STRUCT(MedicineStockResponse, (MedicineStockSummary),
                      (is_expired, created_at, updated_at, medicine_reference))

PLATFORM_VIEW(StockMovementResponse, StockMovement,
              (id, puskesmas_id, medicine_reference_id, movement_type, quantity, quantity_before, quantity_after,
               batch_number, reference_type, notes, movement_date, created_at))

// A dispensed item as the dispensing tells it: the prescription is named
// once, above the items, and the stock entry always.
struct DispensingResponse {
  platform::Uuid id;
  // Optional so that it can stay empty inside a DispenseResponse, which carries the id itself.
  Opt<platform::Uuid> prescription_id;
  platform::Uuid prescription_item_id;
  // Stock entry and dispensing time are plain values here but optional in the Dispensing row, so
  // whoever fills this answer must have both at hand.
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

PLATFORM_VIEW(PurchaseOrderItemResponse, PurchaseOrderItem,
              (id, medicine_reference_id, batch_number, expiry_date, quantity_ordered, quantity_received, unit_text,
               unit_price, total_price, notes, medicine_reference))

PLATFORM_VIEW(PurchaseOrderSummary, PurchaseOrder,
              (id, puskesmas_id, order_number, order_date, supplier_name, supplier_address, status, total_amount, notes,
               created_at, updated_at))

struct PurchaseOrderResponse : PurchaseOrderSummary {
  // PurchaseOrderSummary has no lines, which suits the order list, since its query does not load
  // them; this type adds them for an order read with its items.
  platform::OmitEmpty<std::vector<PurchaseOrderItemResponse>> items;
};
BOOST_DESCRIBE_STRUCT(PurchaseOrderResponse, (PurchaseOrderSummary), (items))

}  // namespace area::pharmacy
