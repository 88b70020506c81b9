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
  // entry is stored on its own, so one entry the database refuses costs only
  // itself; each one lost is logged ("Failed to create audit log") and their
  // number given.
  size_t LogBatch(const platform::Context& ctx, std::vector<model::AuditLog>& entries);

  // Stores a batch as LogBatch does, except when the database cannot be
  // reached (see DatabaseUnreachable): that is no entry's fault, so nothing
  // is given up then. The failure is given back with the entries not yet
  // stored left in entries, to be tried again; an entry that may have been
  // stored just before the connection broke is skipped on the next try, not
  // stored twice. Otherwise entries is emptied and the number lost given.
  platform::Expected<size_t> StoreBatch(const platform::Context& ctx, std::vector<model::AuditLog>& entries);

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

// True for a failure of the database's reachability rather than of the
// statement: no connection could be made or it broke (no SQLSTATE, class 08),
// the server is shutting down or starting (57P01, 57P02, 57P03), or the
// caller's context ended. A closed pool is not: it never comes back.
bool DatabaseUnreachable(const platform::Error& err);

std::shared_ptr<AuditService> NewAuditService(std::shared_ptr<repository::AuditRepository> auditRepo);

}  // namespace service
