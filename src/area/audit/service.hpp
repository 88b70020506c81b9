#pragma once
// Paging through the audit trail of the caller's health centre.
#include <memory>
#include <string>
#include <vector>

#include "area/audit/records.hpp"
#include "frame/pagination/pagination.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"

namespace area::audit {

class AuditRepository;

// The list's query values as sent.
struct ListQuery {
  std::string user_id, action, resource_type, resource_id, date_from, date_to, sort_by, sort_order;
};

class AuditService {
 public:
  explicit AuditService(std::shared_ptr<AuditRepository> repo);

  // One page of the centre's entries, newest first unless sorted otherwise.
  // Filters that do not read (a malformed UUID or date) are ignored.
  platform::Expected<pagination::Page<std::vector<AuditLogResponse>>> List(const platform::Scope& s,
                                                                           const pagination::Params& params,
                                                                           const ListQuery& q) const;

 private:
  std::shared_ptr<AuditRepository> repo_;
};

}  // namespace area::audit
