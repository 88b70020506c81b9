// Reference data of MasterService: the search rules, the ICD imports and the
// turning of failures into application errors.
#include "service/master_service.hpp"

#include <string>
#include <utility>
#include <vector>

#include "dto/response/master_response.hpp"
#include "pkg/response/response.hpp"
#include "platform/log/log.hpp"
#include "repository/master_repository.hpp"

namespace service {

using platform::Context;
using platform::Expected;
using platform::Fail;
using platform::List;

namespace log = platform::log;

namespace {

// A list read: its rows (null when none), or ErrInternal after logging.
template <class T>
Expected<List<T>> Rows(Expected<std::vector<T>> rows, const char* message) {
  // The repository's own error goes to the log only. The caller gets the generic ErrInternal, so a
  // failed query and its details stay out of the answer.
  if (!rows) {
    log::Error().Err(rows.error()).Msg(message);
    return Fail(response::ErrInternal);
  }
  // rows was taken by value, so moving out of it empties this function's own copy and spares
  // copying the elements.
  return dto::response::RowList(std::move(*rows));
}

// The same with the value the read was given logged under field.
template <class T>
Expected<List<T>> Rows(Expected<std::vector<T>> rows, const char* message, const char* field,
                       const std::string& value) {
  // Picked by the two extra arguments. The logged value ties a failed read to the code or term
  // that was asked for, which the message alone does not tell.
  if (!rows) {
    log::Error().Err(rows.error()).Str(field, value).Msg(message);
    return Fail(response::ErrInternal);
  }
  return dto::response::RowList(std::move(*rows));
}

// Length in bytes of the UTF-8 text, not in characters.
bool UnderMinimum(const std::string& search) { return search.size() < kMinSearchBytes; }

}  // namespace

// Shares ownership of the repository, so it lives at least as long as this service. Every method
// calls it without a null check, hence a non-null pointer is a precondition.
MasterService::MasterService(std::shared_ptr<repository::MasterRepository> master_repo)
    : masterRepo_(std::move(master_repo)) {}

// Moves the pointer through to the constructor, which saves an extra change of the reference
// count.
std::shared_ptr<MasterService> NewMasterService(std::shared_ptr<repository::MasterRepository> master_repo) {
  return std::make_shared<MasterService>(std::move(master_repo));
}

// ---------------------------------------------------------------- regions

Expected<List<model::Province>> MasterService::GetProvinces(const Context& ctx) const {
  // Takes no filter, so there is no value to log and the shorter Rows overload fits.
  return Rows(masterRepo_->GetAllProvinces(ctx), "Failed to get provinces");
}

// The province code goes to the repository as given. If the read finds no rows the answer is a
// null list and not a not-found error, so a caller cannot tell an unknown province from one
// without regencies.
Expected<List<model::Regency>> MasterService::GetRegencies(const Context& ctx, const std::string& province_code) const {
  return Rows(masterRepo_->GetRegenciesByProvince(ctx, province_code), "Failed to get regencies", "province_code",
              province_code);
}

// One level below GetRegencies: the caller passes the code of a chosen regency, and the same code
// is logged if the read fails.
Expected<List<model::District>> MasterService::GetDistricts(const Context& ctx, const std::string& regency_code) const {
  return Rows(masterRepo_->GetDistrictsByRegency(ctx, regency_code), "Failed to get districts", "regency_code",
              regency_code);
}

// Last step of the descent from province to village, each step needing only the code of the level
// directly above.
Expected<List<model::Village>> MasterService::GetVillages(const Context& ctx, const std::string& district_code) const {
  return Rows(masterRepo_->GetVillagesByDistrict(ctx, district_code), "Failed to get villages", "district_code",
              district_code);
}

Expected<List<model::Village>> MasterService::SearchVillages(const Context& ctx, const std::string& search) const {
  // The term is measured in bytes: "a" is 1 byte and stops here, "ab" is 2 and goes on, and a lone
  // "é" also goes on because UTF-8 stores it in 2 bytes.
  if (UnderMinimum(search)) return dto::response::EmptyList<model::Village>();
  // The repository receives kSearchLimit, 50, as the cap on rows. Nothing in the result tells the
  // caller that more villages matched.
  return Rows(masterRepo_->SearchVillages(ctx, search, kSearchLimit), "Failed to search villages", "search", search);
}

// ---------------------------------------------------------------- ICD

Expected<List<model::ICD10Code>> MasterService::SearchICD10(const Context& ctx, const std::string& search) const {
  // Answers before the repository is reached, so a term of 0 or 1 bytes costs no query and cannot
  // fail.
  if (UnderMinimum(search)) return dto::response::EmptyList<model::ICD10Code>();
  return Rows(masterRepo_->SearchICD10(ctx, search, kSearchLimit), "Failed to search ICD-10", "search", search);
}

Expected<model::ICD10Code> MasterService::GetICD10ByCode(const Context& ctx, const std::string& code) const {
  // The result has two layers: the outer one says whether the read worked, the inner one whether a
  // row was found. They must be tested in that order, since the inner one exists only after a
  // successful read.
  auto found = masterRepo_->GetICD10ByCode(ctx, code);
  if (!found) {
    // A failed read is no answer about the code: it is not reported as absent.
    log::Error().Err(found.error()).Str("code", code).Msg("Failed to get ICD-10");
    return Fail(response::ErrInternal);
  }
  // The read worked but found no row, so this is a normal answer to the caller and is not logged
  // as an error.
  if (!*found) return Fail(response::NewNotFoundError("ICD-10 code"));
  // The first star opens the Expected, the second the found row. The row is moved out, as found is
  // not used again.
  return std::move(**found);
}

Expected<List<model::ICD9CMCode>> MasterService::SearchICD9CM(const Context& ctx, const std::string& search) const {
  // Same threshold as SearchICD10, so both code searches react to short terms alike.
  if (UnderMinimum(search)) return dto::response::EmptyList<model::ICD9CMCode>();
  return Rows(masterRepo_->SearchICD9CM(ctx, search, kSearchLimit), "Failed to search ICD-9-CM", "search", search);
}

// Copies the request into model rows first and writes them with a single repository call, so a
// failure gives one error for the whole import and no list of rejected items.
Expected<void> MasterService::ImportICD10(const Context& ctx, const dto::request::ImportICD10Request& req) const {
  std::vector<model::ICD10Code> codes;
  codes.reserve(req.items.size());
  for (const auto& item : req.items) {
    model::ICD10Code c;
    c.code = item.code;
    c.name = item.name;
    c.name_id = std::optional<std::string>(item.name_id);          // empty text, never null
    c.description = std::optional<std::string>(item.description);  // likewise
    // Set for each row without consulting the item, so an import cannot bring in a code as
    // inactive.
    c.is_active = true;
    codes.push_back(std::move(c));
  }
  // Also called when the request holds no items; codes is then an empty vector.
  auto done = masterRepo_->BatchUpsertICD10(ctx, codes);
  if (!done) {
    log::Error().Err(done.error()).Msg("Failed to import ICD-10");
    return Fail(response::ErrInternal);
  }
  return {};
}

// Works like ImportICD10, except that no description is copied for these codes.
Expected<void> MasterService::ImportICD9CM(const Context& ctx, const dto::request::ImportICD9CMRequest& req) const {
  std::vector<model::ICD9CMCode> codes;
  codes.reserve(req.items.size());
  for (const auto& item : req.items) {
    model::ICD9CMCode c;
    c.code = item.code;
    c.name = item.name;
    c.name_id = std::optional<std::string>(item.name_id);  // empty text, never null
    c.is_active = true;
    codes.push_back(std::move(c));
  }
  // The rows are passed on in request order, and repeated codes are not merged here.
  auto done = masterRepo_->BatchUpsertICD9CM(ctx, codes);
  if (!done) {
    log::Error().Err(done.error()).Msg("Failed to import ICD-9-CM");
    return Fail(response::ErrInternal);
  }
  return {};
}

// ---------------------------------------------------------------- laboratory

Expected<List<model::LabCategory>> MasterService::GetLabCategories(const Context& ctx) const {
  return Rows(masterRepo_->GetLabCategories(ctx), "Failed to get lab categories");
}

// UnderMinimum is left out on purpose of the contract: even a term of 0 bytes reaches the
// repository. The cap is kLabTestSearchLimit, 100, twice that of the other searches.
Expected<List<model::LabTest>> MasterService::SearchLabTests(const Context& ctx, const std::string& search) const {
  return Rows(masterRepo_->SearchLabTests(ctx, search, kLabTestSearchLimit), "Failed to search lab tests", "search",
              search);
}

// ---------------------------------------------------------------- medicines

Expected<List<model::MedicineCategory>> MasterService::GetMedicineCategories(const Context& ctx) const {
  return Rows(masterRepo_->GetMedicineCategories(ctx), "Failed to get medicine categories");
}

// Like the other unfiltered medicine lists, it reads through to the repository on each call; the
// service keeps no cache.
Expected<List<model::MedicineForm>> MasterService::GetMedicineForms(const Context& ctx) const {
  return Rows(masterRepo_->GetMedicineForms(ctx), "Failed to get medicine forms");
}

Expected<List<model::MedicineUnit>> MasterService::GetMedicineUnits(const Context& ctx) const {
  return Rows(masterRepo_->GetMedicineUnits(ctx), "Failed to get medicine units");
}

Expected<List<model::MedicineFrequency>> MasterService::GetMedicineFrequencies(const Context& ctx) const {
  return Rows(masterRepo_->GetMedicineFrequencies(ctx), "Failed to get medicine frequencies");
}

Expected<List<model::MedicineReference>> MasterService::SearchMedicines(const Context& ctx,
                                                                       const std::string& search) const {
  // Medicines follow the 2-byte rule, unlike laboratory tests, so an empty term does not list the
  // medicines.
  if (UnderMinimum(search)) return dto::response::EmptyList<model::MedicineReference>();
  return Rows(masterRepo_->SearchMedicines(ctx, search, kSearchLimit), "Failed to search medicines", "search",
              search);
}

}  // namespace service
