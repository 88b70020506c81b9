#pragma once
// The body of saving a setting and the answer form of one.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::settings {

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

struct SettingResponse {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string category;
  std::string key;
  platform::RawJson value;  // empty text is written as null
  platform::OmitEmpty<std::optional<std::string>> description;
  platform::Time created_at;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(SettingResponse, (),
                      (id, puskesmas_id, category, key, value, description, created_at, updated_at))

}  // namespace area::settings
