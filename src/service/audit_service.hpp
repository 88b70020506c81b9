#pragma once
// The audit trail's rules: storing entries and paging through them.
#include <memory>
#include <string>
#include <vector>

#include "dto/response/audit_response.hpp"
#include "model/audit_log.hpp"
#include "pkg/pagination/pagination.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace repository {
class AuditRepository;
}

namespace service {

class AuditService {
 public:
  explicit AuditService(std::shared_ptr<repository::AuditRepository> auditRepo);

  // Stores the entry under the caller's context; the entry is in the table
  // when this returns without error. A failure is logged ("Failed to create
  // audit log") and given back. An all-zero ID is replaced by the new one.
  platform::Expected<void> Log(const platform::Context& ctx, model::AuditLog& entry);

  // Stores a batch in one statement. When the batch fails as a whole, each
  // entry is stored on its own through Log, so one entry the database refuses
  // costs only itself; the number of entries lost is given.
  size_t LogBatch(const platform::Context& ctx, std::vector<model::AuditLog>& entries);

  // One page of the entries of a health centre (the all-zero UUID: of all).
  // Filters that do not read (a malformed UUID or date) are ignored.
  platform::Expected<dto::response::AuditLogListResponse> List(
      const platform::Context& ctx, const platform::Uuid& puskesmasID, const pagination::Params& params,
      const std::string& userID, const std::string& action, const std::string& resourceType,
      const std::string& resourceID, const std::string& dateFrom, const std::string& dateTo, const std::string& sortBy,
      const std::string& sortOrder);

 private:
  std::shared_ptr<repository::AuditRepository> auditRepo;
};

std::shared_ptr<AuditService> NewAuditService(std::shared_ptr<repository::AuditRepository> auditRepo);

}  // namespace service
