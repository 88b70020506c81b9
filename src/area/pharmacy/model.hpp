/*
 * Describes the pharmacy's table rows as plain structs that the repository reads and writes and
 * the answers take their members from. After each struct comes a description of its members, from
 * which the repository derives its column lists, so struct, description and table have to change
 * together. Members marked as no column carry joined or separately loaded data. The text constants
 * are the values stored in the type and status columns.
 */
#pragma once
// The pharmacy's rows: stock entries, movements, dispensings, purchase orders
// and their lines, each table's row described once.
#include <optional>
#include <string>
#include <vector>

#include "area/master/face.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::pharmacy {

// An optional wrapped once more; code that needs the optional itself reaches it through the member
// value, as in batch_number.value.
template <class T>
using Opt = platform::OmitEmpty<std::optional<T>>;

// Stored as text in movement_type, so changing a value here would set new rows apart from those
// already written.
inline constexpr const char* MovementIn = "in";
inline constexpr const char* MovementOut = "out";
// Tells what caused a movement. For a dispensing, reference_id holds the dispensing's id, for a
// purchase the order's; an adjustment leaves it empty.
inline constexpr const char* ReferenceAdjustment = "adjustment";
inline constexpr const char* ReferenceDispensing = "dispensing";
inline constexpr const char* ReferencePurchase = "purchase";

// The repository's SQL also spells 'draft' and 'received' out as literals, so a changed value has
// to be changed there as well.
inline constexpr const char* POStatusDraft = "draft";
inline constexpr const char* POStatusOrdered = "ordered";
inline constexpr const char* POStatusReceived = "received";
inline constexpr const char* POStatusCancelled = "cancelled";

// The five fields of a medicine that stock entries and order lines carry.
PLATFORM_VIEW(MedicineBrief, master::MedicineReference, (id, code, name, generic_name, strength))

// One row of medicine_stocks with its medicine.
struct MedicineStock {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  platform::Uuid medicine_reference_id;
  // Batch and expiry date, with the centre and the medicine, are the key by which incoming goods
  // find their entry. For that key an absent batch equals an empty one, and an absent expiry date
  // equals 9999-12-31.
  Opt<std::string> batch_number;
  Opt<platform::DayTime> expiry_date;
  // The current balance. The repository changes it in the same transaction that writes the
  // matching movement.
  double quantity = 0;
  Opt<platform::Uuid> unit_id;
  Opt<std::string> unit_text;
  double unit_cost = 0;
  Opt<std::string> shelf_location;
  bool is_active = true;
  platform::Time created_at;
  platform::Time updated_at;

  // Filled from the joined medicine, whose columns are selected under this member's name.
  Opt<MedicineBrief> medicine_reference;  // not a column
};
// A new column must be listed here too, or the select and insert lists made from this description
// will not know it.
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
  // Signed where stock is adjusted or dispensed: taking 8 from 50 is stored as -8, with 50 before
  // and 42 after.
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
  // When the goods moved, as given by the code; created_at is left to the database.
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
  // Unique in the table: the insert of a dispensing uses it as its conflict target, so an item has
  // at most one row.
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
  // Set to 0 when the line is inserted and overwritten by a receipt with the figure of its plan.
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
  // Drawn from a database function while the order is being created; an update leaves it alone.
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
PLATFORM_LEFT_OUT(PurchaseOrder, items)  // filled and answered by hand

}  // namespace area::pharmacy
