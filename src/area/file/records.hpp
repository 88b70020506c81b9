#pragma once
// The answer form of a file attachment; the health centre, the stored file
// name and the uploader are never answered.
#include <cstdint>
#include <optional>
#include <string>

#include "area/file/model.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::file {

// An empty content type is written as "": only an absent one is left out.
PLATFORM_VIEW(FileAttachmentResponse, FileAttachment,
              (id, entity_type, entity_id, original_filename, content_type, file_size, category, description,
               created_at))

}  // namespace area::file
