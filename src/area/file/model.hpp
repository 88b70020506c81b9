#pragma once
// A file attached to a patient, a visit, a laboratory order or a
// prescription, stored under the upload directory.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::file {

struct FileAttachment {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string entity_type;
  platform::Uuid entity_id;
  std::string original_filename;
  std::string stored_filename;
  platform::OmitEmpty<std::optional<std::string>> content_type;
  int64_t file_size = 0;
  platform::OmitEmpty<std::optional<std::string>> category;
  platform::OmitEmpty<std::optional<std::string>> description;
  platform::Time created_at;
  platform::OmitEmpty<std::optional<platform::Uuid>> created_by;
};
BOOST_DESCRIBE_STRUCT(FileAttachment, (),
                      (id, puskesmas_id, entity_type, entity_id, original_filename, stored_filename, content_type,
                       file_size, category, description, created_at, created_by))

}  // namespace area::file
