/*
 * Maps an attachment record to its answer form by plain assignment; nothing is looked up or
 * checked, and the record itself stays unchanged.
 */
#include "dto/response/file_response.hpp"

namespace dto::response {

FileAttachmentResponse ToFileAttachmentResponse(const model::FileAttachment& f) {
  FileAttachmentResponse r;
  r.id = f.id;
  r.entity_type = f.entity_type;
  r.entity_id = f.entity_id;
  r.original_filename = f.original_filename;
  r.content_type = f.content_type;
  r.file_size = f.file_size;
  r.category = f.category;
  r.description = f.description;
  r.created_at = f.created_at;
  return r;
}

}  // namespace dto::response
