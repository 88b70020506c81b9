/*
 * Answers one page of audit entries: the centre comes from the request's context, paging and
 * filters from the query string, and the service does the search. Its error or its page is then
 * turned into the response.
 */
#include "handler/audit/handler.hpp"

#include <utility>

#include "middleware/auth.hpp"
#include "pkg/pagination/pagination.hpp"
#include "pkg/response/response.hpp"
#include "platform/uuid.hpp"
#include "service/audit_service.hpp"

namespace handler::audit {

using platform::http::Request;
using platform::http::ResponseWriter;

Handler::Handler(std::shared_ptr<service::AuditService> svc) : auditService(std::move(svc)) {}

std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::AuditService> auditService) {
  return std::make_unique<Handler>(std::move(auditService));
}

void Handler::List(ResponseWriter& w, Request& r) {
  // Taken from the context, so the query string cannot name another centre.
  auto puskesmasID = middleware::CallerPuskesmasID(r.Ctx());
  if (!puskesmasID) {
    response::Unauthorized(w, "Unauthorized");
    return;
  }
  pagination::Params params = pagination::NewParams(r);
  // The filters go on as unchecked text, in the order the service declares them; two swapped ones
  // would still compile.
  auto result = auditService->List(r.Ctx(), *puskesmasID, params, r.Query("user_id"), r.Query("action"),
                                   r.Query("resource_type"), r.Query("resource_id"), r.Query("date_from"),
                                   r.Query("date_to"), r.Query("sort_by"), r.Query("sort_order"));
  if (!result) {
    response::HandleError(w, result.error());
    return;
  }
  response::SuccessWithMeta(w, 200, "Audit logs retrieved", result->logs,
                            response::Meta{result->page, result->per_page, result->total, result->total_pages});
}

}  // namespace handler::audit
