#pragma once
// Reading the audit trail of a health centre. The entries are written by the
// recorder of the route frame (frame/audit, frame/middleware/audit).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/audit/audit_log.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::audit {

// The conditions of a list; an absent one does not narrow it.
struct AuditFilter {
  std::optional<platform::Uuid> user_id;
  std::string action;
  std::string resource_type;
  std::optional<platform::Uuid> resource_id;
  std::optional<platform::Time> date_from;
  std::optional<platform::Time> date_to;  // the first instant of the last day listed
  std::string sort_by;
  std::string sort_order;
};

class AuditRepository {
 public:
  explicit AuditRepository(std::shared_ptr<platform::db::Pool> pool);

  // One page of the centre's matching entries and the number of all of them.
  // The all-zero centre is the system's own scope: entries of every centre
  // and of none.
  platform::Expected<std::pair<std::vector<::audit::AuditLog>, int64_t>> List(const platform::Scope& s,
                                                                              const AuditFilter& f, int64_t limit,
                                                                              int64_t offset) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::audit
