#pragma once
// A named value that a health centre keeps for itself, by category and key.
#include <optional>
#include <string>
#include <string_view>

#include "platform/describe.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::settings {

struct Setting {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string category;
  std::string key;
  // Any JSON value in its normal form (see NormalizeJsonValue); empty is null.
  platform::RawJson value;
  platform::OmitEmpty<std::optional<std::string>> description;
  platform::Time created_at;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Setting, (), (id, puskesmas_id, category, key, value, description, created_at, updated_at))

// A JSON text read as a generic value and written again: object members in
// ascending key order (a repeated key keeps its last value), numbers as
// double-precision values in their shortest form, strings with our escaping,
// no blanks. Fails on text that is not one JSON value or on a number out of
// the double range.
platform::Expected<std::string> NormalizeJsonValue(std::string_view json_text);

}  // namespace area::settings
