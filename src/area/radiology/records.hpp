#pragma once
// Radiology orders of a visit with their examinations: rows, the request
// body and the answer.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/user/face.hpp"
#include "area/visit/model.hpp"
#include "area/visit/records.hpp"
#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::radiology {

template <class T>
using Opt = platform::OmitEmpty<std::optional<T>>;

inline constexpr const char* OrderStatusPending = "pending";
inline constexpr const char* DefaultModality = "radiology";

// One row of radiology_order_items.
struct RadiologyOrderItem {
  platform::Uuid id;
  platform::Uuid radiology_order_id;
  std::string examination_name;
  Opt<std::string> body_part;
  Opt<std::string> notes;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(RadiologyOrderItem, (), (id, radiology_order_id, examination_name, body_part, notes, created_at))

// One row of radiology_orders with what the readers load of it.
struct RadiologyOrder {
  platform::Uuid id;
  platform::Uuid visit_id;
  platform::Uuid puskesmas_id;
  std::string order_number;
  platform::DayTime order_date;
  Opt<std::string> clinical_findings;
  Opt<std::string> request_notes;
  Opt<std::string> status;
  Opt<std::string> priority;
  Opt<std::string> modality;
  platform::Time created_at;
  Opt<platform::Uuid> created_by;
  platform::Time updated_at;

  Opt<model::Visit> visit;  // with its patient
  Opt<user::User> creator;
  std::vector<RadiologyOrderItem> items;  // not a column
};
BOOST_DESCRIBE_STRUCT(RadiologyOrder, (),
                      (id, visit_id, puskesmas_id, order_number, order_date, clinical_findings, request_notes, status,
                       priority, modality, created_at, created_by, updated_at, visit, creator))

struct RadiologyOrderItemRequest {
  std::string examination_name;
  std::optional<std::string> body_part;
  std::optional<std::string> notes;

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

struct RadiologyOrderItemResponse {
  platform::Uuid id;
  std::string examination_name;
  std::string body_part;
  std::string notes;
};
BOOST_DESCRIBE_STRUCT(RadiologyOrderItemResponse, (), (id, examination_name, body_part, notes))

// The modality is stored, not answered.
struct RadiologyOrderResponse {
  platform::Uuid id;
  platform::Uuid visit_id;
  Opt<visit::VisitResponse> visit;
  platform::Uuid puskesmas_id;
  std::string order_number;
  platform::DayTime order_date;
  std::string clinical_findings;
  std::string request_notes;
  std::string status;
  std::string priority;
  platform::OmitEmpty<std::vector<RadiologyOrderItemResponse>> items;
  platform::Time created_at;
  Opt<platform::Uuid> created_by;
  Opt<area::user::UserResponse> creator;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(RadiologyOrderResponse, (),
                      (id, visit_id, visit, puskesmas_id, order_number, order_date, clinical_findings, request_notes,
                       status, priority, items, created_at, created_by, creator, updated_at))

RadiologyOrderResponse ToRadiologyOrderResponse(const RadiologyOrder& o);

}  // namespace area::radiology
