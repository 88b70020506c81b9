// The clinic (poli) and tariff endpoints under /master. Every handler works
// within the caller's health centre, so each needs one in its token.
#include <optional>
#include "handler/request_body.hpp"
#include <string>

#include "dto/request/clinic_request.hpp"
#include "dto/response/clinic_response.hpp"
#include "middleware/auth.hpp"
#include "pkg/pagination/pagination.hpp"
#include "pkg/response/response.hpp"
#include "pkg/validator/validator.hpp"
#include "platform/json/decode.hpp"
#include "platform/uuid.hpp"
#include "server/server.hpp"
#include "service/master_service.hpp"

namespace server {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// The {id} path parameter; 400 with the given message when it is no UUID.
std::optional<platform::Uuid> PathID(ResponseWriter& w, const Request& r, const char* message) {
  auto id = platform::Uuid::Parse(r.Param("id"));
  // The 400 is already written when the empty optional goes back, so the caller must return
  // without writing a second answer.
  if (!id) response::BadRequest(w, message);
  return id;
}


// Shared by the handlers that take a clinic id from the path, so a malformed id gets the same text
// from each of them.
constexpr const char* kInvalidPoliID = "Invalid poli ID";
constexpr const char* kInvalidTariffID = "Invalid tariff ID";

}  // namespace

// ---------------------------------------------------------------- clinics

void Server::handleGetPolis(ResponseWriter& w, Request& r) {
  // The check gets w, and on an empty result the handler just returns: nothing more may be written
  // after it. It comes first so that a caller without a centre never reaches the service.
  auto centre = middleware::RequireCallerPuskesmasID(w, r);
  if (!centre) return;
  auto polis = masterService_->GetPolis(r.Ctx(), *centre);
  if (!polis) return response::HandleError(w, polis.error());
  // The list is moved into the response data, so polis must not be read after this line.
  response::OK(w, "Polis retrieved", dto::response::ToPoliListData(std::move(*polis)));
}

void Server::handleGetPoliByID(ResponseWriter& w, Request& r) {
  auto centre = middleware::RequireCallerPuskesmasID(w, r);
  if (!centre) return;
  auto id = PathID(w, r, kInvalidPoliID);
  if (!id) return;
  // The centre goes along with the id, so the service can tell a clinic of the caller's centre
  // from one of another centre. An id alone would not carry that limit.
  auto poli = masterService_->GetPoliByID(r.Ctx(), *id, *centre);
  if (!poli) return response::HandleError(w, poli.error());
  response::OK(w, "Poli retrieved", *poli);
}

void Server::handleCreatePoli(ResponseWriter& w, Request& r) {
  auto centre = middleware::RequireCallerPuskesmasID(w, r);
  if (!centre) return;
  // Passing the validator makes this differ from the tariff import, which passes nullptr. An empty
  // result ends the handler with no further answer written here.
  auto req = handler::ReadBody<dto::request::CreatePoliRequest>(w, r, validator_.get());
  if (!req) return;
  // The centre is a separate argument taken from the caller, so which centre a new clinic belongs
  // to does not hang on a path parameter.
  auto poli = masterService_->CreatePoli(r.Ctx(), *centre, *req);
  if (!poli) return response::HandleError(w, poli.error());
  response::Created(w, "Poli created", *poli);
}

void Server::handleUpdatePoli(ResponseWriter& w, Request& r) {
  auto centre = middleware::RequireCallerPuskesmasID(w, r);
  if (!centre) return;
  auto id = PathID(w, r, kInvalidPoliID);
  if (!id) return;
  // The body is read only after the centre and the id have passed, so a request with both a bad id
  // and a bad body is answered for the id.
  auto req = handler::ReadBody<dto::request::UpdatePoliRequest>(w, r, validator_.get());
  if (!req) return;
  // Mind the argument order: the clinic's id first, then the centre, while CreatePoli and GetPolis
  // take the centre right after the context.
  auto poli = masterService_->UpdatePoli(r.Ctx(), *id, *centre, *req);
  if (!poli) return response::HandleError(w, poli.error());
  response::OK(w, "Poli updated", *poli);
}

void Server::handleDeletePoli(ResponseWriter& w, Request& r) {
  auto centre = middleware::RequireCallerPuskesmasID(w, r);
  if (!centre) return;
  auto id = PathID(w, r, kInvalidPoliID);
  if (!id) return;
  // The result carries no value to send back, only success or an error, hence the answer without
  // data below.
  auto done = masterService_->DeletePoli(r.Ctx(), *id, *centre);
  if (!done) return response::HandleError(w, done.error());
  response::NoContent(w);
}

// ---------------------------------------------------------------- tariffs

void Server::handleGetTariffs(ResponseWriter& w, Request& r) {
  auto centre = middleware::RequireCallerPuskesmasID(w, r);
  if (!centre) return;
  auto params = pagination::NewParams(r);
  // The search term goes to the service as it came, even when empty; unlike the ICD searches, this
  // list does not demand one.
  auto page = masterService_->GetTariffs(r.Ctx(), *centre, params, r.Query("search"));
  if (!page) return response::HandleError(w, page.error());
  // The metadata must be built before the next statement, which moves the tariffs out of page. In
  // the other order ToTariffMeta would be given a page whose list has been moved from.
  auto meta = dto::response::ToTariffMeta(*page);
  response::SuccessWithMeta(w, 200, "Tariffs retrieved", dto::response::ToTariffListData(std::move(page->Tariffs)),
                            meta);
}

void Server::handleGetTariffByID(ResponseWriter& w, Request& r) {
  auto centre = middleware::RequireCallerPuskesmasID(w, r);
  if (!centre) return;
  auto id = PathID(w, r, kInvalidTariffID);
  if (!id) return;
  // As with clinics, the id is paired with the caller's centre, and a failed lookup is answered by
  // HandleError.
  auto tariff = masterService_->GetTariffByID(r.Ctx(), *id, *centre);
  if (!tariff) return response::HandleError(w, tariff.error());
  response::OK(w, "Tariff retrieved", *tariff);
}

void Server::handleCreateTariff(ResponseWriter& w, Request& r) {
  auto centre = middleware::RequireCallerPuskesmasID(w, r);
  if (!centre) return;
  // Validated on its way in, like the update below, so CreateTariff is reached only with a body
  // that ReadBody accepted.
  auto req = handler::ReadBody<dto::request::CreateTariffRequest>(w, r, validator_.get());
  if (!req) return;
  auto tariff = masterService_->CreateTariff(r.Ctx(), *centre, *req);
  if (!tariff) return response::HandleError(w, tariff.error());
  response::Created(w, "Tariff created", *tariff);
}

void Server::handleUpdateTariff(ResponseWriter& w, Request& r) {
  auto centre = middleware::RequireCallerPuskesmasID(w, r);
  if (!centre) return;
  auto id = PathID(w, r, kInvalidTariffID);
  if (!id) return;
  auto req = handler::ReadBody<dto::request::UpdateTariffRequest>(w, r, validator_.get());
  if (!req) return;
  // Path id, centre and body have each been checked by now; the first that fails has ended the
  // request before the service could change anything.
  auto tariff = masterService_->UpdateTariff(r.Ctx(), *id, *centre, *req);
  if (!tariff) return response::HandleError(w, tariff.error());
  response::OK(w, "Tariff updated", *tariff);
}

void Server::handleDeleteTariff(ResponseWriter& w, Request& r) {
  auto centre = middleware::RequireCallerPuskesmasID(w, r);
  if (!centre) return;
  auto id = PathID(w, r, kInvalidTariffID);
  if (!id) return;
  // Takes the centre too, so that a delete is bound to the same scope as the reads.
  auto done = masterService_->DeleteTariff(r.Ctx(), *id, *centre);
  if (!done) return response::HandleError(w, done.error());
  response::NoContent(w);
}

void Server::handleImportTariffs(ResponseWriter& w, Request& r) {
  auto centre = middleware::RequireCallerPuskesmasID(w, r);
  if (!centre) return;
  // The price list is taken as it comes: not validated.
  auto req = handler::ReadBody<dto::request::ImportTariffRequest>(w, r, nullptr);
  if (!req) return;
  // One call takes the whole list, and one result answers for it: the handler reports success or a
  // single error, with no outcome per row.
  auto done = masterService_->ImportTariffs(r.Ctx(), *centre, *req);
  if (!done) return response::HandleError(w, done.error());
  response::Message(w, 200, "Tariffs imported successfully");
}

}  // namespace server
