#pragma once
// Radiology's request body and answers; the answers take the types of the
// rows in model.hpp where they carry a row's member as it is.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/radiology/model.hpp"
#include "area/user/face.hpp"
#include "area/visit/face.hpp"
#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::radiology {

struct RadiologyOrderItemRequest {
  PLATFORM_VIEW_MEMBERS(RadiologyOrderItem, (examination_name, body_part, notes))

  // The limits are the columns' widths.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"examination_name", "required,max=255"},
      {"body_part", "omitempty,max=100"},
  };
};
BOOST_DESCRIBE_STRUCT(RadiologyOrderItemRequest, (), (examination_name, body_part, notes))

struct CreateRadiologyOrderRequest {
  kit::UuidText visit_id;
  std::optional<std::string> clinical_findings;
  std::optional<std::string> request_notes;
  std::string priority;
  std::optional<std::string> modality;              // "radiology" when absent or empty
  platform::List<RadiologyOrderItemRequest> items;  // [] is present: the min rule answers it

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"visit_id", "required,uuid"},
      {"priority", "required,max=20"},
      {"modality", "omitempty,max=50"},
      {"items", "required,min=1,dive"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateRadiologyOrderRequest, (),
                      (visit_id, clinical_findings, request_notes, priority, modality, items))

// An examination as answered: its texts always present, "" when not stored.
struct RadiologyOrderItemResponse {
  PLATFORM_VIEW_MEMBERS(RadiologyOrderItem, (id, examination_name))
  std::string body_part;
  std::string notes;
};
BOOST_DESCRIBE_STRUCT(RadiologyOrderItemResponse, (), (id, examination_name, body_part, notes))

// The order as answered: its texts always present ("" when not stored), its
// visit and creator in their own answers. The modality is stored, not
// answered.
struct RadiologyOrderResponse {
  PLATFORM_VIEW_MEMBERS(RadiologyOrder, (id, visit_id))
  Opt<visit::VisitResponse> visit;
  PLATFORM_VIEW_MEMBERS(RadiologyOrder, (puskesmas_id, order_number, order_date))
  std::string clinical_findings;
  std::string request_notes;
  std::string status;
  std::string priority;
  platform::OmitEmpty<std::vector<RadiologyOrderItemResponse>> items;
  PLATFORM_VIEW_MEMBERS(RadiologyOrder, (created_at, created_by))
  Opt<area::user::UserResponse> creator;
  PLATFORM_VIEW_MEMBERS(RadiologyOrder, (updated_at))
};
BOOST_DESCRIBE_STRUCT(RadiologyOrderResponse, (),
                      (id, visit_id, visit, puskesmas_id, order_number, order_date, clinical_findings, request_notes,
                       status, priority, items, created_at, created_by, creator, updated_at))

RadiologyOrderResponse ToRadiologyOrderResponse(const RadiologyOrder& o);

}  // namespace area::radiology
