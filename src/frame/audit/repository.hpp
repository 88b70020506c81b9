#pragma once
// Writing the audit trail (the recorder's side); reading it is the audit
// area's (area/audit/repository).
#include <memory>
#include <vector>

#include "frame/audit/audit_log.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Querier;
}  // namespace platform::db

namespace audit {

class AuditRepository {
 public:
  explicit AuditRepository(std::shared_ptr<platform::db::Pool> pool);

  // Inserts the entry; an all-zero ID is replaced in the caller's record by
  // a new random UUID first.
  platform::Expected<void> Create(const platform::Context& ctx, AuditLog& entry);
  // The same insert on q: the transaction of a write that stores its own
  // entry with its rows (committed or rolled back with them). One statement,
  // nothing logged: the failure is given back.
  static platform::Expected<void> CreateOn(const platform::db::Querier& q, const platform::Context& ctx,
                                           AuditLog& entry);
  // Inserts several entries in one statement: all of them or none. IDs are
  // filled as by Create. An entry whose ID is stored already is skipped: a
  // batch tried again after its connection broke may have gone in.
  platform::Expected<void> CreateMany(const platform::Context& ctx, std::vector<AuditLog>& entries);

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

std::shared_ptr<AuditRepository> NewAuditRepository(std::shared_ptr<platform::db::Pool> pool);

}  // namespace audit
