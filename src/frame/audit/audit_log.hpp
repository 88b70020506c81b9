#pragma once
// One entry of the audit trail (table audit_logs).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace audit {

struct AuditLog {
  // The all-zero UUID gets a random one at insert.
  platform::Uuid id;
  std::optional<platform::Uuid> puskesmas_id;
  std::optional<platform::Uuid> user_id;
  std::string action;
  std::optional<std::string> resource_type;
  std::optional<platform::Uuid> resource_id;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  std::optional<platform::RawJson> old_values;
  std::optional<platform::RawJson> new_values;
  std::optional<platform::RawJson> metadata;
  int32_t status_code = 0;
  std::optional<std::string> error_message;
  // Set by the database at insert.
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(AuditLog, (),
                      (id, puskesmas_id, user_id, action, resource_type, resource_id, method, path, ip_address,
                       user_agent, old_values, new_values, metadata, status_code, error_message, created_at))

}  // namespace audit
