// The search rules, the ICD imports and the turning of failures into
// application errors.
#include "area/master/service.hpp"

#include <string>
#include <utility>
#include <vector>

#include "area/master/repository.hpp"
#include "platform/internal.hpp"
#include "platform/records.hpp"

namespace area::master {

using platform::Context;
using platform::Expected;
using platform::Fail;
using platform::List;

namespace {

// A list read: its rows (null when none), or ErrInternal after logging.
template <class T>
Expected<List<T>> Rows(Expected<std::vector<T>> rows, const char* message) {
  // The repository's own error is handed over with message, so the public methods can return the
  // result of Rows unchanged and need no check of their own.
  if (!rows) return platform::Internal(rows.error(), message);
  // rows is this function's own parameter, so its vector can be moved into the list without
  // copying the records; it must not be read after this line.
  return RowList(std::move(*rows));
}

// The same with the value the read was given logged under field.
template <class T>
Expected<List<T>> Rows(Expected<std::vector<T>> rows, const char* message, const char* field,
                       const std::string& value) {
  // A failed read with province_code "32" is reported with that pair beside the message, which
  // tells it from a failure for another province.
  if (!rows) return platform::Internal(rows.error(), message, {{field, value}});
  return RowList(std::move(*rows));
}

// Length in bytes of the UTF-8 text, not in characters.
bool UnderMinimum(const std::string& search) { return search.size() < kMinSearchBytes; }

}  // namespace

// The repository pointer is the only state and every method is const, so many route handlers can
// share one service.
MasterService::MasterService(std::shared_ptr<MasterRepository> repo) : repo_(std::move(repo)) {}

// ---------------------------------------------------------------- regions

Expected<List<Province>> MasterService::GetProvinces(const Context& ctx) const {
  return Rows(repo_->GetAllProvinces(ctx), "Failed to get provinces");
}

Expected<List<Regency>> MasterService::GetRegencies(const Context& ctx, const std::string& province_code) const {
  // The province code is not looked up first, so an unknown code is not told apart from a province
  // without regencies.
  return Rows(repo_->GetRegenciesByProvince(ctx, province_code), "Failed to get regencies", "province_code",
              province_code);
}

Expected<List<District>> MasterService::GetDistricts(const Context& ctx, const std::string& regency_code) const {
  return Rows(repo_->GetDistrictsByRegency(ctx, regency_code), "Failed to get districts", "regency_code", regency_code);
}

Expected<List<Village>> MasterService::GetVillages(const Context& ctx, const std::string& district_code) const {
  // No limit is passed here, unlike in SearchVillages: a district is meant to come back whole.
  return Rows(repo_->GetVillagesByDistrict(ctx, district_code), "Failed to get villages", "district_code",
              district_code);
}

Expected<List<Village>> MasterService::SearchVillages(const Context& ctx, const std::string& search) const {
  // The term "k" has size 1, which is below 2, and stops here. The single letter "é" takes two
  // bytes in UTF-8, so it passes and is queried.
  if (UnderMinimum(search)) return EmptyList<Village>();
  // The limit of 50 goes down to the repository with the term. Nothing in the answer says whether
  // more villages matched.
  return Rows(repo_->SearchVillages(ctx, search, kSearchLimit), "Failed to search villages", "search", search);
}

// ---------------------------------------------------------------- ICD

Expected<List<ICD10Code>> MasterService::SearchICD10(const Context& ctx, const std::string& search) const {
  if (UnderMinimum(search)) return EmptyList<ICD10Code>();
  return Rows(repo_->SearchICD10(ctx, search, kSearchLimit), "Failed to search ICD-10", "search", search);
}

Expected<ICD10Code> MasterService::GetICD10ByCode(const Context& ctx, const std::string& code) const {
  // The result has two layers: the outer one says whether the read worked, the inner one whether a
  // row was found. They are tested in that order, because the inner one exists only after a
  // successful read.
  auto found = repo_->GetICD10ByCode(ctx, code);
  // A failed read is no answer about the code: it is not reported as absent.
  if (!found) return platform::Internal(found.error(), "Failed to get ICD-10", {{"code", code}});
  if (!*found) return Fail(platform::NewNotFoundError("ICD-10 code"));
  // The first star opens the successful read and the second the row. Both were checked above, and
  // the move spares a copy of the record's text.
  return std::move(**found);
}

Expected<List<ICD9CMCode>> MasterService::SearchICD9CM(const Context& ctx, const std::string& search) const {
  if (UnderMinimum(search)) return EmptyList<ICD9CMCode>();
  return Rows(repo_->SearchICD9CM(ctx, search, kSearchLimit), "Failed to search ICD-9-CM", "search", search);
}

Expected<void> MasterService::ImportICD10(const Context& ctx, const ImportICD10Request& req) const {
  std::vector<ICD10Code> codes;
  // One code is made per item, so the vector gets its full size once and does not reallocate in
  // the loop. An empty request goes on to the repository as an empty batch.
  codes.reserve(req.items.size());
  for (const auto& item : req.items) {
    ICD10Code c;
    // name_id and description: empty text, never null.
    platform::CopyMembers(c, item);
    // Set after the copy, so the flag is true whatever CopyMembers left in it.
    c.is_active = true;
    codes.push_back(std::move(c));
  }
  // The whole batch is built before anything is written. Two items with the same code go down as
  // two elements, since nothing here merges them, and a failure is reported for the import as a
  // whole, not for an item.
  if (auto done = repo_->BatchUpsertICD10(ctx, codes); !done)
    return platform::Internal(done.error(), "Failed to import ICD-10");
  return {};
}

Expected<void> MasterService::ImportICD9CM(const Context& ctx, const ImportICD9CMRequest& req) const {
  std::vector<ICD9CMCode> codes;
  codes.reserve(req.items.size());
  for (const auto& item : req.items) {
    // Declared inside the loop, so each item starts from a fresh record and no member carries over
    // from the item before.
    ICD9CMCode c;
    platform::CopyMembers(c, item);  // name_id: empty text, never null
    c.is_active = true;
    codes.push_back(std::move(c));
  }
  // The steps mirror ImportICD10, so a change to how items are turned into codes usually belongs
  // in both.
  if (auto done = repo_->BatchUpsertICD9CM(ctx, codes); !done)
    return platform::Internal(done.error(), "Failed to import ICD-9-CM");
  return {};
}

// ---------------------------------------------------------------- laboratory

Expected<List<LabCategory>> MasterService::GetLabCategories(const Context& ctx) const {
  return Rows(repo_->GetLabCategories(ctx), "Failed to get lab categories");
}

Expected<List<LabTest>> MasterService::SearchLabTests(const Context& ctx, const std::string& search) const {
  // UnderMinimum is not consulted, so even a one-letter term reaches the query, and the limit
  // passed is 100 instead of 50.
  return Rows(repo_->SearchLabTests(ctx, search, kLabTestSearchLimit), "Failed to search lab tests", "search", search);
}

// ---------------------------------------------------------------- medicines

Expected<List<MedicineCategory>> MasterService::GetMedicineCategories(const Context& ctx) const {
  return Rows(repo_->GetMedicineCategories(ctx), "Failed to get medicine categories");
}

Expected<List<MedicineForm>> MasterService::GetMedicineForms(const Context& ctx) const {
  return Rows(repo_->GetMedicineForms(ctx), "Failed to get medicine forms");
}

Expected<List<MedicineUnit>> MasterService::GetMedicineUnits(const Context& ctx) const {
  return Rows(repo_->GetMedicineUnits(ctx), "Failed to get medicine units");
}

Expected<List<MedicineFrequency>> MasterService::GetMedicineFrequencies(const Context& ctx) const {
  return Rows(repo_->GetMedicineFrequencies(ctx), "Failed to get medicine frequencies");
}

Expected<List<MedicineReference>> MasterService::SearchMedicines(const Context& ctx, const std::string& search) const {
  // This comes before the repository call, so a one-byte term costs no query and cannot fail with
  // a database error.
  if (UnderMinimum(search)) return EmptyList<MedicineReference>();
  return Rows(repo_->SearchMedicines(ctx, search, kSearchLimit), "Failed to search medicines", "search", search);
}

}  // namespace area::master
