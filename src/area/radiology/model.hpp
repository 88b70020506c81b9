#pragma once
// Radiology orders of a visit with their examinations: one row of each
// table, described once, with what the readers load beside an order.
#include <optional>
#include <string>
#include <vector>

#include "area/user/face.hpp"
#include "area/visit/face.hpp"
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

  Opt<visit::Visit> visit;  // with its patient
  Opt<user::User> creator;
  std::vector<RadiologyOrderItem> items;  // not a column
};
BOOST_DESCRIBE_STRUCT(RadiologyOrder, (),
                      (id, visit_id, puskesmas_id, order_number, order_date, clinical_findings, request_notes, status,
                       priority, modality, created_at, created_by, updated_at, visit, creator))
PLATFORM_LEFT_OUT(RadiologyOrder, items)  // filled and answered by hand

}  // namespace area::radiology
