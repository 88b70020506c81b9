/*
 * Answers requests to list, read, create, update and delete the users of the caller's centre. The
 * centre comes from the request context, and changes also need the caller's own user id; without
 * them the answer is unauthorized. Create and Update pass the caller's held permissions to the
 * service, and its two role-related refusals get answers of their own. Update also reshapes the
 * validator's result so that fields sent empty are reported as required and the errors come in a
 * fixed order.
 */
#include "handler/user/handler.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "dto/request/user_request.hpp"
#include "middleware/auth.hpp"
#include "pkg/pagination/pagination.hpp"
#include "pkg/response/response.hpp"
#include "pkg/validator/validator.hpp"
#include "platform/json/decode.hpp"
#include "platform/uuid.hpp"
#include "service/role_service.hpp"
#include "service/user_service.hpp"

namespace handler::user {

using platform::Uuid;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Service errors; a role id outside the caller's reach is answered as a
// failed validation of role_ids, a role with permissions the caller does not
// hold as the permission gate answers.
void WriteServiceError(ResponseWriter& w, const platform::Error& err) {
  // The two specific errors are tested first; the general handler at the end takes whatever is
  // left.
  if (err.Is(service::ErrGrantNotHeld)) return response::Forbidden(w, service::kGrantNotHeldMessage);
  if (err.Is(service::ErrRoleNotAssignable)) {
    response::Error e;
    e.field = std::string("role_ids");
    e.code = service::kRoleNotAssignableCode;
    e.message = service::kRoleNotAssignableMessage;
    // The service finds this problem after validation has passed, but sending it as a one-element
    // error list gives the client the same form as an ordinary field error.
    response::ValidationError(w, {e});
    return;
  }
  response::HandleError(w, err);
}

// The rule failures of an update, with a present but empty email,
// full_name or status reported as missing ("required"), in member order.
std::vector<response::Error> UpdateErrors(const validator::Validator& v, const dto::request::UpdateUserRequest& req) {
  // The position in this table is the sort rank, from 0 for email to 9 for role_ids. A new request
  // field must be added at its place, or its errors sort after all the listed ones.
  static constexpr std::string_view kOrder[] = {
      "email", "full_name", "nip", "nik", "phone", "sip_number", "str_number", "specialization", "status", "role_ids"};
  auto rank = [](std::string_view field) {
    // An error on a list element carries an index, so the name is cut at the bracket:
    // "role_ids[2]" becomes "role_ids" and gets rank 9. Without a bracket, find returns npos and
    // the whole name is kept.
    std::string_view base = field.substr(0, field.find('['));
    for (size_t i = 0; i < std::size(kOrder); ++i)
      if (kOrder[i] == base) return i;
    // An unknown field gets 10, one past the last rank, and so sorts to the end.
    return std::size(kOrder);
  };
  std::vector<std::string_view> missing = dto::request::MissingUpdateFields(req);
  std::vector<validator::ValidationError> errs;
  // Failures the validator found on a missing field are dropped, because the loop below adds one
  // "required" error for it. An empty email thus gives a single error even if it also broke
  // another rule.
  for (auto& e : v.Validate(req))
    if (std::find(missing.begin(), missing.end(), std::string_view(e.field)) == missing.end())
      errs.push_back(std::move(e));
  for (std::string_view field : missing) {
    validator::ValidationError e;
    e.field = std::string(field);
    e.tag = "required";
    // Built through the validator's own message function, so the text matches that of an ordinary
    // "required" failure.
    e.message = validator::GetErrorMessage("required", field, "");
    errs.push_back(std::move(e));
  }
  // The added errors sit at the end until this sort: a failed phone followed by a missing email is
  // ranked 4, 0 and comes out as email, phone. The sort must be stable so that errors of equal
  // rank, such as those of role_ids[0] and role_ids[1], keep the validator's order.
  std::stable_sort(errs.begin(), errs.end(),
                   [&](const auto& a, const auto& b) { return rank(a.field) < rank(b.field); });
  return validator::ToResponseErrors(errs);
}

}  // namespace

// Shares ownership of the service; the validator is borrowed and must stay valid while the handler
// is used.
Handler::Handler(std::shared_ptr<service::UserService> service, const validator::Validator* validator)
    : service_(std::move(service)), validator_(validator) {}

void Handler::List(ResponseWriter& w, Request& r) {
  auto puskesmas_id = middleware::CallerPuskesmasID(r.Ctx());
  if (!puskesmas_id) return response::Unauthorized(w, "");
  pagination::Params params = pagination::NewParams(r);
  // Filters are passed as text, so a malformed role_id is not refused here.
  dto::request::UserListParams filters;
  filters.Search = r.Query("search");
  filters.Status = r.Query("status");
  filters.RoleID = r.Query("role_id");
  filters.SortBy = r.Query("sort_by");
  filters.SortOrder = r.Query("sort_order");

  auto result = service_->List(r.Ctx(), *puskesmas_id, params, filters);
  if (!result) return response::HandleError(w, result.error());
  // Filled by position from the page the service returned.
  response::Meta meta{result->page, result->per_page, result->total, result->total_pages};
  response::SuccessWithMeta(w, 200, "Users retrieved successfully", result->users, meta);
}

void Handler::Get(ResponseWriter& w, Request& r) {
  auto puskesmas_id = middleware::CallerPuskesmasID(r.Ctx());
  if (!puskesmas_id) return response::Unauthorized(w, "");
  auto id = Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid user ID");
  // The centre is passed with the id, so the lookup is not made by user id alone.
  auto user = service_->GetByID(r.Ctx(), *puskesmas_id, *id);
  if (!user) return response::HandleError(w, user.error());
  response::OK(w, "User retrieved successfully", *user);
}

void Handler::Create(ResponseWriter& w, Request& r) {
  auto puskesmas_id = middleware::CallerPuskesmasID(r.Ctx());
  auto caller = middleware::CallerUserID(r.Ctx());
  if (!puskesmas_id || !caller) return response::Unauthorized(w, "");
  auto req = platform::json::Decode<dto::request::CreateUserRequest>(r.Body());
  if (!req) return response::BadRequest(w, "Invalid request body");
  if (auto errs = validator_->Validate(*req); !errs.empty())
    return response::ValidationError(w, validator::ToResponseErrors(errs));
  // A context without permissions yields an empty list, so the caller is treated as holding none.
  auto held = middleware::GetPermissions(r.Ctx()).value_or(std::vector<std::string>{});
  auto user = service_->Create(r.Ctx(), *puskesmas_id, *caller, held, *req);
  if (!user) return WriteServiceError(w, user.error());
  response::Created(w, "User created successfully", *user);
}

void Handler::Update(ResponseWriter& w, Request& r) {
  auto puskesmas_id = middleware::CallerPuskesmasID(r.Ctx());
  auto caller = middleware::CallerUserID(r.Ctx());
  if (!puskesmas_id || !caller) return response::Unauthorized(w, "");
  auto id = Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid user ID");
  auto req = platform::json::Decode<dto::request::UpdateUserRequest>(r.Body());
  if (!req) return response::BadRequest(w, "Invalid request body");
  // Uses the reshaped errors instead of the validator's own list; calling Validate directly here
  // would lose both the "required" entries and the fixed order.
  if (auto errs = UpdateErrors(*validator_, *req); !errs.empty()) return response::ValidationError(w, errs);
  auto held = middleware::GetPermissions(r.Ctx()).value_or(std::vector<std::string>{});
  // The target user comes before the caller, so keep this order: swapped, the call would act on
  // the wrong account.
  auto user = service_->Update(r.Ctx(), *puskesmas_id, *id, *caller, held, *req);
  if (!user) return WriteServiceError(w, user.error());
  response::OK(w, "User updated successfully", *user);
}

void Handler::Delete(ResponseWriter& w, Request& r) {
  auto puskesmas_id = middleware::CallerPuskesmasID(r.Ctx());
  auto caller = middleware::CallerUserID(r.Ctx());
  if (!puskesmas_id || !caller) return response::Unauthorized(w, "");
  auto id = Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid user ID");
  // The caller's id goes along so that the service knows who asked for the deletion as well as
  // whom it concerns.
  if (auto done = service_->Delete(r.Ctx(), *puskesmas_id, *id, *caller); !done)
    return response::HandleError(w, done.error());
  response::NoContent(w);
}

}  // namespace handler::user
