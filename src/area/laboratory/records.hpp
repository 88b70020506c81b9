#pragma once
// The laboratory's request bodies and answers; the answers are views of the
// rows in model.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/laboratory/model.hpp"
#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::laboratory {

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
  PLATFORM_VIEW_MEMBERS(LabResult, (result_value_numeric, result_value_text, result_value_option, unit, abnormal_flag,
                                    reference_range, notes))

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"unit", "omitempty,max=50"},
      {"abnormal_flag", "omitempty,oneof=N H L HH LL"},
  };
};
BOOST_DESCRIBE_STRUCT(EnterLabResultRequest, (),
                      (result_value_numeric, result_value_text, result_value_option, unit, abnormal_flag,
                       reference_range, notes))

// ---------------------------------------------------------------- answers

// The answers name the rows' members; who entered or verified a result is
// stored, not answered.
PLATFORM_VIEW(LabTestBriefResponse, master::LabTest, (id, code, name, result_type, unit, reference_min, reference_max))

PLATFORM_VIEW(LabResultResponse, LabResult,
              (id, lab_order_item_id, result_value_numeric, result_value_text, result_value_option, unit, abnormal_flag,
               reference_range, notes, status, entered_at, verified_at, created_at))

PLATFORM_VIEW(LabOrderItemSummary, LabOrderItem,
              (id, lab_order_id, lab_test_id, priority, status, specimen_collected_at, specimen_notes, notes,
               created_at))

struct LabOrderItemResponse : LabOrderItemSummary {
  Opt<LabTestBriefResponse> lab_test;
  Opt<LabResultResponse> lab_result;
};
BOOST_DESCRIBE_STRUCT(LabOrderItemResponse, (LabOrderItemSummary), (lab_test, lab_result))

PLATFORM_VIEW(LabOrderSummary, LabOrder,
              (id, visit_id, medical_record_id, puskesmas_id, order_number, order_date, status, notes, created_at))

struct LabOrderResponse : LabOrderSummary {
  platform::OmitEmpty<std::vector<LabOrderItemResponse>> lab_order_items;
};
BOOST_DESCRIBE_STRUCT(LabOrderResponse, (LabOrderSummary), (lab_order_items))

// The order's answer with its items in their order.
LabOrderResponse ToLabOrderResponse(const LabOrder& o);

}  // namespace area::laboratory
