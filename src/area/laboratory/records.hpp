#pragma once
// The laboratory's orders, their items (one per ordered test) and the items'
// results: rows, request bodies and answers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/master/face.hpp"
#include "frame/kit/text.hpp"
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

// ---------------------------------------------------------------- requests

struct CreateLabOrderRequest {
  kit::UuidText visit_id;
  std::string medical_record_id;             // empty: none
  platform::List<std::string> lab_test_ids;  // [] is present: the min rule answers it
  std::optional<std::string> notes;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"visit_id", "required,uuid"},
      {"medical_record_id", "omitempty,uuid"},
      {"lab_test_ids", "required,min=1,dive,uuid"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateLabOrderRequest, (), (visit_id, medical_record_id, lab_test_ids, notes))

// An absent or null key leaves its column as it is.
struct UpdateLabOrderRequest {
  std::optional<std::string> status;
  std::optional<std::string> notes;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"status", "omitempty,oneof=pending specimen_collected in_progress completed cancelled"},
  };
};
BOOST_DESCRIBE_STRUCT(UpdateLabOrderRequest, (), (status, notes))

struct RecordSpecimenRequest {
  std::optional<std::string> specimen_notes;
};
BOOST_DESCRIBE_STRUCT(RecordSpecimenRequest, (), (specimen_notes))

// The values of a result, stored as sent; an absent key stores NULL. The
// abnormal flag is one of the codes (N normal, H/L high/low, HH/LL
// critically high/low) or empty.
struct EnterLabResultRequest {
  std::optional<double> result_value_numeric;
  std::optional<std::string> result_value_text;
  std::optional<std::string> result_value_option;
  std::optional<std::string> unit;
  std::optional<std::string> abnormal_flag;
  std::optional<std::string> reference_range;
  std::optional<std::string> notes;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"unit", "omitempty,max=50"},
      {"abnormal_flag", "omitempty,oneof=N H L HH LL"},
  };
};
BOOST_DESCRIBE_STRUCT(EnterLabResultRequest, (),
                      (result_value_numeric, result_value_text, result_value_option, unit, abnormal_flag,
                       reference_range, notes))

// ---------------------------------------------------------------- answers

struct LabTestBriefResponse {
  platform::Uuid id;
  std::string code;
  std::string name;
  std::string result_type;
  Opt<std::string> unit;
  Opt<double> reference_min;
  Opt<double> reference_max;
};
BOOST_DESCRIBE_STRUCT(LabTestBriefResponse, (), (id, code, name, result_type, unit, reference_min, reference_max))

struct LabResultResponse {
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
  Opt<platform::Time> verified_at;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(LabResultResponse, (),
                      (id, lab_order_item_id, result_value_numeric, result_value_text, result_value_option, unit,
                       abnormal_flag, reference_range, notes, status, entered_at, verified_at, created_at))

struct LabOrderItemResponse {
  platform::Uuid id;
  platform::Uuid lab_order_id;
  platform::Uuid lab_test_id;
  int priority = 0;
  std::string status;
  Opt<platform::Time> specimen_collected_at;
  Opt<std::string> specimen_notes;
  Opt<std::string> notes;
  platform::Time created_at;
  Opt<LabTestBriefResponse> lab_test;
  Opt<LabResultResponse> lab_result;
};
BOOST_DESCRIBE_STRUCT(LabOrderItemResponse, (),
                      (id, lab_order_id, lab_test_id, priority, status, specimen_collected_at, specimen_notes, notes,
                       created_at, lab_test, lab_result))

struct LabOrderResponse {
  platform::Uuid id;
  platform::Uuid visit_id;
  Opt<platform::Uuid> medical_record_id;
  platform::Uuid puskesmas_id;
  std::string order_number;
  platform::Time order_date;
  std::string status;
  Opt<std::string> notes;
  platform::Time created_at;
  platform::OmitEmpty<std::vector<LabOrderItemResponse>> lab_order_items;
};
BOOST_DESCRIBE_STRUCT(LabOrderResponse, (),
                      (id, visit_id, medical_record_id, puskesmas_id, order_number, order_date, status, notes,
                       created_at, lab_order_items))

LabResultResponse ToLabResultResponse(const LabResult& r);
LabOrderItemResponse ToLabOrderItemResponse(const LabOrderItem& item);
LabOrderResponse ToLabOrderResponse(const LabOrder& o);

}  // namespace area::laboratory
