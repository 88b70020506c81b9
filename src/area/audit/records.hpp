#pragma once
// The answer form of an audit entry (platform::Copied from the entry): the
// user agent is stored but never listed, and a null column is left out.
#include <cstdint>
#include <optional>
#include <string>

#include "frame/audit/audit_log.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::audit {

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

}  // namespace area::audit
