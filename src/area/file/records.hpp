#pragma once
// The answer form of a file attachment; the health centre, the stored file
// name and the uploader are never answered.
#include <cstdint>
#include <optional>
#include <string>

#include "area/file/model.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/records.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::file {

struct FileAttachmentResponse {
  platform::Uuid id;
  std::string entity_type;
  platform::Uuid entity_id;
  std::string original_filename;
  // Left out only when absent: an empty content type is written as "".
  platform::OmitEmpty<std::optional<std::string>> content_type;
  int64_t file_size = 0;
  platform::OmitEmpty<std::optional<std::string>> category;
  platform::OmitEmpty<std::optional<std::string>> description;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(FileAttachmentResponse, (),
                      (id, entity_type, entity_id, original_filename, content_type, file_size, category, description,
                       created_at))

inline FileAttachmentResponse ToFileAttachmentResponse(const model::FileAttachment& f) {
  FileAttachmentResponse r;
  platform::CopyMembers(r, f);
  return r;
}

}  // namespace area::file
