#pragma once
// The laboratory's orders, their items (one per ordered test) and the items'
// results: one row of each table, described once.
#include <optional>
#include <string>
#include <vector>

#include "area/master/face.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::laboratory {

template <class T>
using Opt = platform::OmitEmpty<std::optional<T>>;

// Order statuses.
inline constexpr const char* OrderStatusPending = "pending";
// Result statuses.
inline constexpr const char* ResultStatusEntered = "entered";

// One row of lab_results.
struct LabResult {
  platform::Uuid id;
  platform::Uuid lab_order_item_id;
  Opt<double> result_value_numeric;
  Opt<std::string> result_value_text;
  Opt<std::string> result_value_option;
  Opt<std::string> unit;
  Opt<std::string> abnormal_flag;
  Opt<std::string> reference_range;
  Opt<std::string> notes;
  std::string status;
  Opt<platform::Time> entered_at;
  Opt<platform::Uuid> entered_by;
  Opt<platform::Time> verified_at;
  Opt<platform::Uuid> verified_by;
  platform::Time created_at;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(LabResult, (),
                      (id, lab_order_item_id, result_value_numeric, result_value_text, result_value_option, unit,
                       abnormal_flag, reference_range, notes, status, entered_at, entered_by, verified_at, verified_by,
                       created_at, updated_at))

// One row of lab_order_items with its test and its result.
struct LabOrderItem {
  platform::Uuid id;
  platform::Uuid lab_order_id;
  platform::Uuid lab_test_id;
  int priority = 0;
  std::string status;
  Opt<platform::Time> specimen_collected_at;
  Opt<platform::Uuid> specimen_collected_by;
  Opt<std::string> specimen_notes;
  Opt<std::string> notes;
  platform::Time created_at;

  Opt<master::LabTest> lab_test;
  Opt<LabResult> lab_result;
};
BOOST_DESCRIBE_STRUCT(LabOrderItem, (),
                      (id, lab_order_id, lab_test_id, priority, status, specimen_collected_at, specimen_collected_by,
                       specimen_notes, notes, created_at, lab_test, lab_result))

// One row of lab_orders; its items are filled by the readers, in priority
// order.
struct LabOrder {
  platform::Uuid id;
  platform::Uuid visit_id;
  Opt<platform::Uuid> medical_record_id;
  platform::Uuid puskesmas_id;
  std::string order_number;
  platform::Time order_date;
  std::string status;
  Opt<std::string> notes;
  platform::Time created_at;
  Opt<platform::Uuid> created_by;

  std::vector<LabOrderItem> lab_order_items;  // not a column
};
BOOST_DESCRIBE_STRUCT(LabOrder, (),
                      (id, visit_id, medical_record_id, puskesmas_id, order_number, order_date, status, notes,
                       created_at, created_by))
PLATFORM_LEFT_OUT(LabOrder, lab_order_items)  // filled and answered by hand

}  // namespace area::laboratory
