#pragma once
// Storing the audit trail: the recorder of the route frame
// (frame/middleware/audit) hands every answered staff request's entry here. It
// belongs to the frame, not to an area: every area's routes are recorded
// alike. Listing the trail is the audit area's (area/audit).
#include <memory>
#include <string>
#include <vector>

#include "frame/audit/audit_log.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace audit {

class AuditRepository;

class AuditService {
 public:
  explicit AuditService(std::shared_ptr<AuditRepository> auditRepo);

  // Stores the entry under the caller's context; the entry is in the table
  // when this returns without error. A failure is logged ("Failed to create
  // audit log") and given back. An all-zero ID is replaced by the new one.
  platform::Expected<void> Log(const platform::Context& ctx, AuditLog& entry);

  // Stores a batch in one statement. When the batch fails as a whole, each
  // entry is stored on its own, so one entry the database refuses costs only
  // itself; each one lost is logged ("Failed to create audit log") and their
  // number given.
  size_t LogBatch(const platform::Context& ctx, std::vector<AuditLog>& entries);

  // Stores a batch as LogBatch does, except when the database cannot be
  // reached (see DatabaseUnreachable): that is no entry's fault, so nothing
  // is given up then. The failure is given back with the entries not yet
  // stored left in entries, to be tried again; an entry that may have been
  // stored just before the connection broke is skipped on the next try, not
  // stored twice. Otherwise entries is emptied and the number lost given.
  platform::Expected<size_t> StoreBatch(const platform::Context& ctx, std::vector<AuditLog>& entries);

 private:
  std::shared_ptr<AuditRepository> auditRepo;
};

// True for a failure of the database's reachability rather than of the
// statement: no connection could be made or it broke (no SQLSTATE, class 08),
// the server is shutting down or starting (57P01, 57P02, 57P03), or the
// caller's context ended. A closed pool is not: it never comes back.
bool DatabaseUnreachable(const platform::Error& err);

std::shared_ptr<AuditService> NewAuditService(std::shared_ptr<AuditRepository> auditRepo);

}  // namespace audit
