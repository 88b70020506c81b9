#pragma once
// Requests of the clinic and tariff routes. Their answers are the model
// records themselves (model/poli.hpp, model/tariff.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/kit/text.hpp"
#include "platform/describe.hpp"

namespace area::clinic {

struct CreatePoliRequest {
  std::string code;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> room_number;
  std::optional<int> floor;
  int daily_quota = 0;       // 0: the default of 50
  int avg_service_time = 0;  // 0: the default of 15
  std::optional<std::string> bpjs_poli_code;
  int sort_order = 0;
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
  std::string code;
  std::string name;
  std::optional<std::string> description;
  double price = 0;
  std::optional<double> bpjs_price;
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"code", "required,max=50"}, {"name", "required,max=255"}, {"price", "gte=0"}, {"bpjs_price", "omitempty,gte=0"}};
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
