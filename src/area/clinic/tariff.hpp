#pragma once
// The price list of a health centre: one row of tariffs per service and
// effective date.
#include <optional>
#include <string>

#include "area/master/face.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::clinic {

// A group of the price list (table tariff_categories): a list's group as
// the reference lists have it.
using TariffCategory = master::Category;

struct Tariff {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  platform::OmitEmpty<std::optional<platform::Uuid>> category_id;
  std::string code;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> description;
  double price = 0;
  platform::OmitEmpty<std::optional<double>> bpjs_price;
  platform::DayTime effective_date;
  platform::OmitEmpty<std::optional<platform::DayTime>> expired_date;
  bool is_active = false;
  platform::Time created_at;
  platform::Time updated_at;
  // Not read from tariffs; left out of answers while absent.
  platform::OmitEmpty<std::optional<TariffCategory>> category;
};
BOOST_DESCRIBE_STRUCT(Tariff, (),
                      (id, puskesmas_id, category_id, code, name, description, price, bpjs_price, effective_date,
                       expired_date, is_active, created_at, updated_at, category))

}  // namespace area::clinic
