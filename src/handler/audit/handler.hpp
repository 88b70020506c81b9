#pragma once
// GET /api/v1/audit-logs: the audit entries of the caller's health centre.
#include <memory>

#include "platform/http/http.hpp"

namespace service {
class AuditService;
}

namespace handler::audit {

class Handler {
 public:
  explicit Handler(std::shared_ptr<service::AuditService> auditService);

  void List(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  std::shared_ptr<service::AuditService> auditService;
};

std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::AuditService> auditService);

}  // namespace handler::audit
