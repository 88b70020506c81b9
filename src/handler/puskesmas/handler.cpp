/*
 * Answers the registry's list, get, create and update requests by translating them into calls on a
 * shared service. Path ids and bodies are checked first, and a body must both decode and pass
 * validation before the service sees it. The service's result is then written as either its error
 * or a success response. The caller's centre is not looked up here; the service gets the request
 * context along with the input.
 */
#include "handler/puskesmas/handler.hpp"

#include <optional>
#include <string>

#include "dto/request/puskesmas_request.hpp"
#include "pkg/pagination/pagination.hpp"
#include "pkg/response/response.hpp"
#include "pkg/validator/validator.hpp"
#include "platform/json/decode.hpp"
#include "platform/uuid.hpp"
#include "service/puskesmas_service.hpp"

namespace handler::puskesmas {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// The usual boolean words; anything else means no filter.
std::optional<bool> ParseBoolFilter(const std::string& v) {
  // The spellings are matched exactly, so "True" is accepted while "tRUE", "yes" and the empty
  // text fall through to no filter instead of an error.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  // This returns a filled optional holding false, which is not the same as an empty one: "0" asks
  // for inactive entries, while "maybe" asks for no filtering at all. Test for presence before
  // reading the value.
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

// Takes a share in the service but merely borrows the validator, which Create and Update
// dereference unchecked.
Handler::Handler(std::shared_ptr<service::PuskesmasService> service, const validator::Validator* validator)
    : service_(std::move(service)), validator_(validator) {}

std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::PuskesmasService> service,
                                    const validator::Validator* validator) {
  return std::make_unique<Handler>(std::move(service), validator);
}

void Handler::List(ResponseWriter& w, Request& r) {
  pagination::Params params = pagination::NewParams(r);
  // The flag is the one filter interpreted here; the search and sort values are passed as plain
  // text.
  auto page = service_->List(r.Ctx(), params, r.Query("search"), ParseBoolFilter(r.Query("is_active")),
                             r.Query("sort_by"), r.Query("sort_order"));
  if (!page) return response::HandleError(w, page.error());
  // Filled by position, so the order must match the members of Meta.
  response::Meta meta{page->page, page->per_page, page->total, page->total_pages};
  response::SuccessWithMeta(w, 200, "Puskesmas retrieved", page->puskesmas, meta);
}

void Handler::Get(ResponseWriter& w, Request& r) {
  auto id = platform::Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid puskesmas ID");

  auto p = service_->GetByID(r.Ctx(), *id);
  if (!p) return response::HandleError(w, p.error());
  response::OK(w, "Puskesmas retrieved", *p);
}

void Handler::Create(ResponseWriter& w, Request& r) {
  auto req = platform::json::Decode<dto::request::CreatePuskesmasRequest>(r.Body());
  // Text that does not decode gets a 400 answer, kept apart from the field errors below, which can
  // exist only once there is a decoded request.
  if (!req) return response::BadRequest(w, "Invalid request body");
  if (auto errs = validator_->Validate(*req); !errs.empty())
    return response::ValidationError(w, validator::ToResponseErrors(errs));

  // The stored entry returned by the service is what goes into the answer, not the request.
  auto p = service_->Create(r.Ctx(), *req);
  if (!p) return response::HandleError(w, p.error());
  response::Created(w, "Puskesmas created", *p);
}

void Handler::Update(ResponseWriter& w, Request& r) {
  auto id = platform::Uuid::Parse(r.Param("id"));
  // Checked before the body, so a bad id is reported first when both are wrong.
  if (!id) return response::BadRequest(w, "Invalid puskesmas ID");

  auto req = platform::json::Decode<dto::request::UpdatePuskesmasRequest>(r.Body());
  if (!req) return response::BadRequest(w, "Invalid request body");
  if (auto errs = validator_->Validate(*req); !errs.empty())
    return response::ValidationError(w, validator::ToResponseErrors(errs));

  auto p = service_->Update(r.Ctx(), *id, *req);
  if (!p) return response::HandleError(w, p.error());
  response::OK(w, "Puskesmas updated", *p);
}

}  // namespace handler::puskesmas
