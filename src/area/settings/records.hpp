#pragma once
// The body of saving a setting (its value: any JSON value; null or absent
// is refused, 0, false, "" and {} pass). The answer is the setting itself.
#include <string>
#include <string_view>
#include <utility>

#include "area/settings/model.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/view.hpp"

namespace area::settings {

PLATFORM_VIEW(SettingKey, Setting, (category, key, value))

struct SettingUpsertRequest : SettingKey {
  // Empty means no description.
  std::string description;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"category", "required,max=50"},
      {"key", "required,max=100"},
      {"value", "required"},
  };
};
BOOST_DESCRIBE_STRUCT(SettingUpsertRequest, (SettingKey), (description))

}  // namespace area::settings
