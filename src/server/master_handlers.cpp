// The reference-data endpoints under /master. Except for the doctors and
// roles lists, none reads the caller: every signed-in staff user sees the same
// reference data, and the imports are tied to no health centre.
#include <optional>
#include <string>

#include "dto/request/master_request.hpp"
#include "middleware/auth.hpp"
#include "model/reference.hpp"
#include "pkg/response/response.hpp"
#include "platform/json/decode.hpp"
#include "platform/uuid.hpp"
#include "server/server.hpp"
#include "service/master_service.hpp"
#include "service/user_service.hpp"

namespace server {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Answers a service result: the error through HandleError, else 200 with data.
template <class T>
void Answer(ResponseWriter& w, const platform::Expected<T>& result, const char* message) {
  // The result is a const reference, so a temporary returned by a service call stays alive until
  // Answer has finished. The value is passed on from it without a move.
  if (!result) return response::HandleError(w, result.error());
  response::OK(w, message, *result);
}


}  // namespace

// ---------------------------------------------------------------- regions

void Server::handleGetProvinces(ResponseWriter& w, Request& r) {
  Answer(w, masterService_->GetProvinces(r.Ctx()), "Provinces retrieved");
}

void Server::handleGetRegencies(ResponseWriter& w, Request& r) {
  std::string province_code = r.Query("province_code");
  // Stops before the service is called. A parameter sent with nothing after the equals sign counts
  // as absent too, since only emptiness is tested.
  if (province_code.empty()) return response::BadRequest(w, "province_code is required");
  // The code is passed on unchanged: whether it names a real province is left to the service.
  Answer(w, masterService_->GetRegencies(r.Ctx(), province_code), "Regencies retrieved");
}

void Server::handleGetDistricts(ResponseWriter& w, Request& r) {
  std::string regency_code = r.Query("regency_code");
  // The same guard as for regencies, one level further down: each level of the region tree is
  // asked for by its parent's code.
  if (regency_code.empty()) return response::BadRequest(w, "regency_code is required");
  Answer(w, masterService_->GetDistricts(r.Ctx(), regency_code), "Districts retrieved");
}

void Server::handleGetVillages(ResponseWriter& w, Request& r) {
  // Both parameters are read up front because the guard refuses the request only if both are
  // empty. With district_code=10 and search=abc the district branch answers; with search=abc alone
  // the request falls through to SearchVillages.
  std::string district_code = r.Query("district_code");
  std::string search = r.Query("search");
  if (district_code.empty() && search.empty())
    return response::BadRequest(w, "district_code or search is required");
  // A district lists all of its villages; the search term is then ignored.
  if (!district_code.empty())
    return Answer(w, masterService_->GetVillages(r.Ctx(), district_code), "Villages retrieved");
  // Reached only with an empty district code and a search term that is not empty, as the two tests
  // above have settled the other cases.
  Answer(w, masterService_->SearchVillages(r.Ctx(), search), "Villages retrieved");
}

// ---------------------------------------------------------------- ICD

void Server::handleSearchICD10(ResponseWriter& w, Request& r) {
  std::string search = r.Query("search");
  // Only an empty term is refused. There is no minimum length here, so a single letter goes
  // through to the service.
  if (search.empty()) return response::BadRequest(w, "search is required");
  Answer(w, masterService_->SearchICD10(r.Ctx(), search), "ICD-10 codes retrieved");
}

void Server::handleGetICD10(ResponseWriter& w, Request& r) {
  // The code is part of the path, so there is no emptiness check as in the search; an error from
  // the lookup goes through HandleError.
  Answer(w, masterService_->GetICD10ByCode(r.Ctx(), r.Param("code")), "ICD-10 code retrieved");
}

void Server::handleSearchICD9CM(ResponseWriter& w, Request& r) {
  std::string search = r.Query("search");
  if (search.empty()) return response::BadRequest(w, "search is required");
  Answer(w, masterService_->SearchICD9CM(r.Ctx(), search), "ICD-9-CM codes retrieved");
}

void Server::handleImportICD10(ResponseWriter& w, Request& r) {
  // Decoded directly, not through ReadBody, so no validator sees this body. Whatever the decoding
  // error is, the client gets the same general message and the import is not started.
  auto req = platform::json::Decode<dto::request::ImportICD10Request>(r.Body());
  if (!req) return response::BadRequest(w, "Invalid request body");
  auto done = masterService_->ImportICD10(r.Ctx(), *req);
  // Success carries no value worth returning, so Answer, which sends the value as data, does not
  // fit here and the two outcomes are written out.
  if (!done) return response::HandleError(w, done.error());
  response::Message(w, 200, "ICD-10 imported successfully");
}

void Server::handleImportICD9CM(ResponseWriter& w, Request& r) {
  // Follows the same steps as the ICD-10 import but decodes its own request type, so a change to
  // one body format does not reach the other.
  auto req = platform::json::Decode<dto::request::ImportICD9CMRequest>(r.Body());
  if (!req) return response::BadRequest(w, "Invalid request body");
  auto done = masterService_->ImportICD9CM(r.Ctx(), *req);
  if (!done) return response::HandleError(w, done.error());
  response::Message(w, 200, "ICD-9-CM imported successfully");
}

// ---------------------------------------------------------------- staff of the centre

void Server::handleGetDoctors(ResponseWriter& w, Request& r) {
  // Needed here because the list belongs to one centre; without a centre the handler ends before
  // asking the user service.
  auto centre = middleware::RequireCallerPuskesmasID(w, r);
  if (!centre) return;
  Answer(w, userService_->GetDoctors(r.Ctx(), *centre), "Doctors retrieved");
}

void Server::handleGetRoles(ResponseWriter& w, Request& r) {
  auto centre = middleware::RequireCallerPuskesmasID(w, r);
  if (!centre) return;
  // Comes from the user service with the caller's centre, not from the master service that
  // supplies the shared reference data.
  Answer(w, userService_->GetRoles(r.Ctx(), *centre), "Roles retrieved");
}

// ---------------------------------------------------------------- laboratory

void Server::handleGetLabCategories(ResponseWriter& w, Request& r) {
  Answer(w, masterService_->GetLabCategories(r.Ctx()), "Lab categories retrieved");
}

void Server::handleSearchLabTests(ResponseWriter& w, Request& r) {
  // No minimum here: without a term the active tests are listed.
  Answer(w, masterService_->SearchLabTests(r.Ctx(), r.Query("search")), "Lab tests retrieved");
}

// ---------------------------------------------------------------- medicines

void Server::handleGetMedicineCategories(ResponseWriter& w, Request& r) {
  Answer(w, masterService_->GetMedicineCategories(r.Ctx()), "Medicine categories retrieved");
}

void Server::handleGetMedicineForms(ResponseWriter& w, Request& r) {
  Answer(w, masterService_->GetMedicineForms(r.Ctx()), "Medicine forms retrieved");
}

void Server::handleGetMedicineUnits(ResponseWriter& w, Request& r) {
  Answer(w, masterService_->GetMedicineUnits(r.Ctx()), "Medicine units retrieved");
}

void Server::handleGetMedicineFrequencies(ResponseWriter& w, Request& r) {
  Answer(w, masterService_->GetMedicineFrequencies(r.Ctx()), "Medicine frequencies retrieved");
}

void Server::handleSearchMedicines(ResponseWriter& w, Request& r) {
  std::string search = r.Query("search");
  // Unlike the lab test search, an empty term is an error here and does not list anything.
  if (search.empty()) return response::BadRequest(w, "search is required");
  Answer(w, masterService_->SearchMedicines(r.Ctx(), search), "Medicines retrieved");
}

}  // namespace server
