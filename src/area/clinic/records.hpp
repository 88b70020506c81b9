#pragma once
// Requests of the clinic and tariff routes. Their answers are the records
// themselves (poli.hpp, tariff.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/clinic/poli.hpp"
#include "area/clinic/tariff.hpp"
#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/view.hpp"

namespace area::clinic {

struct CreatePoliRequest {
  PLATFORM_VIEW_MEMBERS(Poli, (code, name))
  std::optional<std::string> description;
  std::optional<std::string> room_number;
  std::optional<int> floor;
  PLATFORM_VIEW_MEMBERS(Poli, (daily_quota, avg_service_time))  // 0: the defaults of 50 and 15
  std::optional<std::string> bpjs_poli_code;
  PLATFORM_VIEW_MEMBERS(Poli, (sort_order))
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"code", "required,max=20"}, {"name", "required,max=100"},  {"room_number", "omitempty,max=20"},
      {"daily_quota", "gte=0"},    {"avg_service_time", "gte=0"}, {"bpjs_poli_code", "omitempty,max=10"},
      {"sort_order", "gte=0"}};
};
BOOST_DESCRIBE_STRUCT(CreatePoliRequest, (),
                      (code, name, description, room_number, floor, daily_quota, avg_service_time, bpjs_poli_code,
                       sort_order))

// Replaces every editable field: what is left out becomes empty, is_active
// false. The fields and rules of the registration, and is_active.
struct UpdatePoliRequest : CreatePoliRequest {
  bool is_active = false;
};
BOOST_DESCRIBE_STRUCT(UpdatePoliRequest, (CreatePoliRequest), (is_active))

struct CreateTariffRequest {
  std::optional<kit::UuidText> category_id;  // a text that is not a UUID is dropped
  PLATFORM_VIEW_MEMBERS(Tariff, (code, name))
  std::optional<std::string> description;
  PLATFORM_VIEW_MEMBERS(Tariff, (price))
  std::optional<double> bpjs_price;
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"code", "required,max=50"},
      {"name", "required,max=255"},
      // The money bound (kit/bounds.hpp), within the columns' NUMERIC(15,2).
      {"price", "gte=0,lte=1000000000000"},
      {"bpjs_price", "omitempty,gte=0,lte=1000000000000"}};
};
BOOST_DESCRIBE_STRUCT(CreateTariffRequest, (), (category_id, code, name, description, price, bpjs_price))

// Replaces the editable fields; the dates stay as stored. The fields and
// rules of the creation, and is_active.
struct UpdateTariffRequest : CreateTariffRequest {
  bool is_active = false;
};
BOOST_DESCRIBE_STRUCT(UpdateTariffRequest, (CreateTariffRequest), (is_active))

// One line of an imported price list; nothing of it is validated.
struct ImportTariffItem {
  std::string code;
  std::string name;
  std::string category;  // read, not used
  std::string description;
  double price = 0;
  double bpjs_price = 0;
};
BOOST_DESCRIBE_STRUCT(ImportTariffItem, (), (code, name, category, description, price, bpjs_price))

struct ImportTariffRequest {
  std::vector<ImportTariffItem> items;
};
BOOST_DESCRIBE_STRUCT(ImportTariffRequest, (), (items))

}  // namespace area::clinic
