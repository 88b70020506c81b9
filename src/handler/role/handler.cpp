/*
 * Answers requests to list, read, create, update and delete roles, and to list permissions,
 * through a shared role service. The caller's centre is passed to each role call, with a nil id
 * standing in when the context has none, so a missing centre is not refused here. Create and
 * Update also pass the permissions the caller holds, which lets the service refuse a grant the
 * caller does not have. That refusal has its own error writer, while the other handlers use the
 * general one.
 */
#include "handler/role/handler.hpp"

#include "dto/request/role_request.hpp"
#include "middleware/auth.hpp"
#include "pkg/response/response.hpp"
#include "pkg/validator/validator.hpp"
#include "platform/json/decode.hpp"
#include "platform/uuid.hpp"
#include "service/role_service.hpp"

namespace handler::role {

using platform::Uuid;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {
// Staff authentication always provides the centre; without one the caller
// sees only the system roles.
Uuid CallerPuskesmas(const Request& r) { return middleware::CallerPuskesmasID(r.Ctx()).value_or(Uuid{}); }

// Service errors; a permission the caller does not hold is answered as the
// permission gate answers.
void WriteServiceError(ResponseWriter& w, const platform::Error& err) {
  // Must be tested before the general handler, or the refusal would lose its forbidden answer and
  // fixed message. Create and Update use this function because they are the calls that pass the
  // held permissions.
  if (err.Is(service::ErrGrantNotHeld)) return response::Forbidden(w, service::kGrantNotHeldMessage);
  response::HandleError(w, err);
}
}  // namespace

Handler::Handler(std::shared_ptr<service::RoleService> service, const validator::Validator* validator)
    : service_(std::move(service)), validator_(validator) {}

void Handler::List(ResponseWriter& w, Request& r) {
  auto roles = service_->List(r.Ctx(), CallerPuskesmas(r));
  if (!roles) return response::HandleError(w, roles.error());
  response::OK(w, "Roles retrieved successfully", *roles);
}

void Handler::ListPermissions(ResponseWriter& w, Request& r) {
  // The permission list takes no centre, unlike the role calls.
  auto perms = service_->ListPermissions(r.Ctx());
  if (!perms) return response::HandleError(w, perms.error());
  response::OK(w, "Permissions retrieved successfully", *perms);
}

void Handler::Get(ResponseWriter& w, Request& r) {
  auto id = Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid role ID");
  // The centre goes along with the id, so the service can tell whose role is being asked for.
  auto role = service_->GetByID(r.Ctx(), CallerPuskesmas(r), *id);
  if (!role) return response::HandleError(w, role.error());
  response::OK(w, "Role retrieved successfully", *role);
}

void Handler::Create(ResponseWriter& w, Request& r) {
  Uuid puskesmas_id = CallerPuskesmas(r);
  auto req = platform::json::Decode<dto::request::CreateRoleRequest>(r.Body());
  if (!req) return response::BadRequest(w, "Invalid request body");
  // Validation reads the decoded request, so it must follow the check above; a non-empty list of
  // errors ends the request before the service is called.
  if (auto errs = validator_->Validate(*req); !errs.empty())
    return response::ValidationError(w, validator::ToResponseErrors(errs));
  // When the context carries no permissions, an empty list is passed, so the caller counts as
  // holding none instead of the request failing here.
  auto held = middleware::GetPermissions(r.Ctx()).value_or(std::vector<std::string>{});
  auto role = service_->Create(r.Ctx(), puskesmas_id, held, *req);
  if (!role) return WriteServiceError(w, role.error());
  response::Created(w, "Role created successfully", *role);
}

void Handler::Update(ResponseWriter& w, Request& r) {
  auto id = Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid role ID");
  auto req = platform::json::Decode<dto::request::UpdateRoleRequest>(r.Body());
  if (!req) return response::BadRequest(w, "Invalid request body");
  if (auto errs = validator_->Validate(*req); !errs.empty())
    return response::ValidationError(w, validator::ToResponseErrors(errs));
  // Read from the caller's context, never from the body, so a request cannot state its own
  // permissions.
  auto held = middleware::GetPermissions(r.Ctx()).value_or(std::vector<std::string>{});
  // The centre and the role id are both Uuid, so swapping them would compile; the centre comes
  // first.
  auto role = service_->Update(r.Ctx(), CallerPuskesmas(r), *id, held, *req);
  if (!role) return WriteServiceError(w, role.error());
  response::OK(w, "Role updated successfully", *role);
}

void Handler::Delete(ResponseWriter& w, Request& r) {
  auto id = Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid role ID");
  // No permissions are passed for a deletion, so the general error writer is used here.
  if (auto done = service_->Delete(r.Ctx(), CallerPuskesmas(r), *id); !done)
    return response::HandleError(w, done.error());
  response::NoContent(w);
}

}  // namespace handler::role
