#pragma once
// Answer forms of the audit trail. The user agent is stored but never listed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/audit_log.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace dto::response {

struct AuditLogResponse {
  platform::Uuid id;
  platform::OmitEmpty<std::optional<platform::Uuid>> puskesmas_id;
  platform::OmitEmpty<std::optional<platform::Uuid>> user_id;
  std::string action;
  platform::OmitEmpty<std::optional<std::string>> resource_type;
  platform::OmitEmpty<std::optional<platform::Uuid>> resource_id;
  platform::OmitEmpty<std::optional<std::string>> method;
  platform::OmitEmpty<std::optional<std::string>> path;
  platform::OmitEmpty<std::optional<std::string>> ip_address;
  // The stored JSON itself, not a string.
  platform::OmitEmpty<std::optional<platform::RawJson>> old_values;
  platform::OmitEmpty<std::optional<platform::RawJson>> new_values;
  platform::OmitEmpty<std::optional<platform::RawJson>> metadata;
  int32_t status_code = 0;
  platform::OmitEmpty<std::optional<std::string>> error_message;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(AuditLogResponse, (),
                      (id, puskesmas_id, user_id, action, resource_type, resource_id, method, path, ip_address,
                       old_values, new_values, metadata, status_code, error_message, created_at))

// One page of entries; the list handler spreads it over data and meta.
struct AuditLogListResponse {
  std::vector<AuditLogResponse> logs;
  int64_t page = 0;
  int64_t per_page = 0;
  int64_t total = 0;
  int64_t total_pages = 0;
};
BOOST_DESCRIBE_STRUCT(AuditLogListResponse, (), (logs, page, per_page, total, total_pages))

AuditLogResponse ToAuditLogResponse(const model::AuditLog& log);

}  // namespace dto::response
