/*
 * Copies an audit record field by field into its answer form. A new field also needs its
 * assignment here: without one it keeps its default, and nothing in the answer shows the gap.
 */
#include "dto/response/audit_response.hpp"

namespace dto::response {

AuditLogResponse ToAuditLogResponse(const model::AuditLog& log) {
  AuditLogResponse r;
  r.id = log.id;
  r.puskesmas_id = log.puskesmas_id;
  r.user_id = log.user_id;
  r.action = log.action;
  r.resource_type = log.resource_type;
  r.resource_id = log.resource_id;
  r.method = log.method;
  r.path = log.path;
  r.ip_address = log.ip_address;
  r.old_values = log.old_values;
  r.new_values = log.new_values;
  r.metadata = log.metadata;
  r.status_code = log.status_code;
  r.error_message = log.error_message;
  r.created_at = log.created_at;
  return r;
}

}  // namespace dto::response
