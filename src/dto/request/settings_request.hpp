#pragma once
// Body of saving a setting.
#include <string>
#include <string_view>
#include <utility>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"

namespace dto::request {

struct SettingUpsertRequest {
  std::string category;
  std::string key;
  // Any JSON value; null or absent is refused, 0, false, "" and {} pass.
  platform::RawJson value;
  // Empty means no description.
  std::string description;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"category", "required,max=50"},
      {"key", "required,max=100"},
      {"value", "required"},
  };
};
BOOST_DESCRIBE_STRUCT(SettingUpsertRequest, (), (category, key, value, description))

}  // namespace dto::request
