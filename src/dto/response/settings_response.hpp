/*
 * Defines the reply for one setting, whose value is embedded as JSON, so an object, number or
 * string keeps its own shape.
 */
#pragma once
// Answer form of a setting.
#include <optional>
#include <string>

#include "model/setting.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace dto::response {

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
// A new member has to be named here as well as assigned in ToSettingResponse, or it is missing
// from the described fields.
BOOST_DESCRIBE_STRUCT(SettingResponse, (),
                      (id, puskesmas_id, category, key, value, description, created_at, updated_at))

SettingResponse ToSettingResponse(const model::Setting& s);

}  // namespace dto::response
