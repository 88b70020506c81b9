/*
 * Lists, reads, saves and deletes the settings of the caller's own centre through a shared
 * service. Each handler first takes the centre from the request context and stops with an
 * unauthorized answer without it, so a client cannot name another centre in these calls. Get and
 * Delete identify a setting by the category and key in the path, while Upsert takes them from the
 * body. The saved value passes through a normalizing step before validation and storage.
 */
#include "handler/settings/handler.hpp"

#include <optional>

#include "dto/request/settings_request.hpp"
#include "middleware/auth.hpp"
#include "model/setting.hpp"
#include "pkg/response/response.hpp"
#include "pkg/validator/validator.hpp"
#include "platform/json/decode.hpp"
#include "platform/uuid.hpp"
#include "service/settings_service.hpp"

namespace handler::settings {

using platform::http::Request;
using platform::http::ResponseWriter;


// The validator is used by Upsert alone and is dereferenced there without a null check.
Handler::Handler(std::shared_ptr<service::SettingsService> service, const validator::Validator* validator)
    : service_(std::move(service)), validator_(validator) {}

std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::SettingsService> service,
                                    const validator::Validator* validator) {
  return std::make_unique<Handler>(std::move(service), validator);
}

void Handler::List(ResponseWriter& w, Request& r) {
  auto puskesmas_id = middleware::CallerPuskesmasID(r.Ctx());
  if (!puskesmas_id) return response::Unauthorized(w, "Unauthorized");

  // The category is optional: its text is passed on as it is, even when empty.
  auto settings = service_->List(r.Ctx(), *puskesmas_id, r.Query("category"));
  if (!settings) return response::HandleError(w, settings.error());
  response::OK(w, "Settings retrieved", *settings);
}

void Handler::Get(ResponseWriter& w, Request& r) {
  auto puskesmas_id = middleware::CallerPuskesmasID(r.Ctx());
  if (!puskesmas_id) return response::Unauthorized(w, "Unauthorized");

  std::string category = r.Param("category");
  std::string key = r.Param("key");
  // Both parts are needed to identify one setting, so an empty one is refused before the service
  // is asked.
  if (category.empty() || key.empty()) return response::BadRequest(w, "category and key are required");

  auto setting = service_->Get(r.Ctx(), *puskesmas_id, category, key);
  if (!setting) return response::HandleError(w, setting.error());
  response::OK(w, "Setting retrieved", *setting);
}

void Handler::Upsert(ResponseWriter& w, Request& r) {
  auto puskesmas_id = middleware::CallerPuskesmasID(r.Ctx());
  if (!puskesmas_id) return response::Unauthorized(w, "Unauthorized");

  auto req = platform::json::Decode<dto::request::SettingUpsertRequest>(r.Body());
  if (!req) return response::BadRequest(w, "Invalid request body");
  // The value is read as a generic JSON value: a number beyond the range of
  // a double does not decode.
  if (!req->value.text.empty()) {
    // Runs on non-empty text alone; an empty value skips this step and is left to the validation
    // below.
    auto normal = model::NormalizeJsonValue(req->value.text);
    // A value that cannot be normalized counts as a body that did not decode, so it gets the same
    // 400 answer and not a field error.
    if (!normal) return response::BadRequest(w, "Invalid request body");
    // The normalized text replaces the original before validation, so the validator and the
    // service both work on the same form.
    req->value.text = std::move(*normal);
  }
  if (auto errs = validator_->Validate(*req); !errs.empty())
    return response::ValidationError(w, validator::ToResponseErrors(errs));

  // The centre is a separate argument taken from the context, and the answer carries what the
  // service returned after saving.
  auto saved = service_->Upsert(r.Ctx(), *puskesmas_id, *req);
  if (!saved) return response::HandleError(w, saved.error());
  response::OK(w, "Setting saved", *saved);
}

void Handler::Delete(ResponseWriter& w, Request& r) {
  auto puskesmas_id = middleware::CallerPuskesmasID(r.Ctx());
  if (!puskesmas_id) return response::Unauthorized(w, "Unauthorized");

  std::string category = r.Param("category");
  std::string key = r.Param("key");
  // The same rule as in Get: a deletion needs the full pair, so an empty key is never passed on as
  // a wider match.
  if (category.empty() || key.empty()) return response::BadRequest(w, "category and key are required");

  auto deleted = service_->Delete(r.Ctx(), *puskesmas_id, category, key);
  if (!deleted) return response::HandleError(w, deleted.error());
  response::NoContent(w);
}

}  // namespace handler::settings
